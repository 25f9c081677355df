// Transfer descriptors and how a sequence maps onto library operations.
#include <gtest/gtest.h>

#include <sstream>

#include "transfer_plan.h"

namespace tools {
namespace {

// Splits on whitespace as a shell would for plain arguments; runs of blanks give no empty words.
// An empty line yields an empty vector, which is how the first row of the error table reaches
// parseTransfer with no message at all.
std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

TEST(ParseTransfer, MessagesAddressesAndFills) {
    // Each write takes as many data words as its length unless a fill ends the list: w3 takes
    // 0x00, 0x10 and 7, so r16 starts the next message, while 0xfe+ alone supplies all four bytes
    // of w4.
    const auto p = parseTransfer(words("w3@0x50 0x00 0x10 7 r16 w4@0x20 0xfe+ r2@0x21 w3 0x05="), false);
    ASSERT_TRUE(p) << p.error;
    const std::vector<TransferMessage> &m = *p;
    // The size is asserted, not just expected, because the lines below index up to m[4].
    ASSERT_EQ(m.size(), 5u);
    EXPECT_FALSE(m[0].read);
    // addr8 is the 7-bit address shifted left by one, 0x50 to 0xA0. The low bit stays 0 for reads
    // too, so r2@0x21 gives 0x42 and the write after it can inherit that value unchanged.
    EXPECT_EQ(m[0].addr8, 0xA0);
    EXPECT_EQ(m[0].data, (std::vector<uint8_t>{0x00, 0x10, 0x07}));
    EXPECT_TRUE(m[1].read);
    EXPECT_EQ(m[1].addr8, 0xA0);  // the address of the message before
    EXPECT_EQ(m[1].length, 16u);
    EXPECT_EQ(m[2].data, (std::vector<uint8_t>{0xFE, 0xFF, 0x00, 0x01}));  // + counts up and wraps
    EXPECT_EQ(m[3].addr8, 0x42);
    EXPECT_EQ(m[4].addr8, 0x42);
    EXPECT_EQ(m[4].data, (std::vector<uint8_t>{0x05, 0x05, 0x05}));
    EXPECT_EQ((*parseTransfer(words("w3@0x50 0x02-"), false))[0].data, (std::vector<uint8_t>{0x02, 0x01, 0x00}));
    // With true as the second argument the address is already in 8-bit form, so 0xae is kept
    // instead of being shifted or refused.
    EXPECT_EQ((*parseTransfer(words("r1@0xae"), true))[0].addr8, 0xAE);
}

TEST(ParseTransfer, ErrorsNameTheMessage) {
    // Each row pairs a line with the complete error text, compared for equality, so rewording a
    // message means changing it here. Messages are counted from 1. Data ends at the next message
    // word, hence "got 1" for w2@0x50 0x00 r1; a byte beyond the length is taken for a message,
    // hence the complaint about '6'.
    const std::pair<const char *, const char *> cases[] = {
        {"", "Error: transfer needs at least one message, e.g. w1@0x50 0x00 r8"},
        {"x4@0x50", "Error: invalid message 'x4@0x50' (expected rLEN[@ADDR] or wLEN[@ADDR], e.g. w2@0x50)"},
        {"r@0x50", "Error: invalid message 'r@0x50' (expected rLEN[@ADDR] or wLEN[@ADDR], e.g. w2@0x50)"},
        {"r4@", "Error: invalid message 'r4@' (expected rLEN[@ADDR] or wLEN[@ADDR], e.g. w2@0x50)"},
        {"r0x4@0x50", "Error: invalid message 'r0x4@0x50' (expected rLEN[@ADDR] or wLEN[@ADDR], e.g. w2@0x50)"},
        {"r4", "Error: message 1 'r4' needs an address: the first message names its device, e.g. r4@0x50"},
        {"r70000@0x50", "Error: message 1 'r70000@0x50' is too long (at most 65535 bytes)"},
        {"r4@0x80", "Error: 0x80 is not a 7-bit address; did you mean 0x40, or --8bit?"},
        {"w2@0x50 0x00", "Error: message 1 'w2@0x50' needs 2 data bytes, got 1"},
        {"w2@0x50 0x00 r1", "Error: message 1 'w2@0x50' needs 2 data bytes, got 1"},
        {"w1@0x50 0x100", "Error: invalid data byte '0x100' in message 1 'w1@0x50' (expected 0x00..0xff, optionally "
                          "followed by =, + or -)"},
        {"w1@0x50 5 w1 ab",
         "Error: invalid data byte 'ab' in message 2 'w1' (expected 0x00..0xff, optionally followed by =, + or -)"},
        {"w1@0x50 5 6", "Error: invalid message '6' (expected rLEN[@ADDR] or wLEN[@ADDR], e.g. w2@0x50)"},
    };
    for (const auto &[line, error] : cases)
        EXPECT_EQ(parseTransfer(words(line), false).error, error) << line;
}

// A step as text: W/R/WR, address, data or length, flags.
std::string show(const TransferStep &s) {
    // The cast prints the address as a number where a byte type would print as a character.
    // std::hex stays in force on the stream, so both lengths switch back to decimal; each kind
    // passes at least one of them, which leaves the message index decimal as well.
    std::ostringstream out;
    out << (s.kind == StepKind::Write ? "W" : s.kind == StepKind::Read ? "R" : "WR") << std::hex << " " << int(s.addr8);
    if (s.kind != StepKind::Read)
        out << " [" << std::dec << s.data.size() << "]";
    if (s.kind != StepKind::Write)
        out << " rx" << std::dec << s.rxLength;
    out << (s.nack ? " nack" : "") << (s.stop ? " stop" : "") << " m" << s.message;
    return out.str();
}

// Returns the steps as text, or the planner's error as the only element, so one expected list
// serves both outcomes. The parse result is dereferenced unchecked: the line must be a valid
// descriptor with 7-bit addresses.
std::vector<std::string> plan(const std::string &line, bool firmware2, uint32_t maxTx = 4096, uint32_t maxRx = 4096) {
    const auto steps = planTransfer(*parseTransfer(words(line), false), {maxTx, maxRx, firmware2});
    if (!steps)
        return {steps.error};
    std::vector<std::string> out;
    for (const TransferStep &s : *steps)
        out.push_back(show(s));
    return out;
}

// One row: the descriptor, the adapter's limits for a single operation, and the expected output of
// plan(). The m number in a step counts from 0, whereas error texts count from 1.
struct PlanCase {
    const char *line;
    bool firmware2;
    uint32_t maxTx, maxRx;
    std::vector<std::string> steps;
};

TEST(PlanTransfer, MapsSequencesOntoOperations) {
    // In the split rows, ten bytes at a limit of 4 become 4, 4 and 2. Only the last piece carries
    // stop, and for a read only the last piece carries nack, since an earlier one would end the
    // read too soon. A read of 10 with maxRx 4 also stays out of the combined command, even on
    // firmware 2.
    const PlanCase cases[] = {
        // A short write and a read of the same device: one combined command.
        {"w2@0x50 0 0x10 r16", true, 4096, 4096, {"WR a0 [2] rx16 stop m1"}},
        // Older firmware: a write without stop, then a read after the repeated start.
        {"w2@0x50 0 0x10 r16", false, 4096, 4096, {"W a0 [2] m0", "R a0 rx16 nack stop m1"}},
        // 13 bytes do not fit the combined command.
        {"w13@0x50 0= r1", true, 4096, 4096, {"W a0 [13] m0", "R a0 rx1 nack stop m1"}},
        // A read of another device is not combined.
        {"w1@0x50 0 r1@0x51", true, 4096, 4096, {"W a0 [1] m0", "R a2 rx1 nack stop m1"}},
        // A read followed by more messages ends without stop, last byte not acknowledged.
        {"r2@0x50 w1@0x51 9", true, 4096, 4096, {"R a0 rx2 nack m0", "W a2 [1] stop m1"}},
        {"w0@0x50", true, 4096, 4096, {"W a0 [0] stop m0"}},
        // Messages longer than one operation continue with address 0xff.
        {"w10@0x50 1+", false, 4, 4096, {"W a0 [4] m0", "W ff [4] m0", "W ff [2] stop m0"}},
        {"r10@0x50", false, 4096, 4, {"R a0 rx4 m0", "R ff rx4 m0", "R ff rx2 nack stop m0"}},
        {"w1@0x50 0 r10", true, 4096, 4, {"W a0 [1] m0", "R a0 rx4 m1", "R ff rx4 m1", "R ff rx2 nack stop m1"}},
        // What the adapter cannot do.
        {"r0@0x50",
         true,
         4096,
         4096,
         {"Error: message 1 'r0@0x50' cannot be done: the adapter reads at least one byte"}},
        {"w1@0x00 5 r1",
         true,
         4096,
         4096,
         {"Error: message 2 'r1' reads from the general call address 0x00, which can only be written"}},
        {"r2@0x50 r2",
         false,
         4096,
         4096,
         {"Error: message 1 'r2@0x50' cannot be done: a read followed by another message needs adapter firmware 2.00 "
          "or later"}},
    };
    for (const PlanCase &c : cases)
        EXPECT_EQ(plan(c.line, c.firmware2, c.maxTx, c.maxRx), c.steps) << c.line;
}

}  // namespace
}  // namespace tools
