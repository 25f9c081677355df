// The serial port on POSIX termios.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port_sys.h"

namespace portsys {

const int WRITE_STALLED = ETIMEDOUT;

namespace {

struct BitRate {
    uint32_t bitsPerSecond;
    speed_t speed;
};

// Bit rates a device control string may name.
constexpr BitRate BIT_RATES[] = {
    {110, B110},   {300, B300},     {600, B600},     {1200, B1200},   {2400, B2400},     {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

const BitRate *FindBitRate(uint32_t bitsPerSecond) {
    for (const BitRate &r : BIT_RATES)
        if (r.bitsPerSecond == bitsPerSecond)
            return &r;
    return nullptr;
}

// Parses "<decimal>" followed by the delimiter; returns the position after it.
const char *ParseNumber(const char *p, char delimiter, uint32_t *value) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(p, &end, 10);
    if (end == p || errno != 0 || *end != delimiter || v > 0xFFFFFFFFul)
        return nullptr;
    *value = static_cast<uint32_t>(v);
    return delimiter == '\0' ? end : end + 1;
}

// Terminals that open as a serial port does but belong to the system or to
// the user: the library would set them raw at 19200 bit/s and write its
// frames into them. Told apart by what the opened descriptor is, so that no
// other name of the same device (a link, a copied device node) gets past:
//  - the device number: the system console (5,1), a virtual console (4,0
//    the one in front, 4,1..63; 4,64 and up are the on-board ports ttyS),
//    the controlling terminal's alias /dev/tty (5,0), the pseudo-terminal
//    multiplexer /dev/ptmx and /dev/pts/ptmx (5,2), whose every open makes
//    a new master, and the old BSD pseudo-terminal masters (major 2);
//  - TIOCGPTN, which only a pseudo-terminal master answers, whatever its
//    device number;
//  - tcgetsid, which answers on a terminal other than a master only when
//    it is the caller's controlling terminal, under whatever name it was
//    opened; the session it gives must be the caller's own.
// A pseudo-terminal slave that is not the caller's terminal (what the
// emulator gives) and any other serial device pass. nullptr when it may be
// driven, else what it is.
const char *TerminalNotToDrive(int fd) {
    constexpr unsigned TTY_MAJOR = 4, TTYAUX_MAJOR = 5, BSD_PTY_MASTER_MAJOR = 2;
    constexpr unsigned VIRTUAL_CONSOLES = 64;  // minors 0..63 of major 4
    constexpr unsigned CURRENT_TTY = 0, CONSOLE = 1, PTMX = 2;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return nullptr;  // no terminal at all: the settings fail on it as before
    const unsigned devMajor = major(st.st_rdev), devMinor = minor(st.st_rdev);
    if (devMajor == TTYAUX_MAJOR && devMinor == CONSOLE)
        return "System Console";
    if (devMajor == TTY_MAJOR && devMinor < VIRTUAL_CONSOLES)
        return "Virtual Console";
    unsigned ptyNumber = 0;
    if ((devMajor == TTYAUX_MAJOR && devMinor == PTMX) || devMajor == BSD_PTY_MASTER_MAJOR ||
        ioctl(fd, TIOCGPTN, &ptyNumber) == 0)
        return "PTY Master";
    const pid_t session = tcgetsid(fd);
    if ((devMajor == TTYAUX_MAJOR && devMinor == CURRENT_TTY) || (session != -1 && session == getsid(0)))
        return "Controlling TTY";
    return nullptr;
}

}  // namespace

const char *DefaultDevice(uint8_t portNo, char *buf, unsigned size) {
    // The n-th on-board port.
    std::snprintf(buf, size, "/dev/ttyS%u", portNo - 1u);
    return buf;
}

int OpenDevice(const char *device, Device *out, const char **refused) {
    // Non-blocking: reads never wait, and writes wait in WriteAll with a
    // deadline instead of in the kernel without one.
    *refused = nullptr;
    int f = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (f < 0)
        return errno;
    // Before the lock and the exclusive mode: a refused terminal keeps both
    // as they were.
    if ((*refused = TerminalNotToDrive(f)) != nullptr) {
        close(f);
        return ENOTTY;
    }
    // flock keeps out other programs that honour it, even root ones;
    // TIOCEXCL makes the kernel refuse further opens of the tty.
    if (flock(f, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(f);
        return e;
    }
    // Some drivers and old kernels answer TIOCEXCL with EINVAL or ENOTTY:
    // the lock above still holds then.
    if (ioctl(f, TIOCEXCL) != 0 && errno != EINVAL && errno != ENOTTY) {
        int e = errno;
        close(f);
        return e;
    }
    *out = f;
    return 0;
}

int BuildSettings(Device, const char *controlString, Settings *out) {
    // "COMx:<rate>,<parity>,<data bits>,<stop bits>"
    const char *p = std::strchr(controlString, ':');
    uint32_t rate = 0, dataBits = 0, stopBits = 0;
    if (p == nullptr || (p = ParseNumber(p + 1, ',', &rate)) == nullptr || FindBitRate(rate) == nullptr)
        return EINVAL;
    char parity = p[0];
    if ((parity != 'n' && parity != 'e' && parity != 'o') || p[1] != ',')
        return EINVAL;
    if ((p = ParseNumber(p + 2, ',', &dataBits)) == nullptr || dataBits < 5 || dataBits > 8)
        return EINVAL;
    if (ParseNumber(p, '\0', &stopBits) == nullptr || (stopBits != 1 && stopBits != 2))
        return EINVAL;
    *out = Settings{rate, parity, static_cast<uint8_t>(dataBits), static_cast<uint8_t>(stopBits)};
    return 0;
}

int ApplySettings(Device device, const Settings &s, int32_t) {
    const int fd = static_cast<int>(device);
    // termios has no XON/XOFF thresholds of its own; the kernel's input
    // buffer decides when XOFF goes out.
    static constexpr tcflag_t DATA_BITS[] = {CS5, CS6, CS7, CS8};
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return errno;
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD | DATA_BITS[s.dataBits - 5];
    if (s.parity != 'n')
        tio.c_cflag |= PARENB | (s.parity == 'o' ? PARODD : 0);
    if (s.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    tio.c_iflag |= IXON | IXOFF;
    tio.c_iflag &= ~IXANY;
    tio.c_cc[VSTART] = 0x11;
    tio.c_cc[VSTOP] = 0x13;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    speed_t speed = FindBitRate(s.bitRate)->speed;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)
        return errno;
    return tcsetattr(fd, TCSANOW, &tio) == 0 ? 0 : errno;
}

int RequestLowLatency(Device device) {
#if defined(__linux__)
    // ASYNC_LOW_LATENCY is one of the flags a user may change; the rest of
    // the record goes back as it was read.
    const int fd = static_cast<int>(device);
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0)
        return errno;
    if ((serial.flags & ASYNC_LOW_LATENCY) != 0)
        return 0;
    serial.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &serial) == 0 ? 0 : errno;
#else
    (void)device;
    return NO_LOW_LATENCY_REQUEST;
#endif
}

void DropModemLines(Device device) {
    const int fd = static_cast<int>(device);
    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &dtr);  // fails on a pseudo-terminal, which has no modem lines
    ioctl(fd, TIOCMBIC, &rts);
}

