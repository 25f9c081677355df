// The network port on POSIX sockets: the connection, the Telnet session of
// rfc2217 ports, and the reads and writes the port layer makes through it.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "port_net.h"
#include "telnet.h"

namespace portnet {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the open waits for the server's Telnet answers, and then for its
// answers to the port settings. A server answers within a round trip; one
// that says nothing is gone or no Telnet server, and the data link's clocks
// tell that as they tell a silent adapter.
constexpr int NEGOTIATION_MS = 1000;
constexpr int SETTINGS_MS = 1000;
// How long the close waits for the answers to DTR and RTS off.
constexpr int CLOSE_MS = 500;
// How long a write may wait for room in the socket before it counts as
// stalled, as a serial port held off by XOFF.
constexpr int WRITE_STALL_MS = 1000;

struct NetState {
    bool Telnet = false;      // an rfc2217 port: the stream is Telnet
    telnet::Session Session;  // its negotiation and decoder
    telnet::Bytes Pending;    // data that came during the open, for the first reads
    telnet::Bytes Out;        // the escaped bytes of a write
};

NetState Net;
// A server that leaves SET-CONTROL unanswered does so at every open and
// close: said once in the log, for the process.
bool ControlSilenceSaid = false;

// ser2net does not answer SET-CONTROL on a pseudo-terminal; the line works
// without it.
void NoteControlSilence() {
    if (!ControlSilenceSaid)
        LOGPrint(2, "Comm Link: NOTICE - Server Did Not Confirm SET-CONTROL, Going On.");
    ControlSilenceSaid = true;
}

int Fd(portsys::Device device) { return static_cast<int>(device); }

int Remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Sends all bytes, waiting up to waitMs at a time for room. The number sent.
uint32_t SendAll(int fd, const uint8_t *bytes, uint32_t count, int waitMs, int *error) {
    uint32_t done = 0;
    while (done < count) {
        // MSG_NOSIGNAL: a server that went away gives EPIPE, not a signal
        // that ends the program.
        const ssize_t n = send(fd, bytes + done, count - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            *error = errno;
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = poll(&p, 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            *error = ready == 0 ? ETIMEDOUT : errno;
            break;
        }
    }
    return done;
}

// A server whose sends wait for our acknowledgement of the one before
// (Nagle's rule: ser2net sends an ACK character, then the frame behind it)
// would wait out the delayed acknowledgement, up to 40 ms, at every turn of
// the line. Linux acknowledges at once while this is set, and clears it
// again on its own, so it is set after every read.
void KeepAcksQuick(int fd) {
#if defined(TCP_QUICKACK)
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)fd;
#endif
}

// Reads what waits, up to max bytes: the number, 0 nothing, -1 failure,
// READ_HUNG_UP when the server closed the connection.
int RecvSome(int fd, uint8_t *dest, uint32_t max, int *error) {
    for (;;) {
        const ssize_t n = recv(fd, dest, max, 0);
        if (n > 0) {
            KeepAcksQuick(fd);
            return static_cast<int>(n);
        }
        if (n == 0)
            return portsys::READ_HUNG_UP;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        *error = errno;
        return -1;
    }
}

// Decodes what the server sent and answers its negotiation at once.
void TakeTelnet(int fd, const uint8_t *raw, uint32_t count, telnet::Bytes &data) {
    telnet::Bytes reply;
    Net.Session.Decode(raw, count, data, reply);
    int error = 0;
    if (!reply.empty())
        SendAll(fd, reply.data(), static_cast<uint32_t>(reply.size()), WRITE_STALL_MS, &error);
}

// Reads and decodes the server's bytes until done() or the deadline; data
// that comes meanwhile is kept for the first reads. False when the
// connection failed.
template <typename Done>
bool AwaitAnswers(int fd, int timeoutMs, Done done) {
    const Clock::time_point deadline = Clock::now() + milliseconds(timeoutMs);
    while (!done()) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, Remaining(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return true;
        uint8_t raw[256];
        int error = 0;
        const int got = RecvSome(fd, raw, sizeof raw, &error);
        if (got < 0) {
            if (got == portsys::READ_HUNG_UP)
                LOGPrint(1, "Comm Link: FAILURE - Server Closed the Connection.");
            else
                LOGPrint(1, "Comm Link: FAILURE - Connection Error = %d (%s).", error, std::strerror(error));
            return false;
        }
        TakeTelnet(fd, raw, static_cast<uint32_t>(got), Net.Pending);
    }
    return true;
}

void Fail(PortOpenFailure *failure, PortFailure kind, int error, const char *reason) {
    failure->Kind = kind;
    failure->Error = error;
    std::snprintf(failure->Reason, sizeof failure->Reason, "%s", reason);
}

// Connects to one of the host's addresses within the connect time, trying
// them in the resolver's order. 0 or the error number.
int Connect(const Address &address, int *out, PortOpenFailure *failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    if (const int rc = getaddrinfo(address.Host, address.Service, &hints, &list); rc != 0) {
        LOGPrint(1, "Comm Link: FAILURE - Unknown Host %s (%s).", address.Host, gai_strerror(rc));
        char reason[sizeof failure->Reason];
        std::snprintf(reason, sizeof reason, "unknown host '%.60s' (%s)", address.Host, gai_strerror(rc));
        Fail(failure, PortFailure::Missing, 0, reason);
        return rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
    }
    const Clock::time_point deadline = Clock::now() + milliseconds(CONNECT_TIMEOUT_MS);
    int error = ETIMEDOUT;
    for (addrinfo *a = list; a != nullptr && Remaining(deadline) > 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            error = errno;
            close(fd);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        int ready;
        while ((ready = poll(&p, 1, Remaining(deadline))) < 0 && errno == EINTR) {
        }
        socklen_t len = sizeof error;
        if (ready <= 0)
            error = ready == 0 ? ETIMEDOUT : errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
            error = errno;
        if (ready <= 0 || error != 0) {
            close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        freeaddrinfo(list);
        *out = fd;
        return 0;
    }
    freeaddrinfo(list);
    if (error == ETIMEDOUT)
        LOGPrint(1, "Comm Link: FAILURE - No Connection Within %d ms.", CONNECT_TIMEOUT_MS);
    else
        LOGPrint(1, "Comm Link: FAILURE - Connect Error = %d (%s).", error, std::strerror(error));
    char reason[sizeof failure->Reason];
    if (error == ETIMEDOUT)
        std::snprintf(reason, sizeof reason, "no connection within %d s", CONNECT_TIMEOUT_MS / 1000);
    else
        std::snprintf(reason, sizeof reason, "%s", std::strerror(error));
    Fail(failure, error == ECONNREFUSED ? PortFailure::Missing : PortFailure::Other, error, reason);
    return error;
}

// The line settings of a control string "COMx:<rate>,<parity>,<data>,<stop>".
struct LineSettings {
    uint32_t Rate = 0;
    uint8_t Parity = telnet::PARITY_NONE, DataBits = 8, StopBits = 1;
};

bool ParseControl(const char *control, LineSettings *out) {
    portsys::Settings s{};
    if (portsys::BuildSettings(portsys::NO_DEVICE, control, &s) != 0)
        return false;
    out->Rate = s.bitRate;
    out->Parity = s.parity == 'o' ? telnet::PARITY_ODD : s.parity == 'e' ? telnet::PARITY_EVEN : telnet::PARITY_NONE;
    out->DataBits = s.dataBits;
    out->StopBits = s.stopBits;
    return true;
}

struct Setting {
    uint8_t Command;
    uint32_t Value;
    unsigned Bytes;
    const char *Name;  // for the log
};

// Negotiates Telnet and sets the server's port: the line as the control
// string says, XON/XOFF flow control, and no notifications of line and
// modem state changes, which would only wake the reader without data.
int SetUpTelnet(int fd, const char *control, PortOpenFailure *failure) {
    LineSettings line;
    if (!ParseControl(control, &line)) {
        LOGPrint(1, "Comm Link: FAILURE - BuildCommDCB Error = %d.", EINVAL);
        Fail(failure, PortFailure::Other, EINVAL, "the line settings are not valid");
        return EINVAL;
    }
    telnet::Bytes out;
    Net.Session.Start(out);
    int error = 0;
    if (SendAll(fd, out.data(), static_cast<uint32_t>(out.size()), WRITE_STALL_MS, &error) != out.size() ||
        !AwaitAnswers(fd, NEGOTIATION_MS, [] { return Net.Session.ComPort() != telnet::OptionState::WantYes; })) {
        Fail(failure, PortFailure::Other, error, "the server closed the connection");
        return error != 0 ? error : ECONNRESET;
    }
    if (Net.Session.ComPort() == telnet::OptionState::No) {
        LOGPrint(1, "Comm Link: FAILURE - Server Refuses COM Port Control.");
        Fail(failure, PortFailure::NotSerial, 0,
             "the server refuses COM port control (RFC 2217); a raw port is tcp://");
        return EPROTONOSUPPORT;
    }
    if (Net.Session.ComPort() == telnet::OptionState::WantYes)
        LOGPrint(1, "Comm Link: WARNING - No Telnet Answer From the Server.");
    const Setting settings[] = {
        {telnet::SET_BAUDRATE, line.Rate, 4, "Baud Rate"},
        {telnet::SET_DATASIZE, line.DataBits, 1, "Data Size"},
        {telnet::SET_PARITY, line.Parity, 1, "Parity"},
        {telnet::SET_STOPSIZE, line.StopBits, 1, "Stop Size"},
        {telnet::SET_CONTROL, telnet::CONTROL_XON_XOFF, 1, "Flow Control"},
        {telnet::SET_LINESTATE_MASK, 0, 1, nullptr},
        {telnet::SET_MODEMSTATE_MASK, 0, 1, nullptr},
    };
    out.clear();
    for (const Setting &s : settings) {
        Net.Session.Forget(s.Command);
        telnet::AppendPortCommand(s.Command, s.Value, s.Bytes, out);
    }
    const auto answered = [&settings] {
        uint32_t v = 0;
        return std::all_of(std::begin(settings), std::end(settings),
                           [&v](const Setting &s) { return s.Name == nullptr || Net.Session.Answer(s.Command, &v); });
    };
    if (SendAll(fd, out.data(), static_cast<uint32_t>(out.size()), WRITE_STALL_MS, &error) != out.size() ||
        !AwaitAnswers(fd, SETTINGS_MS, answered)) {
        Fail(failure, PortFailure::Other, error, "the server closed the connection");
        return error != 0 ? error : ECONNRESET;
    }
    for (const Setting &s : settings) {
        uint32_t value = 0;
        if (s.Name == nullptr || !Net.Session.Answer(s.Command, &value))
            continue;
        if (value != s.Value) {
            LOGPrint(1, "Comm Link: FAILURE - Server Set %s %u, Not %u.", s.Name, value, s.Value);
            char reason[sizeof failure->Reason];
            std::snprintf(reason, sizeof reason, "the server set its port's %s to %u, not %u", s.Name, value, s.Value);
            Fail(failure, PortFailure::Other, EINVAL, reason);
            return EINVAL;
        }
    }
    uint32_t v = 0;
    for (const Setting &s : settings)
        if (s.Command == telnet::SET_CONTROL && !Net.Session.Answer(s.Command, &v))
            NoteControlSilence();
        else if (s.Name != nullptr && !Net.Session.Answer(s.Command, &v))
            LOGPrint(2, "Comm Link: NOTICE - Server Did Not Confirm %s, Going On.", s.Name);
    return 0;
}

}  // namespace

int Open(const Address &address, const char *control, portsys::Device *out, PortOpenFailure *failure) {
    Net = NetState{};
    Net.Telnet = address.Kind == Scheme::Rfc2217;
    LOGPrint(1, "Comm Link: Connecting to %s Port %s.", address.Host, address.Service);
    int fd = -1;
    if (const int error = Connect(address, &fd, failure); error != 0)
        return error;
    if (!Net.Telnet)
        LOGPrint(2, "Comm Link: NOTICE - Raw TCP Port, Line Settings Are the Server's.");
    else if (const int error = SetUpTelnet(fd, control, failure); error != 0) {
        close(fd);
        return error;
    }
    *out = fd;
    return 0;
}

namespace {

int ReadBytes(portsys::Device device, uint8_t *dest, uint32_t max, int *error) {
    const int fd = Fd(device);
    uint32_t n = std::min<uint32_t>(max, static_cast<uint32_t>(Net.Pending.size()));
    std::copy_n(Net.Pending.begin(), n, dest);
    Net.Pending.erase(Net.Pending.begin(), Net.Pending.begin() + n);
    telnet::Bytes data;
    while (n < max) {
        // No more raw bytes than there is room for: decoding never makes more.
        uint8_t raw[256];
        const uint32_t ask = std::min<uint32_t>(max - n, sizeof raw);
        const int got = RecvSome(fd, Net.Telnet ? raw : dest + n, ask, error);
        if (got <= 0)
            return n > 0 ? static_cast<int>(n) : got;
        if (!Net.Telnet) {
            n += static_cast<uint32_t>(got);
        } else {
            data.clear();
            TakeTelnet(fd, raw, static_cast<uint32_t>(got), data);
            std::copy(data.begin(), data.end(), dest + n);
            n += static_cast<uint32_t>(data.size());
        }
        if (static_cast<uint32_t>(got) < ask)
            break;  // the socket is empty: a short read means the same as on a tty
    }
    return static_cast<int>(n);
}

uint32_t WriteAll(portsys::Device device, const uint8_t *bytes, uint32_t count, bool wait, int *error) {
    const int waitMs = wait ? WRITE_STALL_MS : 0;
    if (!Net.Telnet)
        return SendAll(Fd(device), bytes, count, waitMs, error);
    Net.Out.clear();
    telnet::Escape(bytes, count, Net.Out);
    const uint32_t size = static_cast<uint32_t>(Net.Out.size());
    return SendAll(Fd(device), Net.Out.data(), size, waitMs, error) == size ? count : 0;
}

int WatchHandle(portsys::Device device) { return Fd(device); }

void DropModemLines(portsys::Device device) {
    if (!Net.Telnet)
        return;
    const int fd = Fd(device);
    telnet::Bytes out;
    telnet::AppendPortCommand(telnet::SET_CONTROL, telnet::CONTROL_DTR_OFF, 1, out);
    telnet::AppendPortCommand(telnet::SET_CONTROL, telnet::CONTROL_RTS_OFF, 1, out);
    // A baud rate of 0 asks for the one in use: its answer comes after
    // those to the commands before it, so a server that leaves SET-CONTROL
    // unanswered costs no wait.
    telnet::AppendPortCommand(telnet::SET_BAUDRATE, 0, 4, out);
    Net.Session.Forget(telnet::SET_CONTROL);
    Net.Session.Forget(telnet::SET_BAUDRATE);
    int error = 0;
    if (SendAll(fd, out.data(), static_cast<uint32_t>(out.size()), WRITE_STALL_MS, &error) != out.size())
        return;
    uint32_t v = 0;
    AwaitAnswers(fd, CLOSE_MS, [&v] { return Net.Session.Answer(telnet::SET_BAUDRATE, &v); });
    if (!Net.Session.Answer(telnet::SET_CONTROL, &v))
        NoteControlSilence();
}

int CloseDevice(portsys::Device device) {
    Net.Pending.clear();
    return close(Fd(device)) == 0 ? 0 : errno;
}

// A reset connection, or one that the server's host dropped.
bool IsDeviceGone(int error) {
    return error == ECONNRESET || error == ETIMEDOUT || error == EHOSTUNREACH || error == ENETUNREACH || error == EPIPE;
}

const char *ErrorText(int error, char *, unsigned) { return std::strerror(error); }

}  // namespace

const portsys::Backend BACKEND = {ReadBytes,   WriteAll,     WatchHandle, DropModemLines,
                                  CloseDevice, IsDeviceGone, ErrorText,   true};

}  // namespace portnet
