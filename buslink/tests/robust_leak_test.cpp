// Open, transfer and close, a hundred times over, against vantik-sim in a
// child process (so that only the library allocates here), in every way a
// link can end: closed after its work, closed with a transfer outstanding,
// closed while the open still waits, torn down by a silent adapter, and an
// open the data link refuses. Afterwards no memory is held that was not held
// before, no file descriptor is left open and no timer is left running.
// (Under AddressSanitizer, LeakSanitizer also reports at exit what became
// unreachable.)
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "link_params.h"
#include "robust_adapter.h"
#include <buslink/buslink.h>
#include <buslink/msgqueue.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The sanitizer runtime's count of bytes in use; GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t EEPROM = 0xAE;
constexpr int CYCLES = 100;

std::vector<uint32_t> Events;
void Record(uint32_t code) { Events.push_back(code); }

const std::string &LogPath() {
    static const std::string path = ::testing::TempDir() + "robust_leak_" + std::to_string(getpid()) + ".log";
    return path;
}

size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

int OpenDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            n++;
        closedir(d);
    }
    return n;
}

uint32_t NextEvent(uint64_t ms = 15000) {
    Events.clear();
    if (!TestTickUntil([] { return !Events.empty(); }, ms))
        return 0;
    return Events[0];
}

bool StartOpen() {
    I2CLinkParams p = TestLinkParams(Record, LogPath().c_str(), 4);
    p.LogRewindLines = 1000;
    return I2COpen(nullptr, 0, &p) == 0;
}

bool Open() { return StartOpen() && NextEvent() == I2C_OPEN_COMPLETE; }

// The ways one cycle can go; each returns whether it went as it should.
struct Cycle {
    const char *name;
    std::function<bool(TestAdapter &)> run;
};

const Bytes PAGE = {0x10, 9, 8, 7, 6, 5, 4, 3, 2};

const std::vector<Cycle> CYCLE_KINDS = {
    {"write, read back, close",
     [](TestAdapter &) {
         if (!Open() || I2CMasterTx(EEPROM, PAGE.data(), 9, 1) != 0 || NextEvent() != I2C_MASTER_TX_COMPLETE)
             return false;
         uint32_t code = I2C_SLAVE_NACK;
         for (int i = 0; i < 10 && code == I2C_SLAVE_NACK; i++)  // the write cycle may still run
             code = I2CMasterTxRx(EEPROM, PAGE.data(), 1, 8, 1) == 0 ? NextEvent() : 0;
         Bytes got(8);
         return code == I2C_MASTER_RX_COMPLETE && I2CGetMasterRxMsg(8, got.data()) == 8 &&
                got == Bytes(PAGE.begin() + 1, PAGE.end()) && I2CClose() == 0;
     }},
    {"close with a read outstanding",
     [](TestAdapter &) { return Open() && I2CMasterRx(EEPROM, 200, 1) == 0 && I2CClose() == 0; }},
    {"close while the open waits",
     [](TestAdapter &) {
         if (!StartOpen())
             return false;
         TestTick();
         return I2CClose() == I2C_ERR_NOT_OPEN;
     }},
    {"torn down by a silent adapter",
     [](TestAdapter &a) {
         if (!Open() || !a.SetSilent(true))
             return false;
         const bool down = I2CMasterTx(EEPROM, PAGE.data(), 9, 1) == 0 && NextEvent() == I2C_NOT_RESPONDING;
         return a.SetSilent(false) && down && I2CClose() == I2C_ERR_NOT_OPEN;
     }},
    {"open refused by the data link",
     [](TestAdapter &) {
         const std::string device = getenv("BUSLINK_COM1");
         setenv("BUSLINK_COM1", "/nonexistent/tty", 1);
         const bool refused = !StartOpen();
         setenv("BUSLINK_COM1", device.c_str(), 1);
         return refused;
     }},
};

TEST(RobustLeaks, HundredOpenTransferCloseCyclesLeaveNothingBehind) {
    CLKUseManual(true);
    ChildAdapter adapter;
    ASSERT_TRUE(adapter.Start());
    // One round first, so that what is allocated once per process (the
    // thread's queue, the log recorder's first use) is in the baseline.
    for (const Cycle &c : CYCLE_KINDS)
        ASSERT_TRUE(c.run(adapter)) << c.name;
    const size_t heapBefore = HeapInUse();
    const int fdsBefore = OpenDescriptors();

    for (int i = 0; i < CYCLES; i++) {
        const Cycle &c = CYCLE_KINDS[i % CYCLE_KINDS.size()];
        ASSERT_TRUE(c.run(adapter)) << "cycle " << i << ": " << c.name;
    }

    EXPECT_EQ(OpenDescriptors(), fdsBefore);
    // A hundred cycles that kept even one 512-byte buffer each would hold 50 KiB.
    EXPECT_LT(HeapInUse(), heapBefore + 4096) << "before " << heapBefore;
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);  // nothing became unreachable
#endif
    // No timer of a closed link is left to come due.
    CLKAdvanceMs(10000);
    MSGMessage m;
    EXPECT_EQ(MSGPeekMessage(&m), 0);
    adapter.Vanish();
    CLKUseManual(false);
    std::remove(LogPath().c_str());
}

}  // namespace
