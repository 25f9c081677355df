// The data link over an in-memory port, with the manual clock: frames on the
// line, the receiver, and the timing of the open and send steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "adapter_frame.h"
#include "clock.h"
#include "datalink.h"
#include "datalink_state.h"
#include "memport.h"
#include "pump.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;

namespace {

// The defaulted comparison covers code and time together, so an ElementsAre over Events fails when
// the right event comes at the wrong millisecond.
struct Event {
    uint32_t code;
    uint64_t atMs;
    bool operator==(const Event &) const = default;
};

// Global because the link's callback receives only a code and has no context argument through
// which a fixture could be reached. SetUp and Connect empty it, so a test that goes through
// Connect sees nothing of the handshake.
std::vector<Event> Events;

// The stamp comes from the library's own clock, which the fixture switches to manual. Event times
// can therefore be compared exactly, without a tolerance.
void Record(uint32_t code) { Events.push_back({code, CLKNowMs()}); }

// For tests where only the order and number of events matter, not their times.
std::vector<uint32_t> Codes() {
    std::vector<uint32_t> codes;
    for (const Event &e : Events)
        codes.push_back(e.code);
    return codes;
}

// Times at which the library wrote a given byte.
std::vector<uint64_t> TimesOf(uint8_t byte) {
    // This matches any written byte of that value, whether it stands alone or inside a frame.
    // Tests that count 'R' or 0x5B therefore send 0x51, whose frame is 5B 51 AF 5D: its only 0x5B
    // is the start, and no byte in it equals 'R'.
    std::vector<uint64_t> times;
    for (const memport::WrittenByte &w : memport::History())
        if (w.byte == byte)
            times.push_back(w.atMs);
    return times;
}

// Fixture that puts the link on an in-memory port and a manual clock. Open stops before the
// handshake and Connect goes through it. Both use fatal assertions, which leave only the helper
// they stand in, so a test carries on after a failed Open or Connect and may then report follow-on
// failures.
class DataLink : public ::testing::Test {
protected:
    void SetUp() override {
        CLKUseManual(true);
        memport::Reset();
        Events.clear();
    }
    // Runs after tests that have already closed the link too, so DLClose has to tolerate a link
    // that is not open. The manual clock is given up only after the close.
    void TearDown() override {
        DLClose();
        CLKUseManual(false);
    }

    // Zeroing the structure leaves WmMsgNo at 0, which selects the callback. A test that wants
    // posted events sets a message number on top of this.
    static DLLinkParams Params() {
        DLLinkParams p{};
        p.ComPortNo = 1;
        p.BaudRateText = "19200";
        p.CallBack = Record;
        return p;
    }

    // Opened, reset written; the handshake is still to come.
    void Open() {
        DLLinkParams p = Params();
        ASSERT_EQ(DLOpen(nullptr, 0, &p), 0u);
        memport::TakeWritten();
    }

    // Through the handshake: the adapter answers the first INIT.
    void Connect() {
        // Open writes the reset sequence and the first INIT follows at 1000 ms, so the pump below
        // runs just far enough for the adapter's '+' to be an answer to it. The adapter's own 'I'
        // is fed along with it, because the link counts as connected only when both have arrived.
        Open();
        PumpManual(1000);
        memport::Feed({'+', 'I'});
        PumpManual(100);
        ASSERT_TRUE(DLStateForTest().Connected);
        // Drops the INIT and the '+' that answered the adapter, and then the connected event, so
        // that later expectations list only what the test itself causes. After this the last
        // character received is '+', and so is the last one sent.
        memport::TakeWritten();
        Events.clear();
    }

