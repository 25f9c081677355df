// Calls from a thread other than the one that opened the link, over the real
// data link on an in-memory port, under the manual clock. They used to be
// accepted: a second thread's close could not stop the opener's 50 ms timer,
// so after a reopen two timers ticked and every protocol time halved.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adapter_frame.h"
#include "clock.h"
#include "i2clink.h"
#include "link_params.h"
#include "memport.h"
#include "pump.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Event {
    uint32_t code;
    uint64_t atMs;
};
std::vector<Event> Events;
void Record(uint32_t code) { Events.push_back({code, CLKNowMs()}); }

const std::string &LogPath() {
    static const std::string path = ::testing::TempDir() + "robust_thread_" + std::to_string(getpid()) + ".log";
    return path;
}

std::string LogText() { return FileText(LogPath()); }

class OtherThread : public ::testing::Test {
protected:
    void SetUp() override {
        CLKUseManual(true);
        memport::Reset();
        Events.clear();
    }
    void TearDown() override {
        I2CClose();
        CLKUseManual(false);
        std::remove(LogPath().c_str());
    }

    void StartOpen() {
        I2CLinkParams p = TestLinkParams(Record, LogPath().c_str(), 1);
        ASSERT_EQ(I2COpen(nullptr, 0, &p), 0u);
    }

    // Through the handshake and the adapter's open response.
    void Open() {
        StartOpen();
        PumpManual(1000);
        memport::Feed({'+', 'I'});
        PumpManual(100);  // CMD_OPEN goes out
        memport::Feed({'0'});
        memport::Feed(AdapterFrame({0x02, 0x00, 0xC8}));
        PumpManual(200);
        ASSERT_EQ(Events.size(), 1u);
        ASSERT_EQ(Events[0].code, I2C_OPEN_COMPLETE);
        Events.clear();
    }

    // What a second thread gets back from a call.
    static uint32_t FromAnotherThread(const std::function<uint32_t()> &call) {
        uint32_t rc = 0;
        std::thread([&] { rc = call(); }).join();
        return rc;
    }
};

TEST_F(OtherThread, EveryCallIsRefusedAndTheLinkStaysTheOpenersOwn) {
    Open();
    const uint8_t byte = 0x5A;
    uint8_t dest[4];
    I2CLinkParams st{};
    I2CLinkParams p = TestLinkParams(Record);
    const std::vector<std::pair<const char *, std::function<uint32_t()>>> calls = {
        {"I2COpen", [&] { return I2COpen(nullptr, 0, &p); }},
        {"I2CSetReceiveMode", [] { return I2CSetReceiveMode(I2C_RX_TICK); }},
        {"I2CClose", [] { return I2CClose(); }},
        {"I2CMasterTx", [&] { return I2CMasterTx(0xA0, &byte, 1, 1); }},
        {"I2CMasterRx", [] { return I2CMasterRx(0xA0, 1, 1); }},
        {"I2CMasterRxExt", [] { return I2CMasterRxExt(0xA0, 1, 1, 1); }},
        {"I2CMasterTxRx", [&] { return I2CMasterTxRx(0xA0, &byte, 1, 1, 1); }},
        {"I2CGetStatus", [&] { return I2CGetStatus(&st); }},
        {"I2CSlaveTx", [&] { return I2CSlaveTx(&byte, 1); }},
        {"I2CChangeSlaveAddress", [] { return I2CChangeSlaveAddress(0x72); }},
        {"I2CChangeSlaveGCEnable", [] { return I2CChangeSlaveGCEnable(1); }},
    };
    memport::TakeWritten();
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FromAnotherThread(call), I2C_ERR_SYSTEM);
    }
    // The collectors return a byte count: none.
    EXPECT_EQ(FromAnotherThread([&] { return I2CGetMasterRxMsg(4, dest); }), 0u);
    EXPECT_EQ(FromAnotherThread([&] { return I2CGetSlaveRxMsg(4, dest); }), 0u);
    EXPECT_TRUE(memport::TakeWritten().empty()) << "nothing went on the line";
    EXPECT_TRUE(I2CStateForTest().LinkOpen);
    EXPECT_EQ(+I2CStateForTest().Record.MasterStatus, I2C_OPEN_COMPLETE);
    const std::string log = LogText();
    size_t refusals = 0;
    for (size_t at = log.find("Call Not on the Thread That Opened the Link."); at != std::string::npos;
         at = log.find("Call Not on the Thread That Opened the Link.", at + 1))
        refusals++;
    EXPECT_EQ(refusals, calls.size() + 2);

    // The opener's own calls work as ever.
    EXPECT_EQ(I2CMasterTx(0xA0, &byte, 1, 1), 0u);
    EXPECT_FALSE(memport::TakeWritten().empty());
}

TEST_F(OtherThread, ARefusedCloseLeavesOneTimerAfterTheReopen) {
    Open();
    EXPECT_EQ(FromAnotherThread([] { return I2CClose(); }), I2C_ERR_SYSTEM);
    EXPECT_EQ(I2CClose(), 0u);
    // Reopened with no adapter answering: the open gives up 10 s later, on
    // one timer's ticks.
    const uint64_t openedAt = CLKNowMs();
    StartOpen();
    PumpManual(9990);
    EXPECT_TRUE(Events.empty()) << "gave up after " << (Events.empty() ? 0 : Events[0].atMs - openedAt) << " ms";
    PumpManual(100);
    ASSERT_EQ(Events.size(), 1u);
    EXPECT_EQ(Events[0].code, I2C_NOT_RESPONDING);
    EXPECT_EQ(Events[0].atMs - openedAt, 10000u);
}

// Once the link is closed, another thread may open it and becomes its owner.
TEST_F(OtherThread, AfterTheCloseAnotherThreadMayOpen) {
    Open();
    ASSERT_EQ(I2CClose(), 0u);
    I2CLinkParams p = TestLinkParams(Record);
    EXPECT_EQ(FromAnotherThread([&] {
                  const uint32_t rc = I2COpen(nullptr, 0, &p);
                  const uint32_t closed = I2CClose();  // the thread's own link
                  return rc == 0 && closed == I2C_ERR_NOT_OPEN ? 0u : 1u;
              }),
              0u);
}

}  // namespace
