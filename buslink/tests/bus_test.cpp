// The blocking layer over the real I2C link and the recording data link,
// under the manual clock: a scripted adapter answers each command from
// inside the layer's waits, so that outcome matching, timeouts, refusals and
// the thread rule can be checked exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus_internal.h"
#include "clock.h"
#include "fake_datalink.h"
#include "i2clink.h"
#include "platform.h"
#include <buslink/bus.h>

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t DEV = 0xA0;  // the device the tests talk to
constexpr uint64_t ANSWER_MS = 20;

// The adapter's side: answers every accepted frame after ANSWER_MS, from
// inside the idle hook of the layer's waits.
struct Adapter {
    uint16_t firmware = 200;
    // The adapter messages that answer a frame; the default plays a device
    // whose memory reads as 0x10, 0x11, ...
    std::function<std::vector<Bytes>(const Bytes &)> answer;
    std::function<void()> everyIdle;  // more scripting, run on every idle
    uint64_t delayMs = ANSWER_MS;     // how long the adapter takes to answer a command
    std::deque<std::pair<uint64_t, Bytes>> due;
    size_t framesSeen = 0;
    int opensSeen = 0;
    uint8_t nextCount = 3;  // count byte of a count-prefixed read
};

Adapter A;

std::vector<Bytes> RxData(uint32_t length, uint8_t first = 0x10) {
    Bytes data;
    if (length == 0) {
        data.push_back(A.nextCount);
        for (uint8_t i = 0; i < A.nextCount; ++i)
            data.push_back(static_cast<uint8_t>(first + i));
    } else {
        for (uint32_t i = 0; i < length; ++i)
            data.push_back(static_cast<uint8_t>(first + i));
    }
    std::vector<Bytes> messages;
    for (size_t at = 0; at < data.size(); at += 17) {
        Bytes m{HA_MASTER_RX_DATA};
        m.insert(m.end(), data.begin() + at, data.begin() + std::min(data.size(), at + 17));
        messages.push_back(m);
    }
    return messages;
}

std::vector<Bytes> WellBehaved(const Bytes &f) {
    const auto length = [&f](size_t at) { return static_cast<uint32_t>(f[at] << 8 | f[at + 1]); };
    switch (f[0]) {
    case CMD_OPEN:
        return {{HA_OPEN_RSP, static_cast<uint8_t>(A.firmware >> 8), static_cast<uint8_t>(A.firmware)}};
    case CMD_MASTER_TX:
    case CMD_MASTER_TX_NOSTOP:
    case CMD_MASTER_TX_MORE:
        return {{HA_MASTER_TX_DONE, static_cast<uint8_t>(f.size() - 2)}};
    case CMD_MASTER_RX:
    case CMD_MASTER_RX_EXT:
    case CMD_MASTER_TXRX_STOP:
    case CMD_MASTER_TXRX_NOSTOP:
        return RxData(length(2));
    case CMD_CHANGE_SLAVE_ADDR:
        return {{HA_SLAVE_ADDR_DONE}};
    case CMD_CHANGE_GC_ENABLE:
        return {{HA_GC_ENABLE_DONE}};
    default:
        return {};  // CMD_SLAVE_TX, CMD_CLOSE
    }
}

void AdapterIdle() {
    CLKAdvanceMs(1);
    const uint64_t now = CLKNowMs();
    if (fakedl::Count("open") > A.opensSeen) {
        A.opensSeen = fakedl::Count("open");
        fakedl::Raise(DL_EV_CONNECTED);
    }
    const std::vector<Bytes> frames = fakedl::Accepted();
    for (; A.framesSeen < frames.size(); ++A.framesSeen) {
        fakedl::Raise(DL_EV_TX_COMPLETE);  // the adapter acknowledges the frame before it answers
        for (const Bytes &m : A.answer(frames[A.framesSeen]))
            A.due.emplace_back(now + A.delayMs, m);
    }
    while (!A.due.empty() && A.due.front().first <= now) {
        const Bytes m = A.due.front().second;
        A.due.pop_front();
        fakedl::Deliver(m);
    }
    if (A.everyIdle)
        A.everyIdle();
}

// Frames the host sent, of one type.
std::vector<Bytes> Sent(uint8_t type) {
    std::vector<Bytes> out;
    for (const Bytes &f : fakedl::Accepted())
        if (!f.empty() && f[0] == type)
            out.push_back(f);
    return out;
}

class Bus : public ::testing::Test {
protected:
    BusHandle *h = nullptr;