    // Calls the timer routine directly and leaves the manual clock where it is. Receiver tests can
    // thus process input without any send or open timeout coming closer; tests about timing use
    // PumpManual instead.
    static void Tick(int n = 1) {
        for (int i = 0; i < n; i++)
            DLTimerTick();
    }
};

// ---------------------------------------------------------------- frames

struct FrameCase {
    // Printed when a row fails, since all rows run inside one test.
    const char *name;
    uint8_t type;
    // The field before stuffing and without its checksum. For an ACK frame it holds the character
    // to send.
    Bytes data;
    // The exact bytes expected on the line. Only '[' frames have a start, checksum and end; the
    // other types are a single character.
    Bytes line;
};

// The checksum is the byte that brings the data sum to zero modulo 256, and it is stuffed like
// data. For 01 5B 20 the sum is 7C, so the checksum is 84, and 5B travels as 24 A4, the escape
// followed by the complement. For D0 the checksum is 30, which is the ACK character '0', so it
// goes out as 24 CF.
TEST_F(DataLink, WritesFramesStuffedWithChecksum) {
    const FrameCase cases[] = {
        {"stuffed data byte", '[', {0x01, 0x5B, 0x20}, {0x5B, 0x01, 0x24, 0xA4, 0x20, 0x84, 0x5D}},
        {"stuffed checksum", '[', {0xD0}, {0x5B, 0xD0, 0x24, 0xCF, 0x5D}},
        {"empty data frame", '[', {}, {0x5B, 0x00, 0x5D}},
        {"escape, XON, XOFF, ESC",
         '[',
         {0x24, 0x11, 0x13, 0x1B},
         {0x5B, 0x24, 0xDB, 0x24, 0xEE, 0x24, 0xEC, 0x24, 0xE4, 0x9D, 0x5D}},
        {"link open with the dialog's record and log level 4: zeros unchanged",
         '[',
         {0x01, 0xFE, 0x03, 0xE8, 0x02, 0x00, 0x04, 0x00, 0x64},
         {0x5B, 0x01, 0xFE, 0x03, 0xE8, 0x02, 0x00, 0x04, 0x00, 0x64, 0xAC, 0x5D}},
        {"ACK frame", 'A', {'0'}, {0x30}},
        {"INIT frame", 'I', {}, {0x49}},
        {"NACK frame", 'N', {}, {0x4E}},
        {"RACK frame", 'R', {}, {0x52}},
    };
    Open();
    for (const FrameCase &c : cases) {
        // For rows without data the length is zero and the vector's pointer may be null, so these
        // rows also rely on the writer not reading the data.
        DLWriteFrame(c.type, static_cast<uint32_t>(c.data.size()), c.data.data());
        EXPECT_EQ(memport::TakeWritten(), c.line) << c.name;
    }
}

TEST_F(DataLink, OnlyTheThirteenReservedValuesAreStuffedAndNoFrameCharacterAppearsInsideAFrame) {
    Open();
    const Bytes reserved = {0x11, 0x13, 0x1B, '$', '+', '-', '0', '1', 'I', 'N', 'R', '[', ']'};
    ASSERT_EQ(reserved.size(), 13u);
    auto isReserved = [&](uint8_t b) { return std::find(reserved.begin(), reserved.end(), b) != reserved.end(); };
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int v = 0; v < 256; v++) {
        const uint8_t b = static_cast<uint8_t>(v);
        DLWriteFrame('[', 1, &b);
        Bytes line = memport::TakeWritten();
        const Bytes expected = isReserved(b) ? Bytes{0x24, static_cast<uint8_t>(~b)} : Bytes{b};
        // Starts one byte in, past the opening 0x5B. The checksum and closing byte that follow are
        // left out of this comparison.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), line.begin() + 1)) << v;
        // Covers the stuffed data and checksum but not the first and last byte, which are the real
        // frame characters. 0x24 is exempt as it introduces each escape; the complement after it
        // must not be a reserved value either. For v = 0xD0 it is the checksum 30 that needs
        // stuffing, so this loop tests more than the data byte.
        for (size_t i = 1; i + 1 < line.size(); i++)
            EXPECT_TRUE(line[i] == 0x24 || !isReserved(line[i])) << v << " at " << i;
    }
}

// -------------------------------------------------------------- receiver

struct RxCase {
    // Goes into the scoped trace, so a failure names its row.
    const char *name;
    // Chooses between Connect and Open as the starting point. It matters because a good data frame
    // raises no event before the handshake is complete.
    bool connected;
    Bytes in;
    // Usually one; a body with an ACK character in it needs two, since the receiver ends the tick
    // at that character.
    int ticks;
    std::vector<uint32_t> events;
    // What the library sends back by itself, such as 'N' for a bad checksum. A good frame gets
    // nothing here, because acknowledging it is left to the caller through DLTxAck.
    Bytes written;
    Bytes data;  // RxData of the accepted frame
};

