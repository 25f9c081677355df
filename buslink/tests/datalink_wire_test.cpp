// The data link's receive modes over an in-memory port, with the manual
// clock and the real message queue: every timing rule in both modes, the
// frames taken as they arrive at wire speed, and the port's watch through
// close, re-open and a port that wakes the queue without data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "adapter_frame.h"
#include "clock.h"
#include "datalink.h"
#include "datalink_state.h"
#include "memport.h"
#include "platform.h"
#include "pump.h"
#include <buslink/msgqueue.h>

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint64_t TICK_MS = 50;

// What the library did, in order: frames it wrote and events it raised.
struct Mark {
    std::string what;
    uint64_t atMs;
    bool operator==(const Mark &) const = default;
};

void PrintTo(const Mark &m, std::ostream *os) { *os << m.what << "@" << m.atMs; }

struct Raised {
    size_t written;  // bytes written before the event
    uint32_t code;
    uint64_t atMs;
};
std::vector<Raised> Events;

void (*OnEvent)(uint32_t code) = nullptr;  // what a case's layer above does

void Record(uint32_t code) {
    Events.push_back({memport::History().size(), code, CLKNowMs()});
    if (OnEvent != nullptr)
        OnEvent(code);
}

std::string EventName(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "ev %#x", code);
    return text;
}

// The library's frames from the byte written at index from on: frame
// characters name their frame, a data frame's body is skipped, and the
// three bytes of the reset sequence count once.
std::vector<Mark> Marks(size_t from) {
    const auto &h = memport::History();
    std::vector<Mark> marks;
    size_t e = 0;
    while (e < Events.size() && Events[e].written < from)
        e++;
    bool inFrame = false;
    for (size_t i = from; i <= h.size(); i++) {
        for (; e < Events.size() && Events[e].written == i; e++)
            marks.push_back({EventName(Events[e].code), Events[e].atMs});
        if (i == h.size())
            break;
        const uint8_t b = h[i].byte;
        if (inFrame) {
            inFrame = b != ']';
            continue;
        }
        std::string what;
        switch (b) {
        case 0x1B:
            what = i > from && h[i - 1].byte == 0x1B ? "" : "reset";
            break;
        case '[':
            what = "data";
            inFrame = true;
            break;
        case 'I':
            what = "INIT";
            break;
        case 'R':
            what = "RACK";
            break;
        case 'N':
            what = "NACK";
            break;
        default:
            what = std::string("ACK ") + static_cast<char>(b);
        }
        if (!what.empty())
            marks.push_back({what, h[i].atMs});
    }
    return marks;
}

// A data link in a given receive mode over the in-memory port.
class Link {
protected:
    explicit Link(uint32_t mode) : mode(mode) {
        CLKUseManual(true);
        memport::Reset();
        Events.clear();
        OnEvent = nullptr;
    }
    ~Link() {
        DLClose();
        memport::StickReadable(false);
        DispatchAll();
        CLKUseManual(false);
    }

    bool Wire() const { return mode == DL_RX_WIRE; }

    DLLinkParams Params() const {
        DLLinkParams p{};
        p.ComPortNo = 1;
        p.BaudRateText = "19200";
        p.CallBack = Record;
        p.RxMode = mode;
        return p;
    }

    void Open() {
        DLLinkParams p = Params();
        ASSERT_EQ(DLOpen(nullptr, 0, &p), 0u);
    }

    // Through the handshake; the clock then stands on a tick.
    void Connect() {
        Open();
        PumpManual(1000);
        memport::Feed({'+', 'I'});
        PumpManual(100);
        ASSERT_TRUE(DLStateForTest().Connected);
        Events.clear();
    }

    // When the library answers bytes that arrived at atMs (not on a tick):
    // at once at wire speed, else at the next tick.
    uint64_t Reaction(uint64_t atMs) const { return Wire() ? atMs : (atMs / TICK_MS + 1) * TICK_MS; }

    const uint32_t mode;
};

// Each test of it runs in both modes.
class Modes : public Link, public ::testing::TestWithParam<uint32_t> {
protected:
    Modes() : Link(GetParam()) {}
};

class WireSpeed : public Link, public ::testing::Test {
protected:
    WireSpeed() : Link(DL_RX_WIRE) {}
};

// ---------------------------------------------------------------- timing

// Adapter bytes that arrive ms after the case's start.
struct Arrival {
    uint64_t ms;
    Bytes bytes;
};

// An expected mark: at start + ms, or ms after the library's answer to
// arrival number `after`.
struct Expected {
    const char *what;
    int after;  // -1: from the start
    uint64_t ms;
};

struct TimingCase {
    const char *name;
    bool send;  // connected, and a send starts at the start; else the open starts there
    std::vector<Arrival> arrivals;
    std::vector<Expected> marks;
    uint64_t runMs;
};