    void SetUp() override {
        fakedl::Reset();
        A = Adapter{};
        A.answer = WellBehaved;
        CLKUseManual(true);
        BusSetIdleHookForTest(AdapterIdle);
    }

    void TearDown() override {
        if (h != nullptr) {
            EXPECT_EQ(BusClose(h), BUS_OK);
        }
        BusSetIdleHookForTest({});
        CLKUseManual(false);
    }

    void Open(BusOptions *o = nullptr) { ASSERT_EQ(BusOpen(1, o, &h), BUS_OK); }
};

TEST_F(Bus, OpenWaitsForTheHandshake) {
    A.firmware = 205;
    BusOptions o;
    BusOptionsInit(&o);
    o.OwnAddress = 0x42 << 1;
    o.BusTimeoutMs = 500;
    Open(&o);
    uint32_t fw = 0;
    EXPECT_EQ(BusFirmwareVersion(h, &fw), BUS_OK);
    EXPECT_EQ(fw, 205u);
    const Bytes open = Sent(CMD_OPEN).at(0);
    EXPECT_EQ(open[1], 0x84);                // own address
    EXPECT_EQ(open[2] << 8 | open[3], 500);  // bus timeout
    EXPECT_EQ(open[4], 2);                   // bit rate
    EXPECT_EQ(fakedl::OpenParams().ComPortNo, 1);
}

TEST_F(Bus, ReceiveModeReachesTheDataLink) {
    for (uint32_t mode : {I2C_RX_WIRE, I2C_RX_TICK}) {
        BusOptions o;
        BusOptionsInit(&o);
        EXPECT_EQ(o.ReceiveMode, I2C_RX_TICK);
        o.ReceiveMode = mode;
        Open(&o);
        EXPECT_EQ(fakedl::OpenParams().RxMode, mode);
        EXPECT_EQ(BusClose(h), BUS_OK);
        h = nullptr;
    }
}

TEST_F(Bus, OpenRefusalsAndFailures) {
    BusOptions o;
    BusOptionsInit(&o);
    o.ReceiveMode = I2C_RX_WIRE + 1;
    EXPECT_EQ(BusOpen(1, &o, &h), BUS_ERR_OPTION);
    BusOptionsInit(&o);
    o.BusTimeoutMs = 70000;  // the adapter would get its low 16 bits
    EXPECT_EQ(BusOpen(1, &o, &h), BUS_ERR_OPTION);
    BusOptionsInit(&o);
    o.OwnAddress = 0x1FE;
    EXPECT_EQ(BusOpen(1, &o, &h), I2C_ERR_SLAVE_ADDR);
    BusOptionsInit(&o);
    o.BitRate = 3;
    EXPECT_EQ(BusOpen(1, &o, &h), I2C_ERR_BIT_RATE);
    EXPECT_EQ(BusOpen(0, nullptr, &h), I2C_ERR_PORT);
    EXPECT_EQ(BusOpen(10, nullptr, &h), I2C_ERR_PORT);
    EXPECT_EQ(BusOpen(1, nullptr, nullptr), I2C_ERR_NULL_POINTER);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(fakedl::Count("open"), 0);

    // The adapter stays silent: the library's verdict is the result.
    A.answer = [](const Bytes &) { return std::vector<Bytes>{}; };
    const uint64_t t0 = CLKNowMs();
    A.everyIdle = [t0] {
        if (CLKNowMs() == t0 + 3000)
            fakedl::Raise(DL_EV_NOT_RESPONDING);
    };
    EXPECT_EQ(BusOpen(1, nullptr, &h), I2C_NOT_RESPONDING);
    EXPECT_EQ(h, nullptr);
}

TEST_F(Bus, OpenTimeoutStopsTheOpen) {
    A.answer = [](const Bytes &) { return std::vector<Bytes>{}; };  // CMD_OPEN taken, never answered
    BusOptions o;
    BusOptionsInit(&o);
    o.OpenTimeoutMs = 2000;
    const uint64_t start = CLKNowMs();
    EXPECT_EQ(BusOpen(1, &o, &h), BUS_ERR_TIMEOUT);
    EXPECT_EQ(CLKNowMs() - start, 2000u);
    EXPECT_EQ(fakedl::Count("close"), 1);  // the outstanding open is stopped
    A.answer = WellBehaved;
    Open();  // and a new one works
}