TEST_F(DataLink, ReceiverByteTable) {
    // The values 0x60 to 0x71 include no reserved byte and neither does their checksum, A7, so no
    // stuffing occurs and the counts of bytes on the line and in the body agree.
    Bytes longBody;  // 18 data bytes, checksum, two bytes too many
    for (uint8_t b = 0x60; b < 0x72; b++)
        longBody.push_back(b);
    Bytes acceptedLong = AdapterFrame(longBody);
    // Inserting before the last element puts the two extra bytes between the checksum and the
    // closing 0x5D. The first 19 body bytes are then still the 18 data bytes and their valid
    // checksum, and the frame is accepted.
    acceptedLong.insert(acceptedLong.end() - 1, {0x07, 0x07});
    // Here the extra bytes are part of the data, so the checksum comes 21st. The first 19 bytes
    // are the 18 values and one 07, whose sum is 60 modulo 256 instead of zero, and the frame is
    // answered with a NACK.
    Bytes twentyData(longBody);
    twentyData.insert(twentyData.end(), {0x07, 0x07});

    const RxCase cases[] = {
        {"good frame", true, {0x5B, 0x01, 0x02, 0xFD, 0x5D}, 1, {DL_EV_RX_DATA}, {}, {0x01, 0x02}},
        {"stuffed bytes", true, {0x5B, 0x01, 0x24, 0xA4, 0x20, 0x84, 0x5D}, 1, {DL_EV_RX_DATA}, {}, {0x01, 0x5B, 0x20}},
        {"stuffed checksum", true, {0x5B, 0xD0, 0x24, 0xCF, 0x5D}, 1, {DL_EV_RX_DATA}, {}, {0xD0}},
        {"SOF then EOF", true, {0x5B, 0x5D}, 1, {}, {}, {}},
        {"one body byte", true, {0x5B, 0x01, 0x5D}, 1, {}, {}, {}},
        {"EOF without SOF", true, {0x01, 0x5D}, 1, {}, {}, {}},
        {"checksum error, then a good frame in the same tick",
         true,
         {0x5B, 0x01, 0x02, 0x03, 0x5D, 0x5B, 0x01, 0x02, 0xFD, 0x5D},
         1,
         {DL_EV_RX_DATA},
         {0x4E},
         {0x01, 0x02}},
        {"good frame before the handshake", false, {0x5B, 0x01, 0x02, 0xFD, 0x5D}, 1, {}, {}, {}},
        {"escape before EOF still ends the frame", true, {0x5B, 0x01, 0x24, 0x5D}, 1, {}, {}, {}},
        {"two escapes complement once",
         true,
         {0x5B, 0x01, 0x24, 0x24, 0xA4, 0x20, 0x84, 0x5D},
         1,
         {DL_EV_RX_DATA},
         {},
         {0x01, 0x5B, 0x20}},
        {"SOF inside a frame restarts it",
         true,
         {0x5B, 0x09, 0x09, 0x5B, 0x01, 0x02, 0xFD, 0x5D},
         1,
         {DL_EV_RX_DATA},
         {},
         {0x01, 0x02}},
        {"over-long body judged on its first 19 bytes", true, acceptedLong, 1, {DL_EV_RX_DATA}, {}, longBody},
        {"over-long body that fails the checksum", true, AdapterFrame(twentyData), 1, {}, {0x4E}, {}},
        {"ACK character inside a body: the frame completes a tick later",
         true,
         {0x5B, 0x01, 0x30, 0x02, 0xFD, 0x5D},
         2,
         {DL_EV_RX_DATA},
         {},
         {0x01, 0x02}},
        {"INIT while connected", true, {0x49}, 1, {}, {'+'}, {}},
        {"RACK before any INIT", false, {0x52}, 1, {}, {'-'}, {}},
        {"RACK answered with the unchanged character", true, {0x52}, 1, {}, {'+'}, {}},
    };
    // Each row opens the link afresh and closes it at the end, so an escape flag, a half-received
    // frame or a pending frame from one row cannot affect the next.
    for (const RxCase &c : cases) {
        SCOPED_TRACE(c.name);
        memport::Reset();
        c.connected ? Connect() : Open();
        Events.clear();
        memport::Feed(c.in);
        Tick(c.ticks);
        EXPECT_EQ(Codes(), c.events);
        EXPECT_EQ(memport::TakeWritten(), c.written);
        // Rows with an empty data field skip this check, so they say nothing about what RxData
        // holds afterwards.
        if (!c.data.empty()) {
            const DLState &s = DLStateForTest();
            EXPECT_EQ(Bytes(s.RxData, s.RxData + s.RxLen), c.data);
        }
        DLClose();
    }
}

TEST_F(DataLink, AtMostOneDataFrameIsDeliveredPerTick) {
    Connect();
    Bytes two = AdapterFrame({0x01, 0x02});
    Bytes second = AdapterFrame({0x03});
    two.insert(two.end(), second.begin(), second.end());
    memport::Feed(two);
    Tick();
    EXPECT_THAT(Codes(), ElementsAre(DL_EV_RX_DATA));
    // Still the length of the first frame, which shows that the second stays unprocessed until the
    // next tick.
    EXPECT_EQ(DLStateForTest().RxLen, 2);
    Tick();  // a new frame replaces one still pending and raises the event again
    EXPECT_THAT(Codes(), ElementsAre(DL_EV_RX_DATA, DL_EV_RX_DATA));
    EXPECT_EQ(DLStateForTest().RxData[0], 0x03);
}