PortFailure ClassifyOpenError(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
        return PortFailure::Missing;
    case EACCES:
    case EPERM:
        return PortFailure::Access;
    case EBUSY:
    case EWOULDBLOCK:
        return PortFailure::Busy;
    case ENOTTY:
    case EINVAL:
        return PortFailure::NotSerial;
    default:
        return PortFailure::Other;
    }
}

bool IsDeviceGone(int error) { return error == EIO || error == ENODEV; }

const char *ErrorText(int error, char *, unsigned) { return std::strerror(error); }

int WatchHandle(Device device) { return static_cast<int>(device); }

int CloseDevice(Device device) {
    const int fd = static_cast<int>(device);
    ioctl(fd, TIOCNXCL);  // fails only where TIOCEXCL failed at open, which the open allowed
    return close(fd) == 0 ? 0 : errno;
}

const bool SHORT_READ_EMPTIES = true;

int ReadBytes(Device device, uint8_t *dest, uint32_t max, int *error) {
    const int fd = static_cast<int>(device);
    for (;;) {
        ssize_t n = read(fd, dest, max);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0) {
            // Raw reads that never wait give 0 for no data, and also once
            // the tty was hung up; only poll tells the two apart.
            pollfd p{fd, POLLIN, 0};
            return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) ? READ_HUNG_UP : 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        *error = errno;
        return -1;
    }
}

namespace {

// How long output may stay stopped before the port resumes it. The adapter
// holds the library off with XOFF only for as long as its input buffer
// drains, a few milliseconds at 19200 bit/s; output stopped for longer was
// stopped by a line-noise byte that read as XOFF, and no XON would follow.
constexpr int WRITE_STALL_MS = 1000;

// Restarts output held by a received XOFF. tcflow(TCOON) only undoes a
// TCOOFF; switching output flow control off restarts the tty, and it is
// switched on again at once.
void ResumeOutput(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return;
    termios off = tio;
    off.c_iflag &= ~IXON;
    tcsetattr(fd, TCSANOW, &off);
    tcsetattr(fd, TCSANOW, &tio);
}

// Waits until the port takes bytes again; resumes output once after a stall.
int WaitWritable(int fd, int stallMs, bool *resumed) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        int n = poll(&p, 1, stallMs);
        if (n > 0)
            return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? EIO : 0;
        if (n < 0 && errno != EINTR)
            return errno;
        if (n == 0) {
            if (*resumed)
                return ETIMEDOUT;
            ResumeOutput(fd);
            *resumed = true;
        }
    }
}

}  // namespace

uint32_t WriteAll(Device device, const uint8_t *bytes, uint32_t count, bool wait, int *error) {
    const int fd = static_cast<int>(device);
    uint32_t done = 0;
    bool resumed = false;
    while (done < count) {
        ssize_t n = write(fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n == 0) {
            *error = EIO;  // a device that takes nothing would otherwise spin here
            break;
        }
        int e = errno;
        if (e == EINTR)
            continue;
        if (e == EAGAIN || e == EWOULDBLOCK)
            e = WaitWritable(fd, wait ? WRITE_STALL_MS : 0, &resumed);
        if (e != 0) {
            *error = e;
            break;
        }
    }
    return done;
}

}  // namespace portsys
