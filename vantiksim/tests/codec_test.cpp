#include <gtest/gtest.h>

#include <vector>

#include "codec.h"

namespace vantiksim {
namespace {

using Bytes = std::vector<uint8_t>;

struct EncodeCase {
    Bytes data;
    Bytes line;
};

TEST(Codec, EncodesFramesAsOnTheLine) {
    const EncodeCase cases[] = {
        {{0x01, 0x5B, 0x20}, {0x5B, 0x01, 0x24, 0xA4, 0x20, 0x84, 0x5D}},
        {{0xD0}, {0x5B, 0xD0, 0x24, 0xCF, 0x5D}},  // the checksum 0x30 is itself stuffed
        {{}, {0x5B, 0x00, 0x5D}},
        {{0x24, 0x11, 0x13, 0x1B}, {0x5B, 0x24, 0xDB, 0x24, 0xEE, 0x24, 0xEC, 0x24, 0xE4, 0x9D, 0x5D}},
    };
    for (const EncodeCase &c : cases)
        EXPECT_EQ(encodeFrame(c.data), c.line) << ::testing::PrintToString(c.data);
}

TEST(Codec, EveryReservedValueIsStuffedAndNoOtherIs) {
    const Bytes reserved = {0x11, 0x13, 0x1B, 0x24, 0x2B, 0x2D, 0x30, 0x31, 0x49, 0x4E, 0x52, 0x5B, 0x5D};
    for (int v = 0; v < 256; ++v) {
        const bool expected = std::find(reserved.begin(), reserved.end(), v) != reserved.end();
        EXPECT_EQ(isReserved(static_cast<uint8_t>(v)), expected) << v;
        // No complement of a reserved value is reserved, so a stuffed pair
        // never carries a frame character.
        if (expected) {
            EXPECT_FALSE(isReserved(static_cast<uint8_t>(~v))) << v;
        }
    }
}

TEST(Codec, AckCharacterSequence) {
    EXPECT_EQ(nextAckChar('+'), '0');
    EXPECT_EQ(nextAckChar('0'), '1');
    EXPECT_EQ(nextAckChar('1'), '0');
}

// Feeds bytes and returns the events that are not None.
std::vector<LineEvent> feed(Receiver &rx, const Bytes &bytes) {
    std::vector<LineEvent> out;
    for (uint8_t b : bytes) {
        const LineEvent e = rx.push(b);
        if (e != LineEvent::None)
            out.push_back(e);
    }
    return out;
}

TEST(Receiver, RoundTripsEveryByteValue) {
    Receiver rx;
    for (int v = 0; v < 256; ++v) {
        const Bytes data = {static_cast<uint8_t>(v), 0x42};
        ASSERT_EQ(feed(rx, encodeFrame(data)), std::vector<LineEvent>{LineEvent::Frame}) << v;
        EXPECT_EQ(Bytes(rx.data(), rx.data() + rx.size()), data) << v;
    }
}

struct RxCase {
    const char *name;
    Bytes line;
    std::vector<LineEvent> events;
};

TEST(Receiver, ByteTable) {
    using E = LineEvent;
    const RxCase cases[] = {
        {"SOF EOF", {0x5B, 0x5D}, {E::NullFrame}},
        {"one body byte", {0x5B, 0x00, 0x5D}, {E::NullFrame}},
        {"EOF without SOF", {0x5D}, {E::NullFrame}},
        {"bad checksum", {0x5B, 0x01, 0x02, 0x5D}, {E::BadChecksum}},
        {"ACK characters", {'+', '-', '0', '1'}, {E::Ack, E::Ack, E::Ack, E::Ack}},
        {"single-byte frames", {'I', 'N', 'R'}, {E::Init, E::Nack, E::Rack}},
        {"flow control", {0x13, 0x11}, {E::Xoff, E::Xon}},
        {"reset", {0x1B, 0x1B, 0x1B}, {E::Reset}},
        {"two ESCs are no reset", {0x1B, 0x1B, 0x41, 0x1B}, {}},
        {"XON inside the reset", {0x1B, 0x11, 0x1B, 0x1B}, {E::Xon, E::Reset}},
        // An unstuffed ACK character inside a body is an ACK; the frame goes on.
        {"ACK inside a frame", {0x5B, 0x07, '0', 0xF9, 0x5D}, {E::Ack, E::Frame}},
        {"SOF restarts a frame", {0x5B, 0x01, 0x5B, 0x07, 0xF9, 0x5D}, {E::Frame}},
        {"escape before EOF", {0x5B, 0x07, 0xF9, 0x24, 0x5D}, {E::Frame}},
        {"reset drops a frame", {0x5B, 0x07, 0x1B, 0x1B, 0x1B, 0xF9, 0x5D}, {E::Reset, E::NullFrame}},
    };
    for (const RxCase &c : cases) {
        Receiver rx;
        EXPECT_EQ(feed(rx, c.line), c.events) << c.name;
    }
}

TEST(Receiver, DoubleEscapeComplementsOnce) {
    Receiver rx;
    // 24 24 A4 carries 0x5B; the checksum 0xA5 makes the sum 0.
    ASSERT_EQ(feed(rx, {0x5B, 0x24, 0x24, 0xA4, 0xA5, 0x5D}), std::vector<LineEvent>{LineEvent::Frame});
    EXPECT_EQ(Bytes(rx.data(), rx.data() + rx.size()), Bytes{0x5B});
}

TEST(Receiver, OverlongFrameIsJudgedOnItsFirstNineteenBytes) {
    Bytes body(18, 0x01);
    body.push_back(checksum(body.data(), body.size()));
    Bytes line = body;
    line.insert(line.begin(), 0x5B);
    line.push_back(0x05);  // beyond the 19th byte: dropped unseen
    line.push_back(0x06);
    line.push_back(0x5D);
    Receiver rx;
    ASSERT_EQ(feed(rx, line), std::vector<LineEvent>{LineEvent::Frame});
    EXPECT_EQ(rx.size(), 18u);

    line[1] = 0x02;
    EXPECT_EQ(feed(rx, line), std::vector<LineEvent>{LineEvent::BadChecksum});
}

// The fault on request loses the next 0x00 body byte, in either line form,
// once; the frame still sums to 0 and is taken with the byte missing.
TEST(Receiver, LostZeroBodyByteStillPassesTheChecksum) {
    const Bytes frame = {0x5B, 0x01, 0x00, 0x02, 0xFD, 0x5D};  // 01 00 02, checksum FD
    struct Case {
        const char *name;
        Bytes line;
    };
    const Case cases[] = {
        {"as sent", frame},
        {"complemented behind an escape", {0x5B, 0x01, 0x24, 0xFF, 0x02, 0xFD, 0x5D}},
        {"not a zero outside a frame", {0x00, 0x5B, 0x01, 0x00, 0x02, 0xFD, 0x5D}},
    };
    for (const Case &c : cases) {
        Receiver rx;
        rx.loseNextZero();
        ASSERT_EQ(feed(rx, c.line), std::vector<LineEvent>{LineEvent::Frame}) << c.name;
        EXPECT_EQ(Bytes(rx.data(), rx.data() + rx.size()), (Bytes{0x01, 0x02})) << c.name;
        EXPECT_EQ(rx.zerosLost(), 1u) << c.name;
        // Once only.
        ASSERT_EQ(feed(rx, frame), std::vector<LineEvent>{LineEvent::Frame}) << c.name;
        EXPECT_EQ(Bytes(rx.data(), rx.data() + rx.size()), (Bytes{0x01, 0x00, 0x02})) << c.name;
    }
}

// Restricted to one message type, the fault waits for a frame of that type:
// the zeros of other frames (an open command's, say) pass.
TEST(Receiver, LostZeroOfOneMessageTypeSkipsOtherFrames) {
    const Bytes other = {0x5B, 0x01, 0x00, 0x02, 0xFD, 0x5D};        // type 01: 01 00 02
    const Bytes write = {0x5B, 0x24, 0xEE, 0x00, 0x02, 0xED, 0x5D};  // type 11 (stuffed, as XON): 11 00 02
    Receiver rx;
    rx.loseNextZero(0x11);
    ASSERT_EQ(feed(rx, other), std::vector<LineEvent>{LineEvent::Frame});
    EXPECT_EQ(Bytes(rx.data(), rx.data() + rx.size()), (Bytes{0x01, 0x00, 0x02}));
    ASSERT_EQ(feed(rx, write), std::vector<LineEvent>{LineEvent::Frame});
    EXPECT_EQ(Bytes(rx.data(), rx.data() + rx.size()), (Bytes{0x11, 0x02}));
    EXPECT_EQ(rx.zerosLost(), 1u);
}

}  // namespace
}  // namespace vantiksim
