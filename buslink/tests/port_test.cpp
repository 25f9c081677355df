// The serial port link on a pseudo-terminal: opening by COM number, its
// failures at each step, reads (a burst at a time) and writes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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
