// The serial port link when its output does not move, over a
// pseudo-terminal: the adapter's own XOFF and XON still pause and resume it,
// and a port that takes nothing at all costs one wait, not one per byte.
// Real time, with wide margins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "log.h"
#include "port.h"
#include "pty.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t XOFF = 0x13;
constexpr uint8_t XON = 0x11;

class NoisyPort : public ::testing::Test {
protected:
    TestPty pty;
    std::filesystem::path logPath =
        std::filesystem::temp_directory_path() / ("robust_port_test_" + std::to_string(getpid()) + ".log");

    void SetUp() override {
        ASSERT_EQ(LOGOpen(logPath.c_str(), 2, 100000, "Noisy Port"), 1);
        pty.exportAs(1);
        ASSERT_EQ(PORTOpen(nullptr, 512, 512, 1, "19200"), 1);
    }
    void TearDown() override {
        pty.write({XON});  // frees a write still held, should one be
        pty.readAvailable();
        PORTClose();
        LOGClose();
        std::filesystem::remove(logPath);
    }
    std::string Log() const {
        std::ifstream f(logPath);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The adapter's side sends XOFF; the line discipline takes it.
    void Xoff() {
        pty.write({XOFF});
        usleep(100 * 1000);
    }
};

TEST_F(NoisyPort, TheAdaptersOwnXoffAndXonStillPauseAndResume) {
    Xoff();
    auto writer = std::async(std::launch::async, [] { return PORTWriteByte('C'); });
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);  // held
    pty.write({XON});
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(writer.get(), 0u);
    EXPECT_EQ(pty.readFor(1000), std::vector<uint8_t>{'C'});
}

// A peer that takes nothing at all (its input full, as when the emulator is
// stopped without closing its side): a write fails after its wait and the
// restart, and the writes after it fail at once. They used to wait two
// seconds each, so that a frame of twenty bytes held the library's thread
// for forty seconds and the not-responding report came that much late.
TEST_F(NoisyPort, APortThatTakesNothingFailsTheWriteAndThenFailsFast) {
    uint32_t failed = 0;
    for (int i = 0; i < 1000000 && failed == 0; i++)
        failed = PORTWriteByte('x');  // the peer reads nothing: its buffer fills
    ASSERT_EQ(failed, 1u);
    EXPECT_NE(Log().find("Comm Link: FAILURE - WriteFile Error = 110."), std::string::npos);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(PORTWriteByte('y'), 1u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    pty.readAvailable();  // room again: the next write goes out
    EXPECT_EQ(PORTWriteByte('z'), 0u);
}

}  // namespace
