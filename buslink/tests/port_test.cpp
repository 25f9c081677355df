// The serial port link on a pseudo-terminal: opening by COM number, its
// failures at each step, reads (a burst at a time) and writes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log.h"
#include "port.h"
#include "pty.h"

namespace {

class Port : public ::testing::Test {
protected:
    void SetUp() override {
        logPath_ = std::filesystem::temp_directory_path() / ("port_test_" + std::to_string(getpid()) + ".log");
        ASSERT_EQ(LOGOpen(logPath_.c_str(), 4, 100000, "Port Test"), 1);
    }
    void TearDown() override {
        PORTClose();
        LOGClose();
        std::filesystem::remove(logPath_);
        unsetenv("BUSLINK_COM3");
    }
    int Count(const std::string &text) const {
        std::ifstream f(logPath_);
        std::stringstream s;
        s << f.rdbuf();
        const std::string log = s.str();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    }
    bool Logged(const std::string &text) const {
        std::ifstream f(logPath_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str().find(text) != std::string::npos;
    }
    std::filesystem::path logPath_;
};

TEST_F(Port, RefusesPortNumbersOutsideOneToNine) {
    EXPECT_EQ(PORTOpen(nullptr, 512, 512, 0, "19200"), 0);
    EXPECT_EQ(PORTOpen(nullptr, 512, 512, 10, "19200"), 0);
    EXPECT_TRUE(Logged("Comm Link: FAILURE - Invalid Port No. = 0.\r\n"));
    EXPECT_TRUE(Logged("Comm Link: FAILURE - Invalid Port No. = 10.\r\n"));
    EXPECT_EQ(PORTWriteByte('x'), 0u);
    EXPECT_TRUE(Logged("Comm Link: FAILURE - PORTWriteByte Link Not Open."));
}

TEST_F(Port, MissingDeviceFailsAtTheOpenStepWithItsErrorNumber) {
    setenv("BUSLINK_COM3", "/nonexistent/ttyUSB9", 1);
    EXPECT_EQ(PORTOpen(nullptr, 512, 512, 3, "19200"), 0);
    EXPECT_TRUE(Logged("Comm Link: Using COM3."));
    EXPECT_TRUE(Logged("Comm Link: FAILURE - CreateFile Error = " + std::to_string(ENOENT) + "."));
}

TEST_F(Port, DeviceHeldByAnotherOpenFailsAtTheOpenStep) {
    TestPty pty;
    pty.exportAs(3);
    int other = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(PORTOpen(nullptr, 512, 512, 3, "19200"), 0);
    EXPECT_TRUE(Logged("Comm Link: FAILURE - CreateFile Error = " + std::to_string(EWOULDBLOCK) + "."));
    close(other);
}

TEST_F(Port, UnknownBitRateFailsAtBuildCommDcbAndClosesTheDevice) {
    TestPty pty;
    pty.exportAs(3);
    EXPECT_EQ(PORTOpen(nullptr, 512, 512, 3, "19201"), 0);
    EXPECT_TRUE(Logged("Comm Link: Device Control String = COM3:19201,n,8,1."));
    EXPECT_TRUE(Logged("Comm Link: FAILURE - BuildCommDCB Error = " + std::to_string(EINVAL) + "."));
    int probe = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "the failed open left the device locked";
    close(probe);
}

TEST_F(Port, OpensReadsWithoutWaitingWritesAndCloses) {
    TestPty pty;
    pty.exportAs(3);
    ASSERT_EQ(PORTOpen(nullptr, 512, 512, 3, "19200"), 1);
    EXPECT_EQ(PORTOpen(nullptr, 512, 512, 3, "9600"), 1);
    EXPECT_TRUE(Logged("Comm Link: NOTICE - Link Already Open."));
    // A pseudo-terminal offers no low-latency mode: the open goes on, and says so once.
    EXPECT_EQ(Count("Comm Link: NOTICE - Low Latency Mode Not Set, Error = "), 1);
    EXPECT_FALSE(Logged("Comm Link: Low Latency Mode Set."));

    uint8_t b = 0;
    EXPECT_EQ(PORTReadByte(&b), 0);  // nothing waiting: returns at once
    EXPECT_EQ(PORTWriteByte(0x15B), 0u);
    EXPECT_EQ(PORTWriteBlock("\x1B\x1B\x1B"), 0u);
    EXPECT_EQ(pty.readFor(2000), (std::vector<uint8_t>{0x5B, 0x1B, 0x1B, 0x1B}));
    pty.write({0xA5});
    for (int i = 0; i < 200 && PORTReadByte(&b) == 0; i++)
        usleep(10000);
    EXPECT_EQ(b, 0xA5);
    EXPECT_TRUE(Logged("Comm Link: Rx Data = [A5]."));

    // As root the exclusive open does not keep this test out, so it can read the settings.
    int peek = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    if (peek >= 0) {
        termios tio{};
        ASSERT_EQ(tcgetattr(peek, &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), B19200);
        EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8));
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
        EXPECT_EQ(tio.c_cc[VSTART], 0x11);
        EXPECT_EQ(tio.c_cc[VSTOP], 0x13);
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), tcflag_t(0));
        close(peek);
    }

    PORTClose();
    EXPECT_TRUE(Logged("Comm Link: Close Successful."));
    EXPECT_EQ(PORTReadByte(&b), 0);
    EXPECT_TRUE(Logged("Comm Link: FAILURE - PORTReadByte Link Not Open."));
    PORTClose();
    EXPECT_TRUE(Logged("Comm Link: NOTICE - Link Not Open."));
}