TEST_F(Bus, CallsReturnTheirOwnOutcome) {
    Open();
    const Bytes page = {0x00, 1, 2, 3};
    EXPECT_EQ(BusWrite(h, DEV, page.data(), 4, BUS_TIMEOUT_DEFAULT), BUS_OK);
    EXPECT_THAT(Sent(CMD_MASTER_TX).back(), ElementsAre(CMD_MASTER_TX, DEV | 1, 0x00, 1, 2, 3));
    Bytes got(20);
    EXPECT_EQ(BusRead(h, DEV, got.data(), 20, BUS_TIMEOUT_DEFAULT), BUS_OK);
    EXPECT_EQ(got[0], 0x10);
    EXPECT_EQ(got[19], 0x10 + 19);
    const uint8_t reg = 0x05;
    EXPECT_EQ(BusWriteRead(h, DEV, &reg, 1, got.data(), 2, BUS_TIMEOUT_DEFAULT), BUS_OK);
    EXPECT_THAT(Sent(CMD_MASTER_TXRX_STOP).back(), ElementsAre(CMD_MASTER_TXRX_STOP, DEV | 1, 0, 2, 0x05));
    EXPECT_EQ(BusWrite(h, DEV, nullptr, 0, BUS_TIMEOUT_DEFAULT), BUS_OK);  // address-only write
    EXPECT_THAT(Sent(CMD_MASTER_TX).back(), ElementsAre(CMD_MASTER_TX, DEV | 1));

    // Every other adapter answer is the call's result, as the library's code.
    const struct {
        uint8_t answer;
        uint32_t code;
    } failures[] = {{HA_SLAVE_NACK, I2C_SLAVE_NACK},
                    {HA_BUS_ERROR, I2C_BUS_ERROR},
                    {HA_ARB_LOSS, I2C_ARB_LOSS},
                    {HA_BUS_TIMEOUT, I2C_BUS_TIMEOUT},
                    {HA_BUSY, I2C_ADAPTER_BUSY}};
    for (const auto &f : failures) {
        A.answer = [&f](const Bytes &) { return std::vector<Bytes>{{f.answer}}; };
        EXPECT_EQ(BusWrite(h, DEV, page.data(), 4, BUS_TIMEOUT_DEFAULT), f.code) << BusCodeName(f.code);
        EXPECT_EQ(BusRead(h, DEV, got.data(), 1, BUS_TIMEOUT_DEFAULT), f.code) << BusCodeName(f.code);
    }
    // Refusals of the library come back at once.
    EXPECT_EQ(BusRead(h, DEV | 1, got.data(), 1, BUS_TIMEOUT_DEFAULT), I2C_ERR_SLAVE_ADDR);
    EXPECT_EQ(BusRead(h, 0x00, got.data(), 1, BUS_TIMEOUT_DEFAULT), I2C_ERR_SLAVE_ADDR);
    EXPECT_EQ(BusRead(h, DEV, got.data(), 0, BUS_TIMEOUT_DEFAULT), I2C_ERR_LENGTH);
}

// Queues an adapter message as if it came from another master's doing.
void Arrives(const Bytes &m, uint64_t inMs = 5) { A.due.emplace_back(CLKNowMs() + inMs, m); }

TEST_F(Bus, SlaveEventsDoNotEndAMasterWait) {
    Open();
    // A message from another master arrives before the write's outcome.
    A.answer = [](const Bytes &f) {
        std::vector<Bytes> m{{HA_SLAVE_RX_LAST, 0x07, 0xAA, 0xBB, 0xCC}};
        for (const Bytes &w : WellBehaved(f))
            m.push_back(w);
        return m;
    };
    const uint8_t b = 1;
    EXPECT_EQ(BusWrite(h, DEV, &b, 1, BUS_TIMEOUT_DEFAULT), BUS_OK);
    A.answer = WellBehaved;

    Bytes data(2);
    BusSlaveEvent e;
    // Too little room: the message stays, and the length says how much is needed.
    EXPECT_EQ(BusSlaveWait(h, data.data(), 2, &e, 0), I2C_ERR_LENGTH);
    EXPECT_EQ(e.Length, 3u);
    data.resize(8);
    ASSERT_EQ(BusSlaveWait(h, data.data(), 8, &e, 0), BUS_OK);
    EXPECT_EQ(e.Event, I2C_SLAVE_RX_MSG);
    EXPECT_EQ(e.Length, 3u);
    EXPECT_EQ(e.Info, 0x07u);
    EXPECT_THAT(Bytes(data.begin(), data.begin() + 3), ElementsAre(0xAA, 0xBB, 0xCC));

    // Another master reads: asked for, answered at once.
    Arrives({HA_SLAVE_TX_START});
    ASSERT_EQ(BusSlaveWait(h, nullptr, 0, &e, 100), BUS_OK);
    EXPECT_EQ(e.Event, I2C_SLAVE_TX_REQUEST);
    const Bytes reply = {0x55, 0x66};
    EXPECT_EQ(BusSlaveReply(h, reply.data(), 2), BUS_OK);
    EXPECT_THAT(Sent(CMD_SLAVE_TX).back(), ElementsAre(CMD_SLAVE_TX, 0x55, 0x66));
    const uint64_t start = CLKNowMs();
    EXPECT_EQ(BusSlaveWait(h, data.data(), 8, &e, 300), BUS_ERR_TIMEOUT);
    EXPECT_EQ(CLKNowMs() - start, 300u);
}