// Line noise outside any frame, every 10 ms of a wait: at wire speed each
// byte is a reception pass of its own, and none of them counts the clock down.
std::vector<Arrival> Noise(uint64_t untilMs) {
    std::vector<Arrival> a;
    for (uint64_t ms = 7; ms < untilMs; ms += 10)
        a.push_back({ms, {0x77}});
    return a;
}

TEST_P(Modes, EveryTimingRuleKeepsItsMilliseconds) {
    const std::string connected = EventName(DL_EV_CONNECTED), timeout = EventName(DL_EV_OPEN_TIMEOUT);
    const std::string complete = EventName(DL_EV_TX_COMPLETE), notAcked = EventName(DL_EV_TX_NOT_ACKED);
    const std::string silent = EventName(DL_EV_NOT_RESPONDING);
    const TimingCase cases[] = {
        {"silent adapter: INIT every second after the reset, failure at 10 s",
         false,
         {},
         {{"reset", -1, 0},
          {"INIT", -1, 1000},
          {"INIT", -1, 2000},
          {"INIT", -1, 3000},
          {"INIT", -1, 4000},
          {"INIT", -1, 5000},
          {"INIT", -1, 6000},
          {"INIT", -1, 7000},
          {"INIT", -1, 8000},
          {"INIT", -1, 9000},
          {timeout.c_str(), -1, 10000}},
         11000},
        {"handshake: the adapter's ACK, and its INIT soon after",
         false,
         {{1010, {'+'}}, {1060, {'I'}}},
         {{"reset", -1, 0}, {"INIT", -1, 1000}, {"ACK +", 1, 0}, {connected.c_str(), 1, 0}},
         3000},
        {"the adapter's INIT a second and a half after its ACK",
         false,
         {{1010, {'+'}}, {2510, {'I'}}},
         {{"reset", -1, 0}, {"INIT", -1, 1000}, {"INIT", -1, 2000}, {"ACK +", 1, 0}, {connected.c_str(), 1, 0}},
         4000},
        {"silence during a send: RACK at 5 s and 7 s, not responding at 9 s",
         true,
         {},
         {{"data", -1, 0}, {"RACK", -1, 5000}, {"RACK", -1, 7000}, {silent.c_str(), -1, 9000}},
         10000},
        {"line noise does not shorten the waits",
         true,
         Noise(9500),
         {{"data", -1, 0}, {"RACK", -1, 5000}, {"RACK", -1, 7000}, {silent.c_str(), -1, 9000}},
         10000},
        {"an ACK completes the send", true, {{1010, {'0'}}}, {{"data", -1, 0}, {complete.c_str(), 0, 0}}, 7000},
        {"NACK, then silence: resend, RACK 3 s later, not responding 2 s after it",
         true,
         {{1010, {'N'}}},
         {{"data", -1, 0}, {"data", 0, 0}, {"RACK", 0, 3000}, {silent.c_str(), 0, 5000}},
         7000},
        {"an ACK within the wait after a resend",
         true,
         {{1010, {'N'}}, {3510, {'0'}}},
         {{"data", -1, 0}, {"data", 0, 0}, {complete.c_str(), 1, 0}},
         8000},
        {"three NACKs: two resends, then not acknowledged",
         true,
         {{1010, {'N'}}, {2010, {'N'}}, {3010, {'N'}}},
         {{"data", -1, 0}, {"data", 0, 0}, {"data", 1, 0}, {notAcked.c_str(), 2, 0}},
         9000},
        {"the old ACK character after a RACK: resend",
         true,
         {{5010, {'+'}}, {6010, {'0'}}},
         {{"data", -1, 0}, {"RACK", -1, 5000}, {"data", 0, 0}, {complete.c_str(), 1, 0}},
         9000},
        {"a new ACK character after a RACK completes the send",
         true,
         {{5010, {'0'}}},
         {{"data", -1, 0}, {"RACK", -1, 5000}, {complete.c_str(), 0, 0}},
         9000},
    };
    const uint8_t command[] = {0x51};
    for (const TimingCase &c : cases) {
        SCOPED_TRACE(c.name);
        memport::Reset();
        Events.clear();
        c.send ? Connect() : Open();
        const uint64_t start = CLKNowMs();
        const size_t from = c.send ? memport::History().size() : 0;
        if (c.send) {
            ASSERT_EQ(DLTxData(1, command), 0u);
        }
        // Each millisecond: what is due, then the adapter's bytes of that
        // millisecond, then what they made due.
        size_t next = 0;
        for (uint64_t ms = 1; ms <= c.runMs; ms++) {
            PumpManual(1);
            for (; next < c.arrivals.size() && c.arrivals[next].ms == ms; next++) {
                memport::Feed(c.arrivals[next].bytes);
                DispatchAll();
            }
        }
        std::vector<Mark> expected;
        for (const Expected &e : c.marks) {
            const uint64_t base = e.after < 0 ? start : Reaction(start + c.arrivals[e.after].ms);
            expected.push_back({e.what, base + e.ms});
        }
        EXPECT_EQ(Marks(from), expected);
        DLClose();
    }
}

