// The blocking layer over the real I2C link and the recording data link,
// under the manual clock: a scripted adapter answers each command from
// inside the layer's waits, so that outcome matching, timeouts, refusals and
// the thread rule can be checked exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "bus_internal.h"
#include "clock.h"
#include "fake_datalink.h"
#include "i2clink.h"
#include "platform.h"
#include <buslink/bus.h>

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

namespace {

#if defined(_WIN32)
constexpr const char *DEVICE_PATH = "\\\\.\\COM15";
#else
constexpr const char *DEVICE_PATH = "/dev/pts/7";
#endif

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
        EXPECT_EQ(o.ReceiveMode, I2C_RX_WIRE);  // fast unless asked otherwise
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

    // The adapter reports fewer bytes written than were sent: a byte was
    // lost on the line unseen (a 0x00), and the write is no success.
    A.answer = [](const Bytes &f) {
        return f[0] == CMD_MASTER_TX ? std::vector<Bytes>{{HA_MASTER_TX_DONE, static_cast<uint8_t>(f.size() - 3)}}
                                     : WellBehaved(f);
    };
    const uint8_t pointer = 0x00;
    EXPECT_EQ(BusWrite(h, DEV, &pointer, 1, BUS_TIMEOUT_DEFAULT), I2C_ERR_NOT_ACCEPTED);
    A.answer = WellBehaved;
    EXPECT_EQ(BusWrite(h, DEV, &pointer, 1, BUS_TIMEOUT_DEFAULT), BUS_OK);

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

// Every thread's calls go to the one link; a second open of its port is
// another handle on it, and the link closes with the last handle.
TEST_F(Bus, HandlesShareTheLinkFromAnyThread) {
    uint8_t b = 0;
    EXPECT_EQ(BusWrite(nullptr, DEV, &b, 1, 0), BUS_ERR_HANDLE);
    Open();
    BusHandle *second = nullptr;
    std::vector<uint32_t> fromThread;
    std::thread([&] {
        fromThread.push_back(BusWrite(h, DEV, &b, 1, BUS_TIMEOUT_DEFAULT));
        fromThread.push_back(BusOpen(1, nullptr, &second));
        Bytes got(2);
        fromThread.push_back(BusRead(second, DEV, got.data(), 2, BUS_TIMEOUT_DEFAULT));
    }).join();
    EXPECT_THAT(fromThread, ElementsAre(BUS_OK, BUS_OK, BUS_OK));
    EXPECT_NE(second, h);
    EXPECT_EQ(Sent(CMD_OPEN).size(), 1u) << "one handshake for both handles";

    // One adapter per process, on the link's own options.
    BusHandle *other = nullptr;
    EXPECT_EQ(BusOpen(2, nullptr, &other), BUS_ERR_OTHER_PORT);
    EXPECT_EQ(BusOpenDevice("/dev/ttyUSB7", nullptr, &other), BUS_ERR_OTHER_PORT);
    BusOptions o;
    BusOptionsInit(&o);
    o.BitRate = 1;
    EXPECT_EQ(BusOpen(1, &o, &other), BUS_ERR_OPTIONS_DIFFER);
    EXPECT_EQ(other, nullptr);

    EXPECT_EQ(BusClose(second), BUS_OK);
    EXPECT_EQ(BusClose(second), BUS_ERR_HANDLE);
    EXPECT_EQ(fakedl::Count("close"), 0) << "the first handle still holds the link";
    EXPECT_EQ(BusWrite(h, DEV, &b, 1, BUS_TIMEOUT_DEFAULT), BUS_OK);
    BusHandle *last = h;
    h = nullptr;
    EXPECT_EQ(BusClose(last), BUS_OK);
    EXPECT_EQ(fakedl::Count("close"), 1);
    EXPECT_EQ(BusWrite(last, DEV, &b, 1, 0), BUS_ERR_HANDLE);

    // The service thread runs the library: a bus call from inside it cannot wait for itself.
    static uint32_t nested;
    nested = 0;
    Open();
    BusHandle *mine = h;
    A.everyIdle = [mine] {
        uint8_t x = 0;
        if (nested == 0)
            nested = BusRead(mine, DEV, &x, 1, 0);
    };
    EXPECT_EQ(BusWrite(h, DEV, &b, 1, BUS_TIMEOUT_DEFAULT), BUS_OK);
    EXPECT_EQ(nested, BUS_ERR_NESTED);
    A.everyIdle = nullptr;
}

// BusCancel ends the call that waits, the open included: the open is
// stopped, a cancelled write's late outcome is dropped by the next call.
TEST_F(Bus, CancelEndsTheWaitingCall) {
    A.answer = [](const Bytes &) { return std::vector<Bytes>{}; };  // the open is never answered
    const uint64_t t0 = CLKNowMs();
    A.everyIdle = [t0] {
        if (CLKNowMs() == t0 + 500)
            BusCancel();
    };
    EXPECT_EQ(BusOpen(1, nullptr, &h), BUS_ERR_CANCELLED);
    EXPECT_EQ(CLKNowMs() - t0, 500u);
    EXPECT_EQ(fakedl::Count("close"), 1);
    char detail[64];
    BusOpenDetail(detail, sizeof detail);
    EXPECT_STREQ(detail, "Error: Cancelled");

    A.answer = WellBehaved;
    A.everyIdle = nullptr;
    Open();  // a later call is not cancelled
    A.delayMs = 400;
    const uint64_t t1 = CLKNowMs();
    A.everyIdle = [t1] {
        if (CLKNowMs() == t1 + 100)
            BusCancel();
    };
    const uint8_t b = 1;
    EXPECT_EQ(BusWrite(h, DEV, &b, 1, BUS_TIMEOUT_DEFAULT), BUS_ERR_CANCELLED);
    A.everyIdle = nullptr;
    A.delayMs = ANSWER_MS;
    Bytes got(2);
    EXPECT_EQ(BusRead(h, DEV, got.data(), 2, BUS_TIMEOUT_DEFAULT), BUS_OK);
    EXPECT_EQ(got[0], 0x10);
}

// The one rule for port names, on every platform's terms.
TEST(BusPorts, NamesResolveByOneRule) {
    UnsetEnv("BUSLINK_COM2");
    SetEnv("BUSLINK_COM3", "/dev/ttyUSB0");
    const struct {
        const char *name;
        uint32_t rc;
        uint32_t comNo;
        const char *device;
    } cases[] = {
        {"COM3", BUS_OK, 3, "/dev/ttyUSB0"},  // the variable says what COM3 is
        {"com2", BUS_OK, 2, ""},              // unset: the platform's own COM2
        {"7", BUS_OK, 7, ""},
        {"COM0", I2C_ERR_PORT, 0, ""},
        {"0", I2C_ERR_PORT, 0, ""},
        {"", I2C_ERR_PORT, 0, ""},
        // A network server's port goes to the port layer as it is.
        {"tcp://ser2net.lab:3001", BUS_OK, 0, "tcp://ser2net.lab:3001"},
        {"rfc2217://[::1]:2217", BUS_OK, 0, "rfc2217://[::1]:2217"},
        {"unix:/run/buslink/ttyUSB0.sock", BUS_OK, 0, "unix:/run/buslink/ttyUSB0.sock"},  // a daemon's socket
        {"unix:d.sock", BUS_OK, 0, "unix:d.sock"},
        {"unix:", I2C_ERR_PORT, 0, ""},
#if defined(_WIN32)
        {"COM12", BUS_OK, 0, "\\\\.\\COM12"},
        {"12", BUS_OK, 0, "\\\\.\\COM12"},
        {"COM256", I2C_ERR_PORT, 0, ""},
        {"\\\\.\\CNCA0", BUS_OK, 0, "\\\\.\\CNCA0"},
        {"CNCA0", BUS_OK, 0, "\\\\.\\CNCA0"},
#else
        {"COM10", I2C_ERR_PORT, 0, ""},
        {"12", I2C_ERR_PORT, 0, ""},
        {"ttyUSB1", BUS_OK, 0, "/dev/ttyUSB1"},
        {"/dev/pts/4", BUS_OK, 0, "/dev/pts/4"},
        {"./COM1", BUS_OK, 0, "./COM1"},
        {"COM3x", BUS_OK, 0, "/dev/COM3x"},
#endif
    };
    for (const auto &c : cases) {
        BusPort port{};
        EXPECT_EQ(BusResolvePort(c.name, &port), c.rc) << c.name;
        if (c.rc != BUS_OK)
            continue;
        EXPECT_EQ(port.ComNo, c.comNo) << c.name;
        EXPECT_STREQ(port.Device, c.device) << c.name;
    }
    BusPort port{};
    EXPECT_EQ(BusResolvePort(std::string(BUS_PORT_PATH_MAX, 'x').c_str(), &port), I2C_ERR_PORT);
    EXPECT_EQ(BusResolvePort(nullptr, &port), I2C_ERR_NULL_POINTER);
    UnsetEnv("BUSLINK_COM3");
}

// Opens that cannot reach a daemon say so, and an open that asks for none
// never looks for one.
TEST(BusDaemon, OpensThatFindNoDaemonSayWhereTheyLooked) {
    BusHandle *h = reinterpret_cast<BusHandle *>(1);
    EXPECT_EQ(BusOpenVia("unix:/nonexistent/d.sock", nullptr, BUS_ACCESS_DIRECT, &h), BUS_ERR_OPTION);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(BusOpenVia("ttyUSB1", nullptr, 3, &h), BUS_ERR_OPTION);
    EXPECT_EQ(BusOpenVia("unix:/nonexistent/d.sock", nullptr, BUS_ACCESS_AUTO, &h), BUS_ERR_NO_DAEMON);
    char detail[256];
    BusOpenDetail(detail, sizeof detail);
    EXPECT_THAT(detail, ::testing::HasSubstr("no buslinkd answers at /nonexistent/d.sock"));
    EXPECT_EQ(BusOpenVia("/nonexistent/ttyX", nullptr, BUS_ACCESS_DAEMON, &h), BUS_ERR_NO_DAEMON);
    BusOpenDetail(detail, sizeof detail);
    EXPECT_THAT(detail, ::testing::HasSubstr("no buslinkd serves /nonexistent/ttyX"));
    uint32_t access = 0;
    EXPECT_EQ(BusLinkAccess(nullptr, &access), BUS_ERR_HANDLE);
}

#if !defined(_WIN32)
// The socket's name is the device's own, its links followed, so that any
// name of the device finds the same daemon.
TEST(BusDaemon, TheDefaultSocketIsNamedAfterTheDevice) {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (geteuid() != 0 && runtime == nullptr)
        GTEST_SKIP() << "XDG_RUNTIME_DIR is unset";
    const std::string folder = geteuid() == 0 ? "/run/buslink" : std::string(runtime) + "/buslink";
    char path[BUS_PORT_PATH_MAX];
    ASSERT_EQ(BusDaemonSocket("ttyUSB1", path, sizeof path), BUS_OK);
    EXPECT_EQ(std::string(path), folder + "/ttyUSB1.sock");
    const std::string link = testing::TempDir() + "bus_test_by_id_link";
    std::remove(link.c_str());
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    ASSERT_EQ(BusDaemonSocket(link.c_str(), path, sizeof path), BUS_OK);
    EXPECT_EQ(std::string(path), folder + "/null.sock");
    std::remove(link.c_str());
    EXPECT_EQ(BusDaemonSocket("ttyUSB1", path, 10), I2C_ERR_LENGTH);
    EXPECT_EQ(BusDaemonSocket("COM0", path, sizeof path), I2C_ERR_PORT);
}
#endif

// A device path reaches the data link as it is: the environment is not
// touched, whatever BUSLINK_COMn holds.
TEST_F(Bus, ADevicePathIsOpenedAsItIs) {
    const char *names[] = {"BUSLINK_COM1", "BUSLINK_COM2", "BUSLINK_COM3", "BUSLINK_COM4", "BUSLINK_COM5",
                           "BUSLINK_COM6", "BUSLINK_COM7", "BUSLINK_COM8", "BUSLINK_COM9"};
    for (const char *n : names)
        SetEnv(n, "taken");
    ASSERT_EQ(BusOpenDevice(DEVICE_PATH, nullptr, &h), BUS_OK);
    EXPECT_EQ(fakedl::OpenDevice(), DEVICE_PATH);
    for (const char *n : names)
        EXPECT_STREQ(std::getenv(n), "taken") << n;
    // Its second open is the same port; a COM number is another one.
    BusHandle *again = nullptr;
    EXPECT_EQ(BusOpenDevice(DEVICE_PATH, nullptr, &again), BUS_OK);
    EXPECT_EQ(BusClose(again), BUS_OK);
    EXPECT_EQ(BusOpen(1, nullptr, &again), BUS_ERR_OTHER_PORT);
    for (const char *n : names)
        UnsetEnv(n);
}

// The port layer's reason why a port would not open becomes the code.
TEST_F(Bus, OpenFailuresSayWhy) {
    const struct {
        PortFailure why;
        uint32_t rc;
    } cases[] = {
        {PortFailure::Missing, BUS_ERR_PORT_MISSING}, {PortFailure::NotSerial, BUS_ERR_PORT_NOT_SERIAL},
        {PortFailure::Access, BUS_ERR_PORT_ACCESS},   {PortFailure::Busy, BUS_ERR_PORT_BUSY},
        {PortFailure::Other, I2C_ERR_OPEN_PARAM},
    };
    for (const auto &c : cases) {
        PortOpenFailure failure;
        failure.Kind = c.why;
        std::snprintf(failure.Device, sizeof failure.Device, "%s", DEVICE_PATH);
        fakedl::SetPortFailure(failure);
        fakedl::FailNextOpen(DL_ERR_PORT_OPEN);
        EXPECT_EQ(BusOpenDevice(DEVICE_PATH, nullptr, &h), c.rc) << BusCodeName(c.rc);
        EXPECT_EQ(h, nullptr);
        char detail[256];
        EXPECT_GT(BusOpenDetail(detail, sizeof detail), 0u);
        EXPECT_THAT(detail, ::testing::HasSubstr(DEVICE_PATH));
    }
    fakedl::SetPortFailure({});
    Open();
    EXPECT_EQ(BusOpenDetail(nullptr, 0), 0u) << "nothing after a success";
}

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
    const uint32_t codes[] = {I2C_MASTER_IDLE,
                              I2C_MASTER_BUSY,
                              I2C_SLAVE_IDLE,
                              I2C_OPEN_COMPLETE,
                              I2C_NOT_RESPONDING,
                              I2C_ADAPTER_BUSY,
                              I2C_BUS_ERROR,
                              I2C_SLAVE_NACK,
                              I2C_ARB_LOSS,
                              I2C_BUS_TIMEOUT,
                              I2C_MASTER_TX_COMPLETE,
                              I2C_MASTER_RX_COMPLETE,
                              I2C_SLAVE_RX_MSG,
                              I2C_SLAVE_TX_REQUEST,
                              I2C_SLAVE_ADDR_CHANGED,
                              I2C_SLAVE_GC_CHANGED,
                              I2C_ERR_ALREADY_OPEN,
                              I2C_ERR_IN_PROGRESS,
                              I2C_ERR_LOG_OPEN,
                              I2C_ERR_PORT,
                              I2C_ERR_OPEN_PARAM,
                              I2C_ERR_MSG_NO,
                              I2C_ERR_SLAVE_ADDR,
                              I2C_ERR_BIT_RATE,
                              I2C_ERR_NO_MEMORY,
                              I2C_ERR_NOT_OPEN,
                              I2C_ERR_OP_IN_PROGRESS,
                              I2C_ERR_NOT_ACCEPTED,
                              I2C_ERR_LENGTH,
                              I2C_ERR_SYSTEM,
                              I2C_ERR_NACK_STOP,
                              I2C_ERR_FIRMWARE,
                              I2C_ERR_NULL_POINTER,
                              I2C_ERR_NOT_IMPLEMENTED,
                              BUS_ERR_TIMEOUT,
                              BUS_ERR_HANDLE,
                              BUS_ERR_OPTION,
                              BUS_ERR_NESTED,
                              BUS_ERR_NO_FREE_PORT,
                              BUS_ERR_PORT_MISSING,
                              BUS_ERR_PORT_NOT_SERIAL,
                              BUS_ERR_PORT_ACCESS,
                              BUS_ERR_PORT_BUSY,
                              BUS_ERR_CANCELLED,
                              BUS_ERR_OTHER_PORT,
                              BUS_ERR_OPTIONS_DIFFER};
    std::set<std::string> names;
    for (uint32_t c : codes) {
        ASSERT_NE(BusCodeName(c), nullptr) << std::hex << c;
        EXPECT_TRUE(names.insert(BusCodeName(c)).second) << BusCodeName(c);
        EXPECT_STRNE(BusCodeText(c), "Unknown Vantik Event Code") << BusCodeName(c);
    }
    EXPECT_STREQ(BusCodeName(BUS_OK), "BUS_OK");
    EXPECT_STREQ(BusCodeText(I2C_SLAVE_NACK), "Slave Not Aknowledging");
    EXPECT_STREQ(BusCodeHint(I2C_SLAVE_NACK), "check the address and that the device is powered");
    EXPECT_STREQ(BusCodeText(0x400), "Unknown Vantik Event Code");
    EXPECT_EQ(BusCodeName(0x400), nullptr);
    EXPECT_STREQ(BusCodeHint(0x400), "");
}

}  // namespace