// A code notified while a call waits that its operation cannot have (a
// repeated open response's I2C_OPEN_COMPLETE, another operation's
// completion) is no outcome of it: the wait goes on to the call's own.
TEST_F(Bus, ACodeThatCannotBeTheOperationsOwnDoesNotEndItsWait) {
    Open();
    const I2CCallBackProc notify = I2CStateForTest().Record.CallBack;
    const struct {
        const char *call;
        std::vector<uint32_t> foreign;
    } cases[] = {
        {"write", {I2C_OPEN_COMPLETE, I2C_MASTER_RX_COMPLETE, I2C_SLAVE_ADDR_CHANGED, I2C_SLAVE_GC_CHANGED}},
        {"read", {I2C_OPEN_COMPLETE, I2C_MASTER_TX_COMPLETE, I2C_ERR_NOT_ACCEPTED, I2C_SLAVE_GC_CHANGED}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        bool injected = false;
        A.everyIdle = [&] {
            if (!std::exchange(injected, true))
                for (uint32_t code : c.foreign)
                    notify(code);
        };
        const uint8_t b = 1;
        Bytes got(3);
        const uint32_t rc = std::string(c.call) == "write" ? BusWrite(h, DEV, &b, 1, BUS_TIMEOUT_DEFAULT)
                                                           : BusRead(h, DEV, got.data(), 3, BUS_TIMEOUT_DEFAULT);
        EXPECT_TRUE(injected);
        EXPECT_EQ(rc, BUS_OK) << BusCodeName(rc);
    }
    A.everyIdle = nullptr;
}

TEST_F(Bus, ARefusedSlaveChunkIsASlaveEvent) {
    Open();
    const Bytes reply = {1, 2, 3};
    EXPECT_EQ(BusSlaveReply(h, reply.data(), 3), BUS_OK);  // loaded, sent when a reader asks
    EXPECT_TRUE(Sent(CMD_SLAVE_TX).empty());
    // The reader asks; the data link refuses the chunk the library sends itself.
    Arrives({HA_SLAVE_TX_START});
    fakedl::FailNextTxData(DL_ERR_IN_PROGRESS);
    BusSlaveEvent e;
    EXPECT_EQ(BusSlaveWait(h, nullptr, 0, &e, 100), I2C_ERR_NOT_ACCEPTED);
    // The master side is not disturbed by it.
    Bytes got(4);
    EXPECT_EQ(BusRead(h, DEV, got.data(), 4, BUS_TIMEOUT_DEFAULT), BUS_OK);
    EXPECT_EQ(got[0], 0x10);
}

TEST_F(Bus, ARefusedCommandIsSentAgainUntilTheTimeout) {
    Open();
    fakedl::Forget();
    A.framesSeen = 0;
    fakedl::FailNextTxData(DL_ERR_IN_PROGRESS);
    const uint8_t b = 9;
    EXPECT_EQ(BusWrite(h, DEV, &b, 1, BUS_TIMEOUT_DEFAULT), BUS_OK);
    ASSERT_EQ(fakedl::TxCalls().size(), 2u);
    EXPECT_NE(fakedl::TxCalls()[0].result, 0u);
    EXPECT_EQ(fakedl::TxCalls()[0].bytes, fakedl::TxCalls()[1].bytes);

    // The data link keeps refusing: the library's code, when the time is up.
    A.everyIdle = [] { fakedl::FailNextTxData(DL_ERR_IN_PROGRESS); };
    fakedl::FailNextTxData(DL_ERR_IN_PROGRESS);
    const uint64_t start = CLKNowMs();
    EXPECT_EQ(BusWrite(h, DEV, &b, 1, 500), I2C_ERR_NOT_ACCEPTED);
    EXPECT_GE(CLKNowMs() - start, 500u);
    EXPECT_LT(CLKNowMs() - start, 600u);
    A.everyIdle = nullptr;
}

TEST_F(Bus, ALateOutcomeIsNotTakenForTheNextCall) {
    Open();
    A.delayMs = 200;  // the write's answer comes after its timeout
    const uint8_t b = 1;
    const uint64_t start = CLKNowMs();
    EXPECT_EQ(BusWrite(h, DEV, &b, 1, 10), BUS_ERR_TIMEOUT);
    EXPECT_EQ(CLKNowMs() - start, 10u);
    A.delayMs = ANSWER_MS;
    // The next call waits for that outcome first, drops it, then runs its own.
    Bytes got(3);
    EXPECT_EQ(BusRead(h, DEV, got.data(), 3, BUS_TIMEOUT_DEFAULT), BUS_OK);
    EXPECT_THAT(got, ElementsAre(0x10, 0x11, 0x12));
    EXPECT_GE(CLKNowMs() - start, 200u);
    ASSERT_EQ(Sent(CMD_MASTER_RX).size(), 1u);
}

TEST_F(Bus, TransferRunsThePlan) {
    Open();
    Bytes reg = {0x00, 0x10};
    Bytes first(4), second(2);
    BusMessage m[3] = {
        {reg.data(), 2, 0, DEV}, {first.data(), 4, BUS_MSG_READ, DEV}, {second.data(), 2, BUS_MSG_READ, DEV}};
    uint32_t failed = 99;
    EXPECT_EQ(BusTransfer(h, m, 3, BUS_TIMEOUT_DEFAULT, &failed), BUS_OK);
    EXPECT_EQ(failed, 99u);
    EXPECT_THAT(Sent(CMD_MASTER_TXRX_NOSTOP).back(), ElementsAre(CMD_MASTER_TXRX_NOSTOP, DEV, 0, 4, 0x00, 0x10));
    EXPECT_THAT(Sent(CMD_MASTER_RX).back(), ElementsAre(CMD_MASTER_RX, DEV, 0, 2, 1));

    // A count-prefixed read: Length becomes what arrived, the count included.
    Bytes block(33);
    BusMessage counted[2] = {{reg.data(), 1, 0, DEV}, {block.data(), 33, BUS_MSG_READ | BUS_MSG_RECV_LEN, DEV}};
    A.nextCount = 3;
    EXPECT_EQ(BusTransfer(h, counted, 2, BUS_TIMEOUT_DEFAULT, nullptr), BUS_OK);
    EXPECT_THAT(Sent(CMD_MASTER_TXRX_STOP).back(), ElementsAre(CMD_MASTER_TXRX_STOP, DEV | 1, 0, 0, 0x00));
    EXPECT_EQ(counted[1].Length, 4u);
    EXPECT_THAT(Bytes(block.begin(), block.begin() + 4), ElementsAre(3, 0x10, 0x11, 0x12));
    A.nextCount = 40;
    counted[1].Length = 33;
    EXPECT_EQ(BusTransfer(h, counted, 2, BUS_TIMEOUT_DEFAULT, &failed), I2C_ERR_LENGTH);
    EXPECT_EQ(counted[1].Length, 41u);

    // A failing message is named by its index.
    A.answer = [](const Bytes &f) {
        return f[0] == CMD_MASTER_RX ? std::vector<Bytes>{{HA_SLAVE_NACK}} : WellBehaved(f);
    };
    EXPECT_EQ(BusTransfer(h, m, 3, BUS_TIMEOUT_DEFAULT, &failed), I2C_SLAVE_NACK);
    EXPECT_EQ(failed, 2u);
    m[1].Address = 0x00;
    EXPECT_EQ(BusTransfer(h, m, 3, BUS_TIMEOUT_DEFAULT, &failed), I2C_ERR_SLAVE_ADDR);
    EXPECT_EQ(failed, 1u);
}

TEST_F(Bus, OldFirmwareSplitsTheRegisterRead) {
    A.firmware = 150;
    Open();
    const uint8_t reg = 0x07;
    Bytes got(2);
    EXPECT_EQ(BusWriteRead(h, DEV, &reg, 1, got.data(), 2, BUS_TIMEOUT_DEFAULT), BUS_OK);
    EXPECT_THAT(Sent(CMD_MASTER_TX).back(), ElementsAre(CMD_MASTER_TX, DEV, 0x07));  // no stop
    EXPECT_THAT(Sent(CMD_MASTER_RX).back(), ElementsAre(CMD_MASTER_RX, DEV, 0, 2, 1));
}

TEST_F(Bus, SlaveSettingsWaitForTheAdapter) {
    Open();
    EXPECT_EQ(BusSetOwnAddress(h, 0x84, BUS_TIMEOUT_DEFAULT), BUS_OK);
    EXPECT_THAT(Sent(CMD_CHANGE_SLAVE_ADDR).back(), ElementsAre(CMD_CHANGE_SLAVE_ADDR, 0x84));
    EXPECT_EQ(BusSetGeneralCall(h, 5, BUS_TIMEOUT_DEFAULT), BUS_OK);
    EXPECT_THAT(Sent(CMD_CHANGE_GC_ENABLE).back(), ElementsAre(CMD_CHANGE_GC_ENABLE, 1));
    EXPECT_EQ(BusSetOwnAddress(h, 0x85, BUS_TIMEOUT_DEFAULT), I2C_ERR_SLAVE_ADDR);
}

TEST_F(Bus, TheAdapterGoingAwayEndsEveryWait) {
    Open();
    A.answer = [](const Bytes &) { return std::vector<Bytes>{}; };
    const uint64_t t0 = CLKNowMs();
    A.everyIdle = [t0] {
        if (CLKNowMs() == t0 + 1000)
            fakedl::Raise(DL_EV_TX_NOT_ACKED);
    };
    const uint8_t b = 1;
    EXPECT_EQ(BusWrite(h, DEV, &b, 1, BUS_TIMEOUT_DEFAULT), I2C_NOT_RESPONDING);
    EXPECT_EQ(BusWrite(h, DEV, &b, 1, BUS_TIMEOUT_DEFAULT), I2C_ERR_NOT_OPEN);
    BusSlaveEvent e;
    EXPECT_EQ(BusSlaveWait(h, nullptr, 0, &e, 0), I2C_NOT_RESPONDING);
}

TEST_F(Bus, HandleThreadAndNestingRules) {
    uint8_t b = 0;
    EXPECT_EQ(BusWrite(nullptr, DEV, &b, 1, 0), BUS_ERR_HANDLE);
    Open();
    BusHandle *other = nullptr;
    EXPECT_EQ(BusOpen(1, nullptr, &other), I2C_ERR_ALREADY_OPEN);
    std::vector<uint32_t> fromThread;
    std::thread([&] {
        fromThread.push_back(BusWrite(h, DEV, &b, 1, 0));
        fromThread.push_back(BusClose(h));
        fromThread.push_back(BusOpen(1, nullptr, &other));
    }).join();
    EXPECT_THAT(fromThread, ElementsAre(BUS_ERR_WRONG_THREAD, BUS_ERR_WRONG_THREAD, I2C_ERR_ALREADY_OPEN));

    // A window procedure run by a wait cannot start a bus call of its own.
    static uint32_t nested;
    static BusHandle *nestedHandle;
    nestedHandle = h;
    MSGWnd wnd = MSGCreateWindow(
        [](MSGWnd, uint32_t, uintptr_t, intptr_t, void *) {
            uint8_t x = 0;
            nested = BusRead(nestedHandle, DEV, &x, 1, 0);
        },
        nullptr);
    ASSERT_TRUE(MSGPostMessage(wnd, 1024, 0, 0));
    EXPECT_EQ(BusWrite(h, DEV, &b, 1, BUS_TIMEOUT_DEFAULT), BUS_OK);
    EXPECT_EQ(nested, BUS_ERR_NESTED);
    MSGDestroyWindow(wnd);

    BusHandle *old = h;
    EXPECT_EQ(BusClose(h), BUS_OK);
    h = nullptr;
    EXPECT_EQ(BusClose(old), BUS_ERR_HANDLE);
}

TEST_F(Bus, AThreadThatEndsClosesItsBus) {
    std::thread([] {
        BusHandle *mine = nullptr;
        ASSERT_EQ(BusOpen(1, nullptr, &mine), BUS_OK);
    }).join();
    EXPECT_EQ(fakedl::Count("close"), 1);
    Open();
}

// Device names as each platform writes them: a full one, the same without
// its folder, and another.
struct DeviceNames {
    const char *full, *shortName, *other;
};
#if defined(_WIN32)
constexpr DeviceNames DEVICE{"\\\\.\\COM12", "COM12", "\\\\.\\COM15"};
#else
constexpr DeviceNames DEVICE{"/dev/ttyUSB3", "ttyUSB3", "/dev/pts/7"};
#endif

TEST_F(Bus, DevicesGetAFreeComNumber) {
    const char *names[] = {"BUSLINK_COM1", "BUSLINK_COM2", "BUSLINK_COM3", "BUSLINK_COM4", "BUSLINK_COM5",
                           "BUSLINK_COM6", "BUSLINK_COM7", "BUSLINK_COM8", "BUSLINK_COM9"};
    for (const char *n : names)
        UnsetEnv(n);
    SetEnv("BUSLINK_COM1", DEVICE.full);
    uint32_t com = 0;
    EXPECT_EQ(BusPortNumber(DEVICE.full, &com), BUS_OK);
    EXPECT_EQ(com, 1u);
    EXPECT_EQ(BusPortNumber(DEVICE.shortName, &com), BUS_OK);  // in the device folder
    EXPECT_EQ(com, 1u);
    EXPECT_EQ(BusPortNumber(DEVICE.other, &com), BUS_OK);
    EXPECT_EQ(com, 2u);
    EXPECT_EQ(BusPortNumber("", &com), I2C_ERR_PORT);
    EXPECT_EQ(BusPortNumber(nullptr, &com), I2C_ERR_NULL_POINTER);

    // The open sets the variable, and the close takes it away again.
    ASSERT_EQ(BusOpenDevice(DEVICE.other, nullptr, &h), BUS_OK);
    EXPECT_EQ(fakedl::OpenParams().ComPortNo, 2);
    EXPECT_STREQ(std::getenv("BUSLINK_COM2"), DEVICE.other);
    EXPECT_EQ(BusClose(h), BUS_OK);
    h = nullptr;
    EXPECT_EQ(std::getenv("BUSLINK_COM2"), nullptr);

    for (const char *n : names)
        SetEnv(n, "nothing");
    EXPECT_EQ(BusOpenDevice(DEVICE.other, nullptr, &h), BUS_ERR_NO_FREE_PORT);
    for (const char *n : names)
        UnsetEnv(n);
}

#if defined(_WIN32)
TEST_F(Bus, WindowsPortsOneToNineAreTheirOwnNumbers) {
    uint32_t com = 0;
    EXPECT_EQ(BusPortNumber("COM3", &com), BUS_OK);
    EXPECT_EQ(com, 3u);
    EXPECT_EQ(BusPortNumber("\\\\.\\com7", &com), BUS_OK);
    EXPECT_EQ(com, 7u);
    ASSERT_EQ(BusOpenDevice("COM3", nullptr, &h), BUS_OK);
    EXPECT_EQ(fakedl::OpenParams().ComPortNo, 3);
    EXPECT_EQ(std::getenv("BUSLINK_COM3"), nullptr) << "no variable for a port's own name";
}
#endif

// ---------------------------------------------------------------- plan and codes

std::string Show(const BusStep &s) {
    const char *kind = s.Kind == BUS_STEP_WRITE ? "W" : s.Kind == BUS_STEP_READ ? "R" : "WR";
    char text[96];
    std::snprintf(text, sizeof text, "%s %02x m%u @%u tx%u rx%u%s%s", kind, s.Address, s.Message, s.Offset, s.TxLength,
                  s.RxLength, s.Nack ? " nack" : "", s.Stop ? " stop" : "");
    return text;
}

TEST(BusPlan, CountedReadsFlagsAndRoom) {
    uint8_t d[8] = {};
    const BusLimits fw2{4, 4, 200}, fw1{4, 4, 100};
    struct Case {
        std::vector<BusMessage> messages;
        BusLimits limits;
        uint32_t code;
        std::vector<std::string> steps;  // or the failed message index as "fN"
    };
    const Case cases[] = {
        {{{d, 8, BUS_MSG_READ | BUS_MSG_RECV_LEN, 0xA0}}, fw2, BUS_OK, {"R a0 m0 @0 tx0 rx0 nack stop"}},
        {{{d, 1, 0, 0xA0}, {d, 8, BUS_MSG_READ | BUS_MSG_RECV_LEN, 0xA0}}, fw2, BUS_OK, {"WR a0 m1 @0 tx1 rx0 stop"}},
        {{{d, 1, 0, 0xA0}, {d, 8, BUS_MSG_READ | BUS_MSG_RECV_LEN, 0xA0}},
         fw1,
         BUS_OK,
         {"W a0 m0 @0 tx1 rx0", "R a0 m1 @0 tx0 rx0 nack stop"}},
        {{{d, 6, 0, 0xA0}}, fw2, BUS_OK, {"W a0 m0 @0 tx4 rx0", "W ff m0 @4 tx2 rx0 stop"}},
        {{{d, 1, BUS_MSG_RECV_LEN, 0xA0}}, fw2, BUS_ERR_OPTION, {"f0"}},
        {{{d, 1, 0, 0xA0}, {d, 1, 0x0010, 0xA0}}, fw2, BUS_ERR_OPTION, {"f1"}},  // ten-bit addresses
        {{{d, 1, 0, 0xA0}, {nullptr, 2, 0, 0xA0}}, fw2, I2C_ERR_NULL_POINTER, {"f1"}},
        {{{d, 1, 0, 0xA1}}, fw2, I2C_ERR_SLAVE_ADDR, {"f0"}},
        {{{d, 1, 0, 0xFF}}, fw2, I2C_ERR_SLAVE_ADDR, {"f0"}},
        {{{d, 1, BUS_MSG_READ, 0xA0}, {d, 1, 0, 0xA0}}, fw1, I2C_ERR_FIRMWARE, {"f0"}},
    };
    for (const Case &c : cases) {
        std::vector<BusStep> steps(8);
        uint32_t count = 0, failed = 77;
        const uint32_t rc = BusPlanTransfer(c.messages.data(), static_cast<uint32_t>(c.messages.size()), &c.limits,
                                            steps.data(), 8, &count, &failed);
        EXPECT_EQ(rc, c.code);
        std::vector<std::string> got;
        if (rc == BUS_OK)
            for (uint32_t i = 0; i < count; ++i)
                got.push_back(Show(steps[i]));
        else
            got.push_back("f" + std::to_string(failed));
        EXPECT_EQ(got, c.steps);
    }
    // No message, and too little room: the count says how much is needed.
    const BusMessage big{d, 8, 0, 0xA0};
    uint32_t count = 0;
    BusStep one;
    EXPECT_EQ(BusPlanTransfer(&big, 0, &fw2, &one, 1, &count, nullptr), I2C_ERR_LENGTH);
    EXPECT_EQ(BusPlanTransfer(&big, 1, &fw2, &one, 1, &count, nullptr), I2C_ERR_LENGTH);
    EXPECT_EQ(count, 2u);
}

TEST(BusCodes, EveryCodeHasANameAndAText) {
    const uint32_t codes[] = {
        I2C_MASTER_IDLE,      I2C_MASTER_BUSY,         I2C_SLAVE_IDLE,         I2C_OPEN_COMPLETE,
        I2C_NOT_RESPONDING,   I2C_ADAPTER_BUSY,        I2C_BUS_ERROR,          I2C_SLAVE_NACK,
        I2C_ARB_LOSS,         I2C_BUS_TIMEOUT,         I2C_MASTER_TX_COMPLETE, I2C_MASTER_RX_COMPLETE,
        I2C_SLAVE_RX_MSG,     I2C_SLAVE_TX_REQUEST,    I2C_SLAVE_ADDR_CHANGED, I2C_SLAVE_GC_CHANGED,
        I2C_ERR_ALREADY_OPEN, I2C_ERR_IN_PROGRESS,     I2C_ERR_LOG_OPEN,       I2C_ERR_PORT,
        I2C_ERR_OPEN_PARAM,   I2C_ERR_MSG_NO,          I2C_ERR_SLAVE_ADDR,     I2C_ERR_BIT_RATE,
        I2C_ERR_NO_MEMORY,    I2C_ERR_NOT_OPEN,        I2C_ERR_OP_IN_PROGRESS, I2C_ERR_NOT_ACCEPTED,
        I2C_ERR_LENGTH,       I2C_ERR_SYSTEM,          I2C_ERR_NACK_STOP,      I2C_ERR_FIRMWARE,
        I2C_ERR_NULL_POINTER, I2C_ERR_NOT_IMPLEMENTED, BUS_ERR_TIMEOUT,        BUS_ERR_WRONG_THREAD,
        BUS_ERR_HANDLE,       BUS_ERR_OPTION,          BUS_ERR_NESTED,         BUS_ERR_NO_FREE_PORT};
    std::set<std::string> names;
    for (uint32_t c : codes) {
        ASSERT_NE(BusCodeName(c), nullptr) << std::hex << c;
        EXPECT_TRUE(names.insert(BusCodeName(c)).second) << BusCodeName(c);
        EXPECT_STRNE(BusCodeText(c), "Unknown Vantik Event Code") << BusCodeName(c);
    }
    EXPECT_STREQ(BusCodeText(I2C_SLAVE_NACK), "Slave Not Aknowledging");
    EXPECT_STREQ(BusCodeHint(I2C_SLAVE_NACK), "check the address and that the device is powered");
    EXPECT_STREQ(BusCodeText(0x400), "Unknown Vantik Event Code");
    EXPECT_EQ(BusCodeName(0x400), nullptr);
    EXPECT_STREQ(BusCodeHint(0x400), "");
}

}  // namespace