// ---------------------------------------------------------------- reception

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The layer above as the I2C link is: it reads and acknowledges each frame.
void ReadAndAck(uint32_t code) {
    if (code == DL_EV_RX_DATA)
        DLTxAck();
}

TEST_P(Modes, ArrivedFramesAreTakenInOnePassAtWireSpeedAndOnePerTickOtherwise) {
    Connect();
    OnEvent = ReadAndAck;
    const uint8_t command[] = {0x21};
    ASSERT_EQ(DLTxData(1, command), 0u);
    const size_t from = memport::History().size();
    const uint64_t t0 = CLKNowMs();
    PumpManual(10);
    // The ACK of the send, two answer frames and a RACK, all at once.
    memport::Feed(Cat({{'0'}, AdapterFrame({0x22, 0x01}), AdapterFrame({0x22, 0x02}), {'R'}}));
    DispatchAll();
    PumpManual(200);
    const std::string rx = EventName(DL_EV_RX_DATA);
    const uint64_t a = Reaction(t0 + 10);
    const uint64_t t = Wire() ? 0 : TICK_MS;  // the tick-paced link takes one frame event or data frame a tick
    EXPECT_THAT(Marks(from), ElementsAre(Mark{EventName(DL_EV_TX_COMPLETE), a}, Mark{rx, a + t}, Mark{"ACK 0", a + t},
                                         Mark{rx, a + 2 * t}, Mark{"ACK 1", a + 2 * t}, Mark{"ACK 1", a + 3 * t}));
    EXPECT_EQ(memport::Pending(), 0u);
}

// The port reads ahead, and bytes it holds no longer wake the queue: those
// the tick's pass read beyond its frame are taken in the same tick.
TEST_F(WireSpeed, FramesReadAheadByTheTickAreTakenAtOnce) {
    Connect();
    memport::ReadAhead(true);
    OnEvent = ReadAndAck;
    const size_t from = memport::History().size();
    PumpManual(TICK_MS - 1);
    memport::Feed(
        Cat({AdapterFrame({0x22, 0x01}), AdapterFrame({0x22, 0x02})}));  // just before a tick: the tick reads them
    PumpManual(1);
    const std::string rx = EventName(DL_EV_RX_DATA);
    const uint64_t a = CLKNowMs();
    EXPECT_THAT(Marks(from), ElementsAre(Mark{rx, a}, Mark{"ACK 0", a}, Mark{rx, a}, Mark{"ACK 1", a}));
    EXPECT_EQ(memport::Pending(), 0u);
}

// ---------------------------------------------------------------- looks inside a frame

constexpr uint64_t BYTE_US = 520;  // a byte at 19200 bit/s, 10 bits, rounded down

// Inside a frame the port is left alone until the least rest of it can have
// crossed the line; the layer above may tell more than the two body bytes
// every frame has. Each case: the frame's first bytes arrive and are read,
// then all the rest, at once or after a stall; the frame is taken when the
// deferral ends, a frame shorter than told costs no more than the deferral,
// and bytes after a stall are taken as they come.
TEST_F(WireSpeed, InsideAFrameThePortIsLeftAloneUntilTheRestCanHaveArrived) {
    struct Case {
        const char *name;
        uint32_t expected;  // body bytes told for frames that begin with 0x22; 0: nothing told
        Bytes data;
        size_t head;       // bytes of the frame on the line at the first look
        uint64_t restUs;   // when the rest arrives, after that look
        uint64_t takenUs;  // when the frame is taken
    };
    const Bytes full = {0x22, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                        0x48, 0x4A, 0x4B, 0x4C, 0x4C, 0x4D, 0x4E, 0x4F, 0x50};
    const Case cases[] = {
        {"SOF alone: two body bytes to come", 0, {0x82, 0x40}, 1, 0, 2 * BYTE_US},
        {"a full frame as told: 17 more body bytes", 19, full, 3, 0, 17 * BYTE_US},
        {"a shorter frame than told: seen at the deferral's end", 19, {0x22, 0x40}, 3, 0, 17 * BYTE_US},
        {"a stall beyond the deferral: the rest is taken as it comes", 19, full, 3, 15000, 15000},
        {"a frame of another kind is not deferred", 19, {0x82, 0x40, 0x41}, 3, 0, 0},
        {"nothing told: not deferred past two body bytes", 0, full, 3, 0, 0},
    };
    // On a thread of its own: the queue defers nothing once its descriptor
    // has been asked for, as another case of this program does.
    std::thread([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            memport::Reset();
            Events.clear();
            Connect();  // the clock stands on a tick: the next is 50 ms away
            OnEvent = ReadAndAck;
            DLExpectRxFrame(0x22, c.expected);
            const Bytes frame = AdapterFrame(c.data);
            memport::Feed(Bytes(frame.begin(), frame.begin() + static_cast<long>(c.head)));
            DispatchAll();
            ASSERT_EQ(memport::Pending(), 0u);
            if (!DLStateForTest().LookDeferred && c.takenUs != 0)
                GTEST_SKIP() << "this platform's queue looks at the port as soon as it has bytes";
            const uint64_t t0 = CLKNowUs();
            for (bool fed = false;; CLKAdvanceUs(1)) {
                if (!fed && CLKNowUs() - t0 >= c.restUs) {
                    memport::Feed(Bytes(frame.begin() + static_cast<long>(c.head), frame.end()));
                    fed = true;
                }
                DispatchAll();
                if (!Events.empty() || CLKNowUs() - t0 >= 20000)
                    break;
            }
            ASSERT_EQ(Events.size(), 1u);
            EXPECT_EQ(Events[0].code, DL_EV_RX_DATA);
            EXPECT_EQ(CLKNowUs() - t0, c.takenUs);
            EXPECT_EQ(memport::Pending(), 0u);
            DLClose();
        }
    }).join();
}

