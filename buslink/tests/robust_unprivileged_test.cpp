// The port as a user other than root, who meets the kernel's refusals that
// root is exempt from: the adapter emulator's pseudo-terminal, which stays
// open on the emulator's side, opened, closed and opened again. The exclusive
// mode of one open used to outlive its close and refuse the next open with
// EBUSY. CTest runs this program through scripts/as_unprivileged.sh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "adapter_frame.h"
#include "clock.h"
#include "link_params.h"
#include "robust_adapter.h"
#include <buslink/buslink.h>

namespace {

std::vector<uint32_t> Events;
void Record(uint32_t code) { Events.push_back(code); }

const std::string &LogPath() {
    static const std::string path = ::testing::TempDir() + "robust_unprivileged_" + std::to_string(getpid()) + ".log";
    return path;
}

std::string LogText() { return FileText(LogPath()); }

TEST(UnprivilegedUser, OpensClosesAndReopensTheEmulatorsPseudoTerminalThreeTimes) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root is exempt from the refusals this test is about; CTest runs it as buslink-test";
    CLKUseManual(true);
    InProcessAdapter adapter;
    ASSERT_TRUE(adapter.Start());
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE("open " + std::to_string(round));
        Events.clear();
        I2CLinkParams p = TestLinkParams(Record, LogPath().c_str(), 1);
        ASSERT_EQ(I2COpen(nullptr, 0, &p), 0u) << LogText();
        ASSERT_TRUE(TestTickUntil([] { return !Events.empty(); }, 11000));
        EXPECT_EQ(Events[0], I2C_OPEN_COMPLETE) << LogText();
        EXPECT_EQ(I2CClose(), 0u);
    }
    adapter.Vanish();
    CLKUseManual(false);
    std::remove(LogPath().c_str());
}

}  // namespace