// Terminals that open as a serial port does but are none to drive: the port
// used to set them raw at 19200 bit/s, exclusive, and the data link wrote
// its frames into them for the ten seconds of its handshake. Each is refused
// at the open, logged once with what it is, before any setting is changed.
constexpr const char *REFUSED = "Comm Link: FAILURE - Not a Serial Port to Use (";

// What can be seen of a terminal's settings from another descriptor.
struct TerminalState {
    bool ok = false;
    termios tio{};
    int exclusive = -1;
    bool operator==(const TerminalState &o) const {
        return ok == o.ok && tio.c_iflag == o.tio.c_iflag && tio.c_oflag == o.tio.c_oflag &&
               tio.c_cflag == o.tio.c_cflag && tio.c_lflag == o.tio.c_lflag &&
               cfgetospeed(&tio) == cfgetospeed(&o.tio) && exclusive == o.exclusive;
    }
};
TerminalState StateOf(int fd) {
    TerminalState s;
    s.ok = tcgetattr(fd, &s.tio) == 0 && ioctl(fd, TIOCGEXCL, &s.exclusive) == 0;
    return s;
}

// Every open of the multiplexer makes a new master; either name of it.
TEST_F(Port, RefusesThePseudoTerminalMasterSide) {
    for (const char *device : {"/dev/ptmx", "/dev/pts/ptmx"}) {
        SCOPED_TRACE(device);
        const int probe = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (probe < 0)
            continue;  // /dev/pts/ptmx has mode 000 where devpts is mounted without ptmxmode: only root opens it
        close(probe);
        const int before = Count(REFUSED);
        setenv("BUSLINK_COM3", device, 1);
        EXPECT_EQ(PORTOpen(nullptr, 512, 512, 3, "19200"), 0);
        EXPECT_EQ(Count(REFUSED), before + 1);
    }
    EXPECT_EQ(Count(std::string(REFUSED) + "PTY Master).\r\n"), Count(REFUSED));
    EXPECT_GE(Count(REFUSED), 1);
    EXPECT_FALSE(Logged("CreateFile Error")) << "the refusal is logged once, as itself";
    EXPECT_FALSE(Logged("Open Successful"));
}

// The consoles, where this user may open them (root). Should the refusal
// fail, the settings that it changed are put back.
TEST_F(Port, RefusesTheConsolesAndLeavesThemAsTheyWere) {
    const struct {
        const char *device, *what;
    } cases[] = {
        {"/dev/console", "System Console"},
        {"/dev/tty0", "Virtual Console"},  // the one in front
        {"/dev/tty1", "Virtual Console"},
    };
    int tried = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        const int probe = open(c.device, O_RDWR | O_NOCTTY | O_NONBLOCK);
        struct stat st {};
        const bool console =
            probe >= 0 && fstat(probe, &st) == 0 && S_ISCHR(st.st_mode) &&
            ((major(st.st_rdev) == 4 && minor(st.st_rdev) < 64) || (major(st.st_rdev) == 5 && minor(st.st_rdev) == 1));
        if (!console) {
            // Not openable, or another device under the name (some containers bind a pseudo-terminal there).
            if (probe >= 0)
                close(probe);
            continue;
        }
        ++tried;
        const TerminalState before = StateOf(probe);
        const std::string line = std::string(REFUSED) + c.what + ").\r\n";
        const int logged = Count(line);
        setenv("BUSLINK_COM3", c.device, 1);
        EXPECT_EQ(PORTOpen(nullptr, 512, 512, 3, "19200"), 0);
        EXPECT_EQ(Count(line), logged + 1);
        PORTClose();
        const TerminalState after = StateOf(probe);
        EXPECT_TRUE(after == before) << "the refused console's settings changed";
        if (!(after == before) && before.ok) {
            tcsetattr(probe, TCSANOW, &before.tio);
            ioctl(probe, before.exclusive ? TIOCEXCL : TIOCNXCL);
        }
        close(probe);
    }
    if (tried == 0)
        GTEST_SKIP() << "no console opens here (opening one needs root, and a container may have none)";
}