TEST_F(DataLink, AckCharacterInsideABodyLeavesTheFrameUnderReception) {
    Connect();
    memport::Feed({0x5B, 0x01, 0x30, 0x02, 0xFD, 0x5D});
    Tick();
    EXPECT_TRUE(Events.empty());
    EXPECT_EQ(DLStateForTest().LastRxAck, '0');
    // The start byte and 01 bring the position to 2; the 30 was taken as an acknowledgement and
    // not stored. The next tick continues with 02 and FD, and 01 + 02 + FD is 100 hex, zero modulo
    // 256, so the frame is good.
    EXPECT_EQ(DLStateForTest().RxPos, 2u);
    Tick();
    EXPECT_THAT(Codes(), ElementsAre(DL_EV_RX_DATA));
}

// The end byte is recognised even right after an escape, and it does not clear the flag. Only the
// start of the next frame does, so the leftover escape cannot complement that frame's first byte.
TEST_F(DataLink, EscapeStaysSetAfterEofUntilTheNextSof) {
    Connect();
    memport::Feed({0x5B, 0x01, 0x24, 0x5D});
    Tick();
    EXPECT_TRUE(DLStateForTest().RxEscape);
    memport::Feed({0x5B});
    Tick();
    EXPECT_FALSE(DLStateForTest().RxEscape);
}

TEST_F(DataLink, GetRxDataCopiesAtMostMaxLenAndKeepsTheFramePending) {
    Connect();
    EXPECT_EQ(DLGetRxData(18, nullptr), 0);  // nothing pending
    memport::Feed(AdapterFrame({1, 2, 3, 4, 5, 6, 7, 8}));
    Tick();
    uint8_t dest[18] = {};
    EXPECT_EQ(DLGetRxData(5, dest), 5);
    EXPECT_THAT(Bytes(dest, dest + 5), ElementsAre(1, 2, 3, 4, 5));
    EXPECT_EQ(DLGetRxData(0, dest), 0);
    // Each call copies from the start of the frame: after the read of five bytes this one returns
    // all eight, not the remaining three. Reading does not release the frame.
    EXPECT_EQ(DLGetRxData(18, dest), 8);
    DLLinkParams p{};
    DLGetParams(&p);
    EXPECT_EQ(p.RxStatus, DL_EV_RX_DATA);
}

TEST_F(DataLink, ArbitraryBytesKeepTheReceiverInsideItsBuffers) {
    // The fixed seed gives the same bytes on each run with the same standard library, so a failing
    // round can be reproduced.
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int> byte(0, 255), chunk(1, 40);
    // Frame characters often enough to reach every state of the receiver.
    const uint8_t frequent[] = {0x5B, 0x5D, 0x24, 0x30, 0x31, 0x49, 0x4E, 0x52};
    Connect();
    for (int round = 0; round < 3000; round++) {
        Bytes in;
        // About a quarter of the bytes, 64 of 256 values, are drawn from the frame characters.
        // Uniform bytes alone would seldom form a start, a body and an end in sequence.
        for (int i = chunk(rng); i > 0; i--)
            in.push_back(byte(rng) < 64 ? frequent[byte(rng) % 8] : static_cast<uint8_t>(byte(rng)));
        memport::Feed(in);
        Tick();
        const DLState &s = DLStateForTest();
        // Twenty positions are the start byte plus at most 19 body bytes: 18 of data and the
        // checksum.
        ASSERT_LE(s.RxPos, 20u);
        ASSERT_GE(s.RxLen, 0);
        ASSERT_LE(s.RxLen, 18);
        // Acknowledging only in every third round leaves frames pending in the others, so new
        // frames also arrive on top of unread ones.
        if (s.RxPending && round % 3 == 0)
            DLTxAck();
    }
}

// --------------------------------------------------------------- service

