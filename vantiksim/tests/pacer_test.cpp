// The line's timing in both directions, under a clock the test sets.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "pacer.h"

namespace vantiksim {
namespace {

constexpr uint64_t B = LINE_BYTE_NS;

// Every received byte up to nowNs, with the time it came in.
std::vector<std::pair<uint8_t, uint64_t>> receiveUntil(LinePacer &line, uint64_t nowNs) {
    std::vector<std::pair<uint8_t, uint64_t>> got;
    uint8_t b;
    for (uint64_t at; line.received(nowNs, &b, &at);)
        got.emplace_back(b, at);
    return got;
}

TEST(LinePacer, ByteTimeIsTenBitsAt19200) { EXPECT_EQ(B, 520833u); }

// A burst from the host comes in one byte time after another, however fast
// it was written; a byte after a pause takes one byte time from its write.
TEST(LinePacer, HostBytesComeInAtTheLineRate) {
    LinePacer line(B);
    const uint64_t t0 = 1000000;
    for (uint8_t b : {0x5B, 0x01, 0x5D})
        line.hostWrote(b, t0);
    EXPECT_EQ(line.nextDueNs(), t0 + B);
    EXPECT_TRUE(receiveUntil(line, t0 + B - 1).empty());
    const auto got = receiveUntil(line, t0 + 10 * B);
    const std::vector<std::pair<uint8_t, uint64_t>> expected = {{0x5B, t0 + B}, {0x01, t0 + 2 * B}, {0x5D, t0 + 3 * B}};
    EXPECT_EQ(got, expected);
    line.hostWrote(0x2B, t0 + 20 * B);
    EXPECT_EQ(receiveUntil(line, t0 + 30 * B), (std::vector<std::pair<uint8_t, uint64_t>>{{0x2B, t0 + 21 * B}}));
    EXPECT_EQ(line.nextDueNs(), UINT64_MAX);
}

// Bytes to the host follow each other without a gap; one that starts after
// the wire went idle starts when it is given.
TEST(LinePacer, BytesToTheHostLeaveAtTheLineRate) {
    LinePacer line(B);
    const uint64_t t0 = 5000000;
    line.send(0x30, t0);
    uint8_t b = 0;
    uint64_t at = 0;
    EXPECT_FALSE(line.sent(t0 + B - 1, &b, &at));
    EXPECT_EQ(line.nextDueNs(), t0 + B);
    ASSERT_TRUE(line.sent(t0 + 3 * B, &b, &at));  // seen late: it got there on time
    EXPECT_EQ(b, 0x30);
    EXPECT_EQ(at, t0 + B);
    line.send(0x5B, t0);  // given before the wire was free: follows at once
    ASSERT_TRUE(line.sent(t0 + 3 * B, &b, &at));
    EXPECT_EQ(at, t0 + 2 * B);
    line.send(0x5D, t0 + 10 * B);
    ASSERT_TRUE(line.sent(t0 + 11 * B, &b, &at));
    EXPECT_EQ(at, t0 + 11 * B);
    EXPECT_FALSE(line.sending());
}

TEST(LinePacer, WithoutPacingEveryByteIsThroughAtOnce) {
    LinePacer line(0);
    line.hostWrote(0x41, 7);
    line.hostWrote(0x42, 7);
    EXPECT_EQ(receiveUntil(line, 7).size(), 2u);
    line.send(0x43, 7);
    uint8_t b;
    uint64_t at;
    EXPECT_TRUE(line.sent(7, &b, &at));
    EXPECT_EQ(at, 7u);
}

}  // namespace
}  // namespace vantiksim
