// Reads kept when two copies agree, against a scripted line.
#include <gtest/gtest.h>

#include <algorithm>

#include "agreed_read.h"

namespace tools {
namespace {

// A block of 12 bytes on a line that answers the reads in turn: a read
// garbled at a chosen count, each part read noted as "from+count".
struct ScriptedLine {
    std::vector<uint8_t> block = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    std::vector<int> garbled;  // reads (counted from 0) whose first byte arrives wrong
    std::vector<std::string> reads;
    link::Result failAt{};  // the result of read number failRead
    int failRead = -1;

    PartReader reader() {
        return [this](uint32_t from, uint32_t count, std::vector<uint8_t> &out) {
            const int n = static_cast<int>(reads.size());
            reads.push_back(std::to_string(from) + "+" + std::to_string(count));
            if (n == failRead)
                return failAt;
            const size_t at = out.size();
            out.insert(out.end(), block.begin() + from, block.begin() + from + count);
            if (std::find(garbled.begin(), garbled.end(), n) != garbled.end())
                out[at] ^= 0x80;
            return link::Result{};
        };
    }
};

TEST(ReadAgreed, KeepsABlockOnceTwoCopiesAgree) {
    const struct {
        std::vector<int> garbled;
        bool split;
        unsigned copies;
        std::vector<std::string> reads;
    } cases[] = {
        {{}, false, 2, {"0+12", "0+12"}},
        {{0}, false, 3, {"0+12", "0+12", "0+12"}},
        // Split copies: the second part first, each copy at a point of its own.
        {{}, true, 2, {"0+12", "2+10", "0+2"}},
        {{1}, true, 3, {"0+12", "2+10", "0+2", "4+8", "0+4"}},
    };
    for (const auto &c : cases) {
        ScriptedLine line;
        line.garbled = c.garbled;
        std::vector<uint8_t> out = {0xEE};
        const AgreedRead a = readAgreed(12, nullptr, c.split, line.reader(), out);
        EXPECT_TRUE(a.ok());
        EXPECT_EQ(a.copies, c.copies);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), line.block);
        EXPECT_EQ(out[0], 0xEE);  // appended
        EXPECT_EQ(line.reads, c.reads);
    }
}

TEST(ReadAgreed, OneCopyEqualToTheExpectedBytesIsEnough) {
    ScriptedLine line;
    std::vector<uint8_t> out;
    const AgreedRead a = readAgreed(12, line.block.data(), true, line.reader(), out);
    EXPECT_TRUE(a.ok());
    EXPECT_EQ(a.copies, 1u);
    EXPECT_EQ(out, line.block);
}

TEST(ReadAgreed, UnsettledAfterTheLastReadAndFailuresPassedOn) {
    // Bytes that differ at every read never settle.
    std::vector<uint8_t> out;
    int n = 0;
    const PartReader changing = [&](uint32_t, uint32_t count, std::vector<uint8_t> &copy) {
        copy.insert(copy.end(), count, static_cast<uint8_t>(n++));
        return link::Result{};
    };
    const AgreedRead a = readAgreed(4, nullptr, false, changing, out);
    EXPECT_TRUE(a.unsettled);
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(a.copies, MAX_BLOCK_READS);
    EXPECT_TRUE(out.empty());

    ScriptedLine line;
    line.failRead = 1;
    line.failAt = {link::Outcome::Failed, I2C_SLAVE_NACK};
    const AgreedRead failed = readAgreed(12, nullptr, false, line.reader(), out);
    EXPECT_FALSE(failed.unsettled);
    EXPECT_EQ(failed.result.code, static_cast<uint32_t>(I2C_SLAVE_NACK));
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tools