// The terminal the program runs in, under either of its names: /dev/tty and
// its own device. A child in a session of its own takes a pseudo-terminal
// slave as its controlling terminal; the same slave opens as a port where it
// is none (as the emulator's does). The child has an alarm, so that an open
// that hangs fails the test instead of holding it.
TEST_F(Port, RefusesTheControllingTerminalUnderEitherName) {
    TestPty pty;
    pty.exportAs(3);
    ASSERT_EQ(PORTOpen(nullptr, 512, 512, 3, "19200"), 1) << "a slave that is no one's terminal";
    PORTClose();

    const char *const steps[] = {"ok",
                                 "setsid",
                                 "taking the slave as controlling terminal",
                                 "/dev/tty opened",
                                 "the slave opened",
                                 "the settings changed"};
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        if (setsid() < 0)
            _exit(1);
        // A session leader's first terminal opened without O_NOCTTY becomes its controlling terminal.
        const int own = open(pty.slavePath().c_str(), O_RDWR);
        if (own < 0 || tcgetsid(own) != getpid())
            _exit(2);
        const TerminalState before = StateOf(own);
        const char *names[] = {"/dev/tty", pty.slavePath().c_str()};
        for (int i = 0; i < 2; ++i) {
            setenv("BUSLINK_COM3", names[i], 1);
            if (PORTOpen(nullptr, 512, 512, 3, "19200") != 0)
                _exit(3 + i);
        }
        _exit(StateOf(own) == before ? 0 : 5);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed (signal " << WTERMSIG(status) << ")";
    const int step = WEXITSTATUS(status);
    EXPECT_EQ(step, 0) << (step < 6 ? steps[step] : "?");
    EXPECT_EQ(Count(std::string(REFUSED) + "Controlling TTY).\r\n"), 2);
}

// One read takes a burst; the port hands it out byte by byte, and what it
// still holds goes with the port when it closes.
TEST_F(Port, ABurstIsReadOnceAndHandedOutInOrder) {
    TestPty pty;
    pty.exportAs(3);
    ASSERT_EQ(PORTOpen(nullptr, 512, 512, 3, "19200"), 1);
    pty.write({0x01, 0x02, 0x03});
    uint8_t b = 0;
    for (int i = 0; i < 200 && PORTReadByte(&b) == 0; i++)
        usleep(10000);
    EXPECT_EQ(b, 0x01);
    EXPECT_EQ(PORTRxAhead(), 2u);
    ASSERT_EQ(PORTReadByte(&b), 1);
    EXPECT_EQ(b, 0x02);
    ASSERT_EQ(PORTReadByte(&b), 1);
    EXPECT_EQ(b, 0x03);
    EXPECT_EQ(PORTReadByte(&b), 0);
    EXPECT_EQ(Count("Comm Link: Rx Data = ["), 3);  // the log still shows each byte

    pty.write({0x04, 0x05});
    for (int i = 0; i < 200 && PORTReadByte(&b) == 0; i++)
        usleep(10000);
    EXPECT_EQ(PORTRxAhead(), 1u);
    PORTClose();
    EXPECT_EQ(PORTRxAhead(), 0u);
}

// The exclusive mode stays with a device that is open on its other side (a
// pseudo-terminal, some USB serial drivers) past the close, and refuses every
// later open by a user other than root. Root can look at it.
TEST_F(Port, CloseClearsTheExclusiveMode) {
    TestPty pty;
    pty.exportAs(3);
    ASSERT_EQ(PORTOpen(nullptr, 512, 512, 3, "19200"), 1);
    int peek = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    if (peek < 0)
        GTEST_SKIP() << "only root may open a device held exclusively; the unprivileged test covers this";
    int exclusive = 0;
    ASSERT_EQ(ioctl(peek, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    PORTClose();
    ASSERT_EQ(ioctl(peek, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    close(peek);
}

// A pulled adapter, or a peer that closed its side: the port used to take
// the hang-up silently as no data, tick after tick.
TEST_F(Port, AHangUpIsLoggedOnceAndReadsGiveNoData) {
    TestPty pty;
    pty.exportAs(3);
    ASSERT_EQ(PORTOpen(nullptr, 512, 512, 3, "19200"), 1);
    pty.hangUp();
    uint8_t b = 0;
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(PORTReadByte(&b), 0);
    EXPECT_EQ(Count("Comm Link: FAILURE - Device Gone, Other Side Hung Up.\r\n"), 1);
    EXPECT_FALSE(Logged("ReadFile Error"));
    PORTClose();
}

// A line-noise byte that reads as XOFF would otherwise hold the library's
// output, and so the whole thread, for good: no XON ever follows it.
TEST_F(Port, OutputStoppedByAStrayXoffIsResumed) {
    TestPty pty;
    pty.exportAs(3);
    ASSERT_EQ(PORTOpen(nullptr, 512, 512, 3, "19200"), 1);
    pty.write({0x13});
    usleep(100000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PORTWriteByte(0x49), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(pty.readFor(5000), (std::vector<uint8_t>{0x49}));
}

}  // namespace