TEST_F(DataLink, SilentAdapterGetsResetNineInitsAndAnOpenTimeoutAtTenSeconds) {
    DLLinkParams p = Params();
    ASSERT_EQ(DLOpen(nullptr, 0, &p), 0u);
    PumpManual(12000);
    const auto &h = memport::History();
    ASSERT_GE(h.size(), 3u);
    EXPECT_THAT(Bytes({h[0].byte, h[1].byte, h[2].byte}), ElementsAre(0x1B, 0x1B, 0x1B));
    // DLOpen writes the reset itself, before any tick; the INITs then follow from 1000 ms at
    // one-second steps.
    EXPECT_EQ(h[0].atMs, 0u);
    EXPECT_THAT(TimesOf('I'), ElementsAre(1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000));
    EXPECT_THAT(Events, ElementsAre(Event{DL_EV_OPEN_TIMEOUT, 10000}));
    // On an open timeout the link closes the port and drops its timer itself, which is why the
    // second DLOpen below works without a DLClose in between.
    EXPECT_FALSE(memport::IsOpen());
    EXPECT_EQ(DLStateForTest().TimerId, 0u);
    // A fresh open starts again with a new reset sequence.
    memport::TakeWritten();
    ASSERT_EQ(DLOpen(nullptr, 0, &p), 0u);
    EXPECT_THAT(memport::TakeWritten(), ElementsAre(0x1B, 0x1B, 0x1B));
}

TEST_F(DataLink, HandshakeCompletesInEitherOrder) {
    for (const Bytes &answer : {Bytes{'+', 'I'}, Bytes{'I', '+'}}) {
        memport::Reset();
        Events.clear();
        Open();
        PumpManual(1000);
        EXPECT_THAT(memport::TakeWritten(), ElementsAre('I'));
        memport::Feed(answer);
        PumpManual(100);
        EXPECT_THAT(Codes(), ElementsAre(DL_EV_CONNECTED));
        // One '+' and no more: the adapter's INIT is answered, while its '+' needs no reply. The
        // 100 ms pump also ends before the next INIT would be due at 2000 ms.
        EXPECT_THAT(memport::TakeWritten(), ElementsAre('+'));  // the answer to the adapter's INIT
        DLLinkParams p{};
        DLGetParams(&p);
        EXPECT_EQ(p.LinkStatus, DL_EV_CONNECTED);
        DLClose();
    }
}

TEST_F(DataLink, HandshakeNeedsBothTheAckAndTheAdaptersInit) {
    for (const Bytes &half : {Bytes{'+'}, Bytes{'I'}}) {
        memport::Reset();
        Events.clear();
        Open();
        PumpManual(1000);
        memport::Feed(half);
        // Stays well short of the ten-second open timeout, so the absence of events means the
        // handshake is still waiting, not that it has failed.
        PumpManual(500);
        EXPECT_FALSE(DLStateForTest().Connected);
        EXPECT_TRUE(Events.empty());
        DLClose();
    }
}

TEST_F(DataLink, SendIsCompleteOnAnAckCharacterOtherThanTheOneBeforeIt) {
    Connect();  // the last ACK received is '+'
    const uint8_t data[] = {0x11, 0xAE, 0x00};
    ASSERT_EQ(DLTxData(3, data), 0u);
    EXPECT_EQ(memport::TakeWritten(), (Bytes{0x5B, 0x24, 0xEE, 0xAE, 0x00, 0x41, 0x5D}));
    // One send at a time: until the first frame is settled by an acknowledgement or a failure, a
    // second is refused.
    EXPECT_EQ(DLTxData(3, data), DL_ERR_IN_PROGRESS);
    memport::Feed({'0'});
    PumpManual(50);
    EXPECT_THAT(Codes(), ElementsAre(DL_EV_TX_COMPLETE));

    // The next send needs a character other than '0': a second '0' asks for the frame again.
    ASSERT_EQ(DLTxData(3, data), 0u);
    memport::TakeWritten();
    memport::Feed({'0'});
    PumpManual(50);
    EXPECT_EQ(memport::TakeWritten(), (Bytes{0x5B, 0x24, 0xEE, 0xAE, 0x00, 0x41, 0x5D}));
    memport::Feed({'1'});
    PumpManual(50);
    EXPECT_THAT(Codes(), ElementsAre(DL_EV_TX_COMPLETE, DL_EV_TX_COMPLETE));
}

TEST_F(DataLink, SilenceDuringASendGivesRacksAtFiveAndSevenSecondsThenNotResponding) {
    Connect();
    // Connect has already moved the clock, so the expected times are counted from the send and not
    // from zero.
    uint64_t t0 = CLKNowMs();
    const uint8_t data[] = {0x51};
    ASSERT_EQ(DLTxData(1, data), 0u);
    PumpManual(10000);
    EXPECT_THAT(TimesOf('R'), ElementsAre(t0 + 5000, t0 + 7000));
    EXPECT_THAT(Events, ElementsAre(Event{DL_EV_NOT_RESPONDING, t0 + 9000}));
    EXPECT_TRUE(memport::IsOpen());  // recovery is the caller's business
    EXPECT_EQ(DLTxData(1, data), 0u);
}

