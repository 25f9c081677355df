// The probe method per address and the scan range of detect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "detect_plan.h"

namespace tools {
namespace {

using ::testing::HasSubstr;

// The addresses sit on both sides of each change of method: 0x2F/0x30, 0x37/0x38, 0x4F/0x50 and
// 0x5F/0x60. Auto thus reads 0x30..0x37 and 0x50..0x5F and uses a quick write elsewhere.
TEST(DetectPlan, EepromRangesAreReadAndTheRestWritten) {
    const auto R = ProbeMethod::ReadByte;
    const auto W = ProbeMethod::QuickWrite;
    const struct {
        uint8_t addr;
        ProbeMethod automatic;
    } cases[] = {
        {0x00, W}, {0x08, W}, {0x2F, W}, {0x30, R}, {0x37, R}, {0x38, W}, {0x4F, W},
        {0x50, R}, {0x57, R}, {0x5F, R}, {0x60, W}, {0x77, W}, {0x7F, W},
    };
    for (const auto &c : cases) {
        // The cast makes a failure print the address as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(probeMethod(c.addr, ProbeMode::Auto), c.automatic) << int(c.addr);
        EXPECT_EQ(probeMethod(c.addr, ProbeMode::QuickWrite), W) << int(c.addr);
        // The general call address takes no read, even with -r.
        EXPECT_EQ(probeMethod(c.addr, ProbeMode::ReadByte), c.addr == 0 ? W : R) << int(c.addr);
    }
}

// The flag only widens the limits from 0x08..0x77 to 0x00..0x7f; the range itself still comes from
// the arguments. FIRST may equal LAST, which scans one address.
TEST(DetectPlan, RangesAsI2cdetectTakesThem) {
    const struct {
        std::vector<std::string> args;
        bool all;
        uint8_t first, last;
        const char *error;  // nullptr: valid
    } cases[] = {
        {{}, false, 0x08, 0x77, nullptr},
        {{}, true, 0x00, 0x7F, nullptr},
        {{"0x50", "0x57"}, false, 0x50, 0x57, nullptr},
        {{"0x20", "0x20"}, false, 0x20, 0x20, nullptr},
        {{"0", "0x7f"}, true, 0x00, 0x7F, nullptr},
        {{"0x03", "0x10"}, false, 0, 0, "FIRST 0x03 is out of range (expected 0x08..0x77); -a scans 0x00..0x7f"},
        {{"0x08", "0x78"}, false, 0, 0, "LAST 0x78 is out of range (expected 0x08..0x77); -a scans 0x00..0x7f"},
        {{"0x08", "0x80"}, true, 0, 0, "LAST 0x80 is out of range (expected 0x00..0x7f)"},
        {{"0x50", "0x40"}, false, 0, 0, "Error: LAST 0x40 is below FIRST 0x50"},
        {{"0x50"}, false, 0, 0, "Error: detect takes FIRST and LAST together"},
        {{"x", "0x50"}, false, 0, 0, "Error: invalid FIRST 'x'"},
    };
    for (const auto &c : cases) {
        const Parsed<ScanRange> r = scanRange(c.args, c.all);
        if (c.error) {
            EXPECT_FALSE(r);
            // A substring match, as some rows quote only part of the message. Their first and last
            // are fillers that are not compared.
            EXPECT_THAT(r.error, HasSubstr(c.error));
            continue;
        }
        // Must be an ASSERT: the lines below dereference r, which holds a range only on success.
        ASSERT_TRUE(r) << r.error;
        EXPECT_EQ(r->first, c.first);
        EXPECT_EQ(r->last, c.last);
    }
}

// The first argument stands for -q, the second for -r. With neither, the method is left to the
// address, as in the table of the first test.
TEST(DetectPlan, QuickAndReadForceOneMethodButNotBoth) {
    EXPECT_EQ(*probeMode(false, false), ProbeMode::Auto);
    EXPECT_EQ(*probeMode(true, false), ProbeMode::QuickWrite);
    EXPECT_EQ(*probeMode(false, true), ProbeMode::ReadByte);
    EXPECT_THAT(probeMode(true, true).error, HasSubstr("-q and -r cannot be combined"));
}

}  // namespace
}  // namespace tools
