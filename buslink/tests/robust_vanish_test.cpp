// The adapter vanishing under the library: the emulator stopped, or the
// vantik-sim program killed, during the open, a transmit and a receive, and
// while the link idles. The pseudo-terminal's master side closes with it, as
// a USB serial adapter disappears: the library's writes then fail. The
// library's time runs on the manual clock, in 50 ms ticks, so that the
// protocol's promises (an open gives up 10 s after I2COpen, a send 9 s
// after its frame went out) are checked to the tick; the emulator runs in
// real time and gets a moment after every tick to answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter_frame.h"
#include "clock.h"
#include "datalink_state.h"
#include "link_params.h"
#include "robust_adapter.h"
#include <buslink/buslink.h>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t EEPROM = 0xAE;
constexpr uint64_t OPEN_GIVES_UP_MS = 10000;       // after I2COpen
constexpr uint64_t SEND_GIVES_UP_MS = 9000;        // after the frame went out
constexpr uint64_t ANSWER_BOUND_MS = 1000 + 9000;  // the record's bus timeout plus 9 s, after the adapter's last word

struct Event {
    uint32_t code;
    uint64_t atMs;
};
std::vector<Event> Events;
void Record(uint32_t code) { Events.push_back({code, CLKNowMs()}); }

const std::string &LogPath() {
    static const std::string path = ::testing::TempDir() + "robust_vanish_" + std::to_string(getpid()) + ".log";
    return path;
}

std::string LogText() { return FileText(LogPath()); }

void StartOpen() {
    I2CLinkParams p = TestLinkParams(Record, LogPath().c_str(), 2);
    ASSERT_EQ(I2COpen(nullptr, 0, &p), 0u);
}

I2CLinkParams Status() {
    I2CLinkParams st{};
    I2CGetStatus(&st);
    return st;
}

class VanishingAdapter : public ::testing::Test {
protected:
    std::unique_ptr<TestAdapter> adapter;

    void SetUp() override {
        CLKUseManual(true);
        Events.clear();
    }
    void TearDown() override {
        I2CClose();
        adapter.reset();
        CLKUseManual(false);
        unsetenv("BUSLINK_COM1");
        std::remove(LogPath().c_str());
    }

    void Start(std::unique_ptr<TestAdapter> a) {
        adapter = std::move(a);
        ASSERT_TRUE(adapter->Start());
    }

    void Open() {
        Events.clear();
        ASSERT_NO_FATAL_FAILURE(StartOpen());
        ASSERT_TRUE(TestTickUntil([] { return !Events.empty(); }, OPEN_GIVES_UP_MS + 1000));
        ASSERT_EQ(Events[0].code, I2C_OPEN_COMPLETE);
        Events.clear();
    }

    // After the adapter vanished at vanishedAt: I2C_NOT_RESPONDING comes
    // promiseMs later (to the tick), and the link is down with the log closed
    // behind its failure lines. Returns the log.
    std::string ExpectNotResponding(uint64_t vanishedAt, uint64_t promiseMs) {
        EXPECT_TRUE(TestTickUntil([] { return !Events.empty(); }, promiseMs + 5000));
        if (Events.empty())
            return {};
        EXPECT_EQ(Events[0].code, I2C_NOT_RESPONDING);
        EXPECT_LE(Events[0].atMs - vanishedAt, promiseMs);
        EXPECT_GE(Events[0].atMs - vanishedAt, promiseMs - TEST_TICK_MS);
        EXPECT_EQ(Events.size(), 1u);
        EXPECT_EQ(+Status().LinkOpen, 0u);
        const uint8_t byte = 0;
        EXPECT_EQ(I2CMasterTx(EEPROM, &byte, 1, 1), I2C_ERR_NOT_OPEN);
        const std::string log = LogText();
        EXPECT_NE(log.find("I2C Link: FAILURE - Host Adapter Not Responding."), std::string::npos);
        EXPECT_NE(log.rfind("----- END OF LOG -----."), std::string::npos);
        // The hang-up of the device is said once, however many ticks read it.
        const std::string gone = "Comm Link: FAILURE - Device Gone, Other Side Hung Up.";
        const size_t first = log.find(gone);
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(log.find(gone, first + 1), std::string::npos);
        return log;
    }