TEST_F(DataLink, ThreeNacksGiveTwoResendsThenNotAcked) {
    Connect();
    const uint8_t data[] = {0x51};
    ASSERT_EQ(DLTxData(1, data), 0u);
    // The first two NACKs each cause a resend and the third ends the send, which makes three
    // frames on the line including the original.
    for (int i = 0; i < 3; i++) {
        memport::Feed({'N'});
        PumpManual(50);
    }
    EXPECT_EQ(TimesOf(0x5B).size(), 3u);
    EXPECT_THAT(Codes(), ElementsAre(DL_EV_TX_NOT_ACKED));
}

// The line's counts move with what happens on it: frames sent and sent
// again, NACKs both ways, checksum errors, RACKs both ways, bytes; a new
// open starts them afresh.
TEST_F(DataLink, LineStatsCountWhatTheLineShows) {
    Connect();
    const uint8_t data[] = {0x51};
    ASSERT_EQ(DLTxData(1, data), 0u);
    memport::Feed({'N'});  // refused: sent again
    PumpManual(50);
    // 22 + 01 is 23, not zero modulo 256, so this counts as one checksum error and one NACK sent.
    memport::Feed({'[', 0x22, 0x01, ']'});  // a garbled frame: NACKed
    memport::Feed({'R'});                   // the adapter asks for our character
    PumpManual(50);
    PumpManual(6000);  // silence: a RACK, then not responding
    DLLineStats s{};
    DLGetLineStats(&s);
    EXPECT_EQ(s.FramesSent, 1u);
    EXPECT_EQ(s.FramesResent, 1u);
    EXPECT_EQ(s.NacksReceived, 1u);
    EXPECT_EQ(s.ChecksumErrors, 1u);
    EXPECT_EQ(s.NacksSent, 1u);
    EXPECT_EQ(s.RacksAnswered, 1u);
    EXPECT_EQ(s.RacksSent, 1u);
    EXPECT_EQ(s.BytesReceived, 2u + 1 + 4 + 1);  // the handshake's '+' 'I', N, the frame, R
    EXPECT_GT(s.BytesSent, 3u + 2 * 4);          // the reset, two frames of 4 bytes, ACKs, NACK, RACK
    DLClose();
    Open();
    DLGetLineStats(&s);
    // All the terms are unsigned counts, so a zero sum shows that each of them was reset.
    EXPECT_EQ(s.FramesSent + s.ChecksumErrors + s.BytesReceived, 0u);
    EXPECT_EQ(s.BytesSent, 3u);  // the new open's reset sequence
}

TEST_F(DataLink, NackThenSilenceGivesAResendARackAndNotResponding) {
    Connect();
    const uint8_t data[] = {0x51};
    ASSERT_EQ(DLTxData(1, data), 0u);
    memport::Feed({'N'});
    PumpManual(50);
    // The last 0x5B written is the start of the resent frame. After a NACK the waiting times count
    // from here and are shorter: the RACK comes after 3 seconds instead of 5, and a single further
    // 2 seconds end the send.
    uint64_t resent = TimesOf(0x5B).back();
    PumpManual(6000);
    EXPECT_THAT(TimesOf('R'), ElementsAre(resent + 3000));
    EXPECT_THAT(Events, ElementsAre(Event{DL_EV_NOT_RESPONDING, resent + 5000}));
}