// ---------------------------------------------------------------- the watch

// An outside loop (on MSGQueueFd, or on Windows on the thread's queue)
// hears of the port's bytes at wire speed only.
TEST_P(Modes, QueueSignalsThePortAtWireSpeedOnly) {
    Connect();
    PumpManual(10);  // between two ticks: nothing of the queue's own is due
    EXPECT_FALSE(QueueSignalled());
    memport::Feed({'0'});
    EXPECT_EQ(QueueSignalled(), Wire());
    EXPECT_EQ(MSGWaitMessage(0), Wire() ? 1 : 0);
    DispatchAll();
    EXPECT_FALSE(QueueSignalled());
    EXPECT_EQ(memport::Pending(), Wire() ? 0u : 1u);
}

TEST_F(WireSpeed, CloseAndOpenTimeoutEndTheWatch) {
    Open();
    EXPECT_TRUE(DLStateForTest().PortWatched);
    PumpManual(11000);  // the open gives up and closes the port
    ASSERT_EQ(Events.size(), 1u);
    EXPECT_EQ(Events[0].code, DL_EV_OPEN_TIMEOUT);
    EXPECT_FALSE(DLStateForTest().PortWatched);

    memport::Reset();
    Connect();
    DLClose();
    EXPECT_FALSE(DLStateForTest().PortWatched);
    memport::Feed({'I'});
    EXPECT_EQ(MSGWaitMessage(0), 0);  // the queue no longer looks at the port
}

void CloseOnFrame(uint32_t code) {
    if (code == DL_EV_RX_DATA)
        DLClose();
}

TEST_F(WireSpeed, ACallbackThatClosesTheLinkEndsThePass) {
    Connect();
    OnEvent = CloseOnFrame;
    const Bytes second = AdapterFrame({0x42, 0x02});
    memport::Feed(Cat({AdapterFrame({0x42, 0x01}), second}));
    DispatchAll();
    ASSERT_EQ(Events.size(), 1u);
    EXPECT_EQ(memport::Pending(), second.size());  // nothing read from a closed port
}

TEST_F(WireSpeed, APortReadableWithoutDataIsLeftToTheTickUntilItGivesBytesAgain) {
    Connect();
    memport::StickReadable(true);  // as a hung-up device is
    DispatchAll();
    EXPECT_FALSE(DLStateForTest().PortWatched);
    EXPECT_EQ(MSGWaitMessage(0), 0);  // no pass after pass on a port that gives nothing
    memport::StickReadable(false);

    const uint8_t command[] = {0x21};
    ASSERT_EQ(DLTxData(1, command), 0u);
    memport::Feed({'0'});
    PumpManual(TICK_MS);  // the tick reads it, and the port is watched again
    ASSERT_EQ(Events.size(), 1u);
    EXPECT_EQ(Events[0].code, DL_EV_TX_COMPLETE);
    EXPECT_TRUE(DLStateForTest().PortWatched);
    ASSERT_EQ(DLTxData(1, command), 0u);
    memport::Feed({'1'});
    DispatchAll();
    EXPECT_EQ(Events.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(ReceiveMode, Modes, ::testing::Values(DL_RX_TICK, DL_RX_WIRE),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                             return i.param == DL_RX_WIRE ? std::string("Wire") : std::string("Tick");
                         });

}  // namespace
