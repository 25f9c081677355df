// The benchmarks' line tap (see line_tap.h).
#include "line_tap.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace bench {

namespace {

constexpr uint8_t SOF = 0x5B;
constexpr uint8_t EOF_BYTE = 0x5D;
constexpr uint8_t ESCAPE = 0x24;
constexpr size_t MAX_BODY = 19;  // 18 data bytes and the checksum

// The adapter's messages and commands that the counts follow.
constexpr uint8_t CMD_OPEN = 0x01;
constexpr uint8_t HA_OPEN_RSP = 0x02;
constexpr uint8_t CMD_MASTER_TX = 0x11;
constexpr uint8_t CMD_MASTER_TX_MORE = 0x12;
constexpr uint8_t CMD_MASTER_TX_NOSTOP = 0x15;
constexpr uint8_t CMD_MASTER_RX = 0x21;
constexpr uint8_t CMD_MASTER_RX_EXT = 0x23;
constexpr uint8_t CMD_MASTER_TXRX_STOP = 0x24;
constexpr uint8_t CMD_MASTER_TXRX_NOSTOP = 0x25;
constexpr uint8_t HA_MASTER_TX_REQ = 0x13;
constexpr uint8_t HA_MASTER_TX_DONE = 0x14;
constexpr uint8_t HA_MASTER_RX_DATA = 0x22;
constexpr uint8_t HA_SLAVE_NACK = 0x82;

// The bus clock behind CMD_OPEN's bit-rate selector.
uint32_t BusHz(uint8_t selector) { return selector == 2 ? 400000 : 100000; }

uint32_t Be16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

void Raw(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

LineCounts LineCounts::since(const LineCounts &earlier) const {
    LineCounts d = *this;
    d.hostBytes -= earlier.hostBytes;
    d.adapterBytes -= earlier.adapterBytes;
    d.busBytes -= earlier.busBytes;
    d.writeCycles -= earlier.writeCycles;
    d.nacks -= earlier.nacks;
    d.waits -= earlier.waits;
    return d;
}

bool FrameReader::feed(uint8_t b) {
    if (b == SOF) {
        inFrame = true;
        escaped = false;
        body.clear();
        raw = 1;
        return false;
    }
    if (!inFrame)
        return false;
    raw++;
    if (b == EOF_BYTE) {
        inFrame = false;
        uint8_t sum = 0;
        for (uint8_t v : body)
            sum = static_cast<uint8_t>(sum + v);
        if (body.size() < 2 || sum != 0)
            return false;
        body.pop_back();
        return true;
    }
    if (b == ESCAPE) {
        escaped = true;
        return false;
    }
    if (body.size() == MAX_BODY) {
        inFrame = false;
        return false;
    }
    body.push_back(escaped ? static_cast<uint8_t>(~b) : b);
    escaped = false;
    return false;
}

bool LineTap::start(const std::string &adapterDevice) {
    adapter = open(adapterDevice.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (adapter < 0 || openpty(&host, &hostSide, name, nullptr, nullptr) != 0 || pipe(wake) != 0)
        return false;
    // The slave side stays open here too, so that the host's closing it is
    // no hang-up for the relay.
    Raw(adapter);
    Raw(hostSide);
    relay = std::thread([this] { Run(); });
    return true;
}

LineTap::~LineTap() {
    if (relay.joinable()) {
        (void)!write(wake[1], "x", 1);
        relay.join();
    }
    for (int fd : {adapter, host, hostSide, wake[0], wake[1]})
        if (fd >= 0)
            close(fd);
}

LineCounts LineTap::counts() const {
    std::lock_guard<std::mutex> lock(guard);
    return total;
}

bool LineTap::opened(LineCounts *at, double *when) const {
    std::lock_guard<std::mutex> lock(guard);
    *at = atOpen;
    *when = openTime;
    return openSeen;
}

void LineTap::Run() {
    pollfd p[3] = {{host, POLLIN, 0}, {adapter, POLLIN, 0}, {wake[0], POLLIN, 0}};
    while (poll(p, 3, -1) >= 0 && p[2].revents == 0) {
        if ((p[0].revents & POLLIN) && !Pass(host, adapter, true))
            return;
        if ((p[1].revents & POLLIN) && !Pass(adapter, host, false))
            return;
    }
}

bool LineTap::Pass(int from, int to, bool hostSent) {
    uint8_t buf[512];
    const ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0)
        return n == 0;
    for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
        if (w <= 0)
            return false;
        done += w;
    }
    std::lock_guard<std::mutex> lock(guard);
    FrameReader &reader = hostSent ? fromHost : fromAdapter;
    for (ssize_t i = 0; i < n; i++) {
        (hostSent ? total.hostBytes : total.adapterBytes)++;
        if (!reader.feed(buf[i]))
            continue;
        if (hostSent)
            HostFrame(reader.data());
        else
            AdapterFrame(reader.data(), reader.lineLength());
    }
    return true;
}

// What a master command does on the bus: its address and bytes, and a write
// cycle when a write with data beyond the memory address ends with a stop.
void LineTap::HostFrame(const std::vector<uint8_t> &m) {
    const size_t n = m.size();
    Command c;
    c.starts = true;
    c.address = n >= 2 ? m[1] & 0xFE : 0;
    bool stop = false;
    switch (m[0]) {
    case CMD_OPEN:
        if (n >= 5)
            total.busHz = BusHz(m[4]);
        return;
    case CMD_MASTER_TX:
    case CMD_MASTER_TX_NOSTOP:
        if (n < 2)
            return;
        messageBytes = n - 2;
        c.busBytes = 1 + (n - 2);
        stop = m[0] == CMD_MASTER_TX && (m[1] & 1) != 0;
        break;
    case CMD_MASTER_TX_MORE:
        if (n < 2)
            return;
        messageBytes += n - 2;
        c.starts = false;
        c.address = heldAddress;
        c.busBytes = n - 2;
        stop = m[1] == 1;
        break;
    case CMD_MASTER_RX:
    case CMD_MASTER_RX_EXT:
        if (n < 4)
            return;
        // 0xFF goes on with the read held open: no address on the bus.
        c.starts = m[1] != 0xFF;
        c.address = c.starts ? c.address : heldAddress;
        c.headBytes = c.starts ? 1 : 0;
        c.busBytes = c.headBytes + Be16(&m[2]);
        break;
    case CMD_MASTER_TXRX_STOP:
    case CMD_MASTER_TXRX_NOSTOP:
        if (n < 4)
            return;
        c.headBytes = 1 + (n - 4) + 1;
        c.busBytes = c.headBytes + Be16(&m[2]);
        break;
    default:
        return;
    }
    c.owed = true;
    c.end = total.limitSeconds();
    c.writeCycle = stop && messageBytes > addressBytes;
    heldAddress = c.address;
    total.busBytes += c.busBytes;
    total.writeCycles += c.writeCycle ? 1 : 0;
    command = c;
}

void LineTap::AdapterFrame(const std::vector<uint8_t> &m, size_t lineLength) {
    if (m[0] == HA_OPEN_RSP) {
        openSeen = true;
        atOpen = total;
        openTime = Seconds(CLOCK_MONOTONIC);
        return;
    }
    if (!command.owed)
        return;
    switch (m[0]) {
    case HA_SLAVE_NACK:
        // Only the address went on the bus, and nothing was written.
        total.busBytes = total.busBytes - command.busBytes + 1;
        total.writeCycles -= command.writeCycle ? 1 : 0;
        total.nacks++;
        Answered(lineLength, 1);
        command.owed = false;
        break;
    case HA_MASTER_TX_REQ:
    case HA_MASTER_TX_DONE:
        Acknowledged();
        Answered(lineLength, command.busBytes);
        if (command.writeCycle)
            freeAt[command.address >> 1] = command.end + BusSeconds(command.busBytes) + writeCycle;
        command.owed = false;
        break;
    case HA_MASTER_RX_DATA:
        Acknowledged();
        command.readBytes += m.size() - 1;
        Answered(lineLength, command.headBytes + command.readBytes);
        command.owed = command.headBytes + command.readBytes < command.busBytes;
        break;
    default:
        command.owed = false;
        break;
    }
}

// The chip took its address: not before its write cycle ended. Whatever
// crossed the line after the command moves on by the time it came too soon.
void LineTap::Acknowledged() {
    if (!command.starts)
        return;
    command.starts = false;
    const double early = freeAt[command.address >> 1] - command.end;
    if (early > 0) {
        command.end += early;
        total.waits += early;
    }
}

// An answer frame that has just ended on the line started no sooner than
// the bus had clocked busBytes of its command.
void LineTap::Answered(size_t lineLength, uint64_t busBytes) {
    const double started = total.limitSeconds() - static_cast<double>(lineLength) * LINE_BYTE_S;
    const double early = command.end + BusSeconds(busBytes) - started;
    if (early > 0)
        total.waits += early;
}

// 9 clocks a byte and 2 for the start and the stop, as the emulator's bus.
double LineTap::BusSeconds(uint64_t bytes) const { return static_cast<double>(bytes * 9 + 2) / total.busHz; }

double Seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace bench