// The adapter answers a frame it takes with its next ACK character, and a
// RACK with its current one. An old character that no RACK asked for means
// it took the frame (its ACK was garbled), or took it twice; the resend the
// protocol then makes reaches it once more.
TEST_F(DataLink, AnOldAckThatNoRackAskedForMeansTheFrameWasTakenAgain) {
    const struct {
        const char *name;
        std::vector<Bytes> answers;  // fed 100 ms apart; '+' is the character before the send
        uint64_t silenceMs;          // then no answer for this long
        Bytes last;                  // then this
        bool takenAgain;
    } cases[] = {
        {"acknowledged at once", {{'0'}}, 0, {}, false},
        {"a NACK, then the resend acknowledged", {{'N'}, {'0'}}, 0, {}, false},
        {"silence, the RACK answered with the old character, the resend acknowledged", {}, 5100, {'+'}, false},
        {"the old character unasked", {{'+'}, {'0'}}, 0, {}, true},
        {"a NACK, then the old character after the resend", {{'N'}, {'+'}, {'0'}}, 0, {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        memport::Reset();
        // Reconnecting for each row makes '+' the last character received again, so the same '+'
        // means "old" in every row.
        Connect();
        const uint8_t data[] = {0x21, 0xA0, 0x00, 0x04, 0x01};
        ASSERT_EQ(DLTxData(5, data), 0u);
        for (const Bytes &a : c.answers) {
            memport::Feed(a);
            PumpManual(100);
        }
        // 5100 ms runs just past the RACK at 5000 ms. The '+' fed next is then an answer to that
        // RACK, so it leads to a resend without marking the frame as taken again.
        PumpManual(c.silenceMs);
        memport::Feed(c.last);
        PumpManual(100);
        // The old character only triggered a resend, so that row still needs a new '0' to complete
        // the send.
        if (!c.last.empty()) {
            memport::Feed({'0'});
            PumpManual(100);
        }
        // The flag has to be read after completion and before the next DLTxData, which clears it.
        EXPECT_EQ(DLTxTakenAgain(), c.takenAgain);
        EXPECT_EQ(Codes().back(), DL_EV_TX_COMPLETE);
        EXPECT_EQ(DLTxData(5, data), 0u);
        EXPECT_FALSE(DLTxTakenAgain());  // a new send starts clean
        DLClose();
    }
}

TEST_F(DataLink, TxAckAlternatesFromZeroAfterAnInit) {
    Connect();
    // Without a pending frame there is nothing to acknowledge, so the call is refused and the
    // alternation does not advance: the first real ACK below is still '0'.
    EXPECT_EQ(DLTxAck(), DL_ERR_NO_FRAME);
    for (uint8_t expected : {'0', '1', '0'}) {
        memport::Feed(AdapterFrame({0x14, 0x09}));
        Tick();
        EXPECT_EQ(DLTxAck(), 0u);
        EXPECT_THAT(memport::TakeWritten(), ElementsAre(expected));
    }
    EXPECT_EQ(DLTxAck(), DL_ERR_NO_FRAME);  // twice for one frame
    EXPECT_TRUE(memport::TakeWritten().empty());
    memport::Feed(AdapterFrame({0x14, 0x09}));
    Tick();
    EXPECT_EQ(DLTxNack(), 0u);
    EXPECT_THAT(memport::TakeWritten(), ElementsAre('N'));
    // A NACK releases the frame but leaves the host's character at the last ACK sent, so the
    // alternation continues from there.
    EXPECT_EQ(DLStateForTest().HostAck[0], '0');
}

struct OpenCase {
    uint8_t port;
    uint32_t msgNo;
    uint32_t result;
};

// Valid ports are 1 to 9; valid message numbers are 0, 1 and 1024 to 65530. The rows sit on both
// sides of these limits. The last row breaks both rules and expects the port error, which fixes
// the order of the checks.
TEST_F(DataLink, OpenChecksPortThenMessageNumber) {
    const OpenCase cases[] = {
        {0, 0, DL_ERR_PORT},
        {10, 0, DL_ERR_PORT},
        {9, 0, 0},
        {1, 1, 0},
        {1, 1024, 0},
        {1, 65530, 0},
        {1, 2, DL_ERR_MSG_NO},
        {1, 1023, DL_ERR_MSG_NO},
        {1, 65531, DL_ERR_MSG_NO},
        {0, 2, DL_ERR_PORT},
    };
    for (const OpenCase &c : cases) {
        DLLinkParams p = Params();
        p.ComPortNo = c.port;
        p.WmMsgNo = c.msgNo;
        EXPECT_EQ(DLOpen(nullptr, 0, &p), c.result) << int(c.port) << " " << c.msgNo;
        DLLinkParams out{};
        DLGetParams(&out);
        // A successful open reports busy because the handshake has only begun; a refused one
        // leaves the link idle.
        EXPECT_EQ(out.LinkStatus, c.result == 0 ? DL_STATE_BUSY : DL_STATE_IDLE);
        EXPECT_EQ(out.LinkVersion, 100u);
        EXPECT_EQ(out.ApiVersion, 1u);
        DLClose();
    }
}

TEST_F(DataLink, OpenRefusesWhileOpeningOrConnectedAndReportsAPortOrTimerFailure) {
    DLLinkParams p = Params();
    Open();
    EXPECT_EQ(DLOpen(nullptr, 0, &p), DL_ERR_IN_PROGRESS);
    memport::Feed({'+', 'I'});
    // The adapter's bytes are already waiting, and 1100 ms takes the link past its first INIT at
    // 1000 ms.
    PumpManual(1100);
    ASSERT_TRUE(DLStateForTest().Connected);
    EXPECT_EQ(DLOpen(nullptr, 0, &p), DL_ERR_ALREADY_OPEN);
    DLClose();
    memport::FailNextOpen();
    EXPECT_EQ(DLOpen(nullptr, 0, &p), DL_ERR_PORT_OPEN);
    // A failed port open must not leave a timer running.
    EXPECT_EQ(DLStateForTest().TimerId, 0u);
}

TEST_F(DataLink, TxDataChecksStateAndLength) {
    uint8_t data[19] = {};
    Open();
    EXPECT_EQ(DLTxData(1, data), DL_ERR_IN_PROGRESS);  // handshake running
    // Passes the ten-second open timeout, after which the error changes from "in progress" to "not
    // connected".
    PumpManual(11000);                                 // and failed
    EXPECT_EQ(DLTxData(1, data), DL_ERR_NOT_CONNECTED);
    memport::Reset();
    Connect();
    EXPECT_EQ(DLTxData(19, data), DL_ERR_TOO_LONG);
    // An empty send is valid and travels as start, a zero checksum and end. It still has to be
    // acknowledged like any other, hence the '0' below before the send of 18 bytes, the longest
    // allowed.
    EXPECT_EQ(DLTxData(0, data), 0u);
    EXPECT_THAT(memport::TakeWritten(), ElementsAre(0x5B, 0x00, 0x5D));
    memport::Feed({'0'});
    PumpManual(50);
    EXPECT_EQ(DLTxData(18, data), 0u);
}

TEST_F(DataLink, CloseDuringASendRaisesNoEvent) {
    Connect();
    const uint8_t data[] = {0x51};
    ASSERT_EQ(DLTxData(1, data), 0u);
    DLClose();
    // Longer than the nine seconds after which an unanswered send would report "not responding",
    // so a send that outlived the close would show up here.
    PumpManual(10000);
    EXPECT_TRUE(Events.empty());
    EXPECT_FALSE(memport::IsOpen());
    DLLinkParams p{};
    DLGetParams(&p);
    EXPECT_EQ(p.LinkStatus, DL_STATE_IDLE);
}

TEST_F(DataLink, EventsArePostedWhenAMessageNumberIsGiven) {
    struct Posted {
        uint32_t message;
        uintptr_t code;
    };
    // Static storage lets the window procedure below use the vector without a capture. It outlives
    // the test, so it is cleared first in case the test is repeated in one process.
    static std::vector<Posted> posted;
    posted.clear();
    MSGWnd wnd = MSGCreateWindow(
        [](MSGWnd, uint32_t m, uintptr_t w, intptr_t, void *) {
            posted.push_back({m, w});
        },
        nullptr);
    DLLinkParams p = Params();
    p.WmMsgNo = 1024;
    ASSERT_EQ(DLOpen(wnd, 0, &p), 0u);
    PumpManual(1000);
    memport::Feed({'+', 'I'});
    PumpManual(100);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].message, 1024u);
    EXPECT_EQ(posted[0].code, DL_EV_CONNECTED);
    // Params still sets the callback, so this shows that a message number takes precedence over
    // it.
    EXPECT_TRUE(Events.empty());  // the callback is not used
    // A refused post loses the event; the frame stays pending.
    MSGDestroyWindow(wnd);
    // With the window gone the event for this frame cannot be delivered, yet the frame itself is
    // received and can still be fetched.
    memport::Feed(AdapterFrame({0x14, 0x00}));
    PumpManual(50);
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_TRUE(DLStateForTest().RxPending);
}

// Uses no fixture, as the lookup needs neither port nor clock. DL_ERR_NOT_CONNECTED has no text of
// its own and gets the same fallback as the number 0x204.
TEST(DataLinkErrorText, MapsEveryCodeAndFallsBackForOthers) {
    EXPECT_STREQ(DLErrorText(DL_ERR_ALREADY_OPEN), "Data Link is Already Open.");
    EXPECT_STREQ(DLErrorText(DL_ERR_TIMER), "Timer Not Available (Close Other Applications).");
    EXPECT_STREQ(DLErrorText(DL_ERR_NO_FRAME), "ACK attempted when no Data Frame present.");
    EXPECT_STREQ(DLErrorText(DL_ERR_TOO_LONG), "Tx Data Field Too Long.");
    EXPECT_STREQ(DLErrorText(DL_ERR_NOT_CONNECTED), "Unknown Data Link Error Code");
    EXPECT_STREQ(DLErrorText(0x204), "Unknown Data Link Error Code");
}

}  // namespace
