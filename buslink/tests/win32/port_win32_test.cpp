// The serial port link on Windows: opening by COM number, its failures at
// each step, single-byte reads and writes against a peer that echoes every
// byte (pty_echo on COM2, started by with_peer.sh), and output held by a
// stray XOFF.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "port.h"

namespace {

constexpr uint8_t ECHO_PORT = 2;     // the peer that echoes
constexpr uint8_t MISSING_PORT = 9;  // nothing behind it

bool UnderWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

std::string DeviceName(uint8_t portNo) { return "\\\\.\\COM" + std::to_string(portNo); }

// The error that the system gives for opening the device, as the port's log
// line must show it.
DWORD OpenError(uint8_t portNo) {
    HANDLE h =
        CreateFileA(DeviceName(portNo).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    CloseHandle(h);
    return 0;
}

// Reads what the echo sends back, waiting up to 5 s for count bytes.
std::vector<uint8_t> ReadBack(std::size_t count) {
    std::vector<uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        uint8_t b = 0;
        if (PORTReadByte(&b) == 1)
            got.push_back(b);
        else
            Sleep(10);
    }
    return got;
}

class Port : public ::testing::Test {
protected:
    void SetUp() override {
        logPath_ = std::filesystem::temp_directory_path() /
                   ("port_win32_test_" + std::to_string(GetCurrentProcessId()) + ".log");
        ASSERT_EQ(LOGOpen(logPath_.string().c_str(), 4, 100000, "Port Test"), 1);
    }
    void TearDown() override {
        PORTClose();
        LOGClose();
        std::filesystem::remove(logPath_);
    }
    bool Logged(const std::string &text) const {
        std::ifstream f(logPath_, std::ios::binary);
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

// Network ports are built on POSIX sockets: here they are refused, saying so.
TEST_F(Port, NetworkPortsAreRefusedWithTheirReason) {
    for (const char *url : {"tcp://127.0.0.1:3001", "rfc2217://127.0.0.1:3001"}) {
        EXPECT_EQ(PORTOpen(nullptr, 512, 512, 1, "19200", url), 0) << url;
        EXPECT_STREQ(PORTOpenFailure().Reason, "network ports are not supported on Windows") << url;
    }
    EXPECT_TRUE(Logged("Comm Link: FAILURE - Network Ports Not Supported on Windows."));
    EXPECT_FALSE(Logged("Comm Link: Open Successful."));
}

// Windows refuses to open a port that is not there. Wine opens a COM port
// whose device is missing and refuses only its settings: the open fails
// there instead, and closes the device again.
TEST_F(Port, MissingDeviceFailsWithTheSystemsErrorNumber) {
    const DWORD openError = OpenError(MISSING_PORT);
    EXPECT_EQ(PORTOpen(nullptr, 512, 512, MISSING_PORT, "19200"), 0);
    EXPECT_TRUE(Logged("Comm Link: Using COM9."));
    if (openError != 0 || !UnderWine())
        EXPECT_TRUE(Logged("Comm Link: FAILURE - CreateFile Error = " + std::to_string(openError) + "."));
    else
        EXPECT_TRUE(Logged("Comm Link: FAILURE - SetCommState Error = "));
    EXPECT_FALSE(Logged("Comm Link: Open Successful."));
}

TEST_F(Port, BitRateTextThatTheSystemRejectsFailsAtBuildCommDcbAndClosesTheDevice) {
    EXPECT_EQ(PORTOpen(nullptr, 512, 512, ECHO_PORT, "fast"), 0);
    EXPECT_TRUE(Logged("Comm Link: Device Control String = COM2:fast,n,8,1."));
    EXPECT_TRUE(Logged("Comm Link: FAILURE - BuildCommDCB Error = "));
    EXPECT_EQ(OpenError(ECHO_PORT), 0u) << "the failed open left the device open";
    EXPECT_EQ(PORTOpen(nullptr, 512, 512, ECHO_PORT, "19200"), 1);
}

TEST_F(Port, OpensReadsWithoutWaitingWritesAndCloses) {
    ASSERT_EQ(PORTOpen(nullptr, 512, 512, ECHO_PORT, "19200"), 1);
    EXPECT_TRUE(Logged("Comm Link: Using COM2."));
    EXPECT_TRUE(Logged("Comm Link: Device Control String = COM2:19200,n,8,1."));
    EXPECT_TRUE(Logged("Comm Link: Open Successful."));
    EXPECT_EQ(PORTOpen(nullptr, 512, 512, ECHO_PORT, "9600"), 1);
    EXPECT_TRUE(Logged("Comm Link: NOTICE - Link Already Open."));

    uint8_t b = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PORTReadByte(&b), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "a read never waits";
    EXPECT_EQ(PORTWriteByte(0x15B), 0u);
    EXPECT_EQ(PORTWriteBlock("\x1B\xA5\x1B"), 0u);
    EXPECT_EQ(ReadBack(4), (std::vector<uint8_t>{0x5B, 0x1B, 0xA5, 0x1B}));
    EXPECT_TRUE(Logged("Comm Link: Tx Data = [5B]."));
    EXPECT_TRUE(Logged("Comm Link: Tx Data Block = [1B]..."));
    EXPECT_TRUE(Logged("Comm Link: Rx Data = [A5]."));

    PORTClose();
    EXPECT_TRUE(Logged("Comm Link: Close Successful."));
    EXPECT_EQ(PORTReadByte(&b), 0);
    EXPECT_TRUE(Logged("Comm Link: FAILURE - PORTReadByte Link Not Open."));
    PORTClose();
    EXPECT_TRUE(Logged("Comm Link: NOTICE - Link Not Open."));
}

// The settings as the system reports them through a second handle, where
// the system lets one be had (Wine does not keep to share mode 0).
TEST_F(Port, SettingsAre19200EightNoneOneWithXonXoffBothWays) {
    ASSERT_EQ(PORTOpen(nullptr, 512, 512, ECHO_PORT, "19200"), 1);
    HANDLE h =
        CreateFileA(DeviceName(ECHO_PORT).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "the port is held exclusively";
        GTEST_SKIP() << "the system keeps the port exclusive, so its settings cannot be read from here";
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    CloseHandle(h);
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_TRUE(dcb.fOutX);
    EXPECT_TRUE(dcb.fInX);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
}

TEST_F(Port, SecondOpenOfTheDeviceIsRefusedWhileOpen) {
    if (UnderWine())
        GTEST_SKIP() << "Wine does not keep to share mode 0 for serial ports";
    ASSERT_EQ(PORTOpen(nullptr, 512, 512, ECHO_PORT, "19200"), 1);
    EXPECT_EQ(OpenError(ECHO_PORT), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Reception at wire speed waits on the port's event: set once a byte has
// arrived, cleared again when a read has found the queue empty.
TEST_F(Port, WatchEventIsSetWhileBytesWait) {
    ASSERT_EQ(PORTOpen(nullptr, 512, 512, ECHO_PORT, "19200"), 1);
    const int watch = PORTFd();
    ASSERT_GE(watch, 0);
    HANDLE event = reinterpret_cast<HANDLE>(static_cast<intptr_t>(watch));
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_EQ(PORTWriteByte(0x42), 0u);
    EXPECT_EQ(WaitForSingleObject(event, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(ReadBack(1), (std::vector<uint8_t>{0x42}));
    uint8_t b = 0;
    EXPECT_EQ(PORTReadByte(&b), 0);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "armed again for the next byte";
    ASSERT_EQ(PORTWriteBlock("\x43\x44"), 0u);
    EXPECT_EQ(WaitForSingleObject(event, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(ReadBack(2), (std::vector<uint8_t>{0x43, 0x44}));
    PORTClose();
}

// The echo sends our XOFF back, which stops our own output as a line-noise
// byte that reads as XOFF would: no XON follows it.
TEST_F(Port, OutputStoppedByAStrayXoffIsResumed) {
    ASSERT_EQ(PORTOpen(nullptr, 512, 512, ECHO_PORT, "19200"), 1);
    ASSERT_EQ(PORTWriteByte(0x13), 0u);
    Sleep(200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PORTWriteByte(0x49), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(ReadBack(1), (std::vector<uint8_t>{0x49}));
}

}  // namespace