    // A new adapter, on a new device: the link opens again and works.
    void ExpectRecovery() {
        Start(std::make_unique<InProcessAdapter>());
        Open();
        const Bytes page = {0x20, 1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(I2CMasterTx(EEPROM, page.data(), 9, 1), 0u);
        ASSERT_TRUE(TestTickUntil([] { return !Events.empty(); }, 5000));
        EXPECT_EQ(Events[0].code, I2C_MASTER_TX_COMPLETE);
        EXPECT_EQ(I2CClose(), 0u);
    }
};

// Each case: the adapter, whether the link is open first, what runs up to
// the moment the adapter vanishes, how long the protocol promises until the
// failure is reported, and a log line that tells what happened.
struct VanishCase {
    const char *name;
    bool child;
    bool openFirst;
    std::function<void(TestAdapter &)> upToTheMoment;
    uint64_t promiseMs;
    const char *logLine;
};

TEST_F(VanishingAdapter, NotRespondingWithinThePromisedTimeThenANewOpenWorks) {
    const Bytes message(40, 0x3C);  // three chunks: 16, 16 and 8 bytes
    const uint8_t byte = 0;
    const std::vector<VanishCase> cases = {
        {"before the handshake", false, false, [](TestAdapter &) { StartOpen(); }, OPEN_GIVES_UP_MS,
         "Data Link: FAILURE - Timeout, Device NOT Responding."},
        {"while the link-open message waits for its answer", false, false,
         [](TestAdapter &) {
             StartOpen();
             // The tick that completes the handshake also sends CMD_OPEN.
             ASSERT_TRUE(TestTickUntil([] { return DLStateForTest().Connected; }, 2000));
             ASSERT_EQ(+Status().LinkOpen, 0u);
         },
         SEND_GIVES_UP_MS, "Data Link: FAILURE - Device Not Responding."},
        {"in the middle of a long transmit", false, true,
         [&](TestAdapter &) {
             ASSERT_EQ(I2CMasterTx(EEPROM, message.data(), 40, 1), 0u);
             // The first request has come in and the second chunk went out.
             ASSERT_TRUE(TestTickUntil([] { return Status().MasterTxCount == 16; }, 2000));
         },
         SEND_GIVES_UP_MS, "Comm Link: FAILURE - WriteFile Error = 5."},
        {"vantik-sim killed while idle, then a transmit", true, true,
         [&](TestAdapter &a) {
             a.Vanish();
             ASSERT_EQ(I2CMasterTx(EEPROM, &byte, 1, 1), 0u);
         },
         SEND_GIVES_UP_MS, "Comm Link: FAILURE - WriteFile Error = 5."},
    };
    for (const VanishCase &c : cases) {
        SCOPED_TRACE(c.name);
        Events.clear();
        if (c.child)
            Start(std::make_unique<ChildAdapter>());
        else
            Start(std::make_unique<InProcessAdapter>());
        if (c.openFirst)
            Open();
        c.upToTheMoment(*adapter);
        const uint64_t vanishedAt = CLKNowMs();
        adapter->Vanish();
        const std::string log = ExpectNotResponding(vanishedAt, c.promiseMs);
        EXPECT_NE(log.find(c.logLine), std::string::npos) << c.logLine;
        ExpectRecovery();
    }
}

// A receive has no frame of the library's awaiting an answer once the
// adapter has acknowledged its command, so the data link sees nothing amiss:
// the I2C link's bound on the answer ends it, the bus timeout plus 9 s after
// the last data that came in. Nothing is reported as done, and a new open
// works.
TEST_F(VanishingAdapter, DuringAReceiveTheBoundOnTheAnswerEndsIt) {
    Start(std::make_unique<InProcessAdapter>());
    Open();
    ASSERT_EQ(I2CMasterRx(EEPROM, 200, 1), 0u);  // twelve messages
    ASSERT_TRUE(TestTickUntil([] { return Status().MasterRxCount > 0; }, 2000));
    const uint64_t lastData = CLKNowMs();
    adapter->Vanish();
    const std::string log = ExpectNotResponding(lastData, ANSWER_BOUND_MS);
    EXPECT_NE(log.find("I2C Link: FAILURE - No Answer from Host Adapter in Time."), std::string::npos);
    const I2CLinkParams st = Status();
    EXPECT_EQ(+st.MasterRxMsgPresent, 0u);
    EXPECT_LT(+st.MasterRxCount, 200u);
    ExpectRecovery();
}

}  // namespace
