// Failure lines and exit statuses.
#include <gtest/gtest.h>

#include "codes.h"
#include "report.h"

namespace tools {
namespace {

// One row of the table below: outcome and code go in as the link's result, while exitStatus and
// message are what must come back. The message is compared whole, so any change of wording or
// punctuation in the report has to be made here too.
struct FailureCase {
    link::Outcome outcome;
    uint32_t code;
    int exitStatus;
    const char *message;
};

TEST(DescribeFailure, NamesTheCodeAndWhatToDo) {
    // The messages print this choice as "/dev/ttyUSB0 (COM1)", path first and then the COM number.
    const PortChoice port{"1", 1, "/dev/ttyUSB0"};
    // Only the missing acknowledge exits 1, because the adapter worked and the device did not
    // answer; the other link failures exit 3. 130 is the shell's 128 plus SIGINT's 2. The unknown
    // code is made by adding 0x100 to a completion code, which gives the 0x219 in its message.
    // Timeout and Interrupted carry code 0, and their messages print no code.
    const FailureCase cases[] = {
        {link::Outcome::Failed, I2C_NOT_RESPONDING, 3,
         "Error: no answer from the adapter on /dev/ttyUSB0 (COM1): check the cable and power"},
        {link::Outcome::Failed, I2C_SLAVE_NACK, 1,
         "Error: reading: the device does not acknowledge: check the address and that it is powered"},
        {link::Outcome::Failed, I2C_BUS_ERROR, 3,
         "Error: reading: I2C Bus Error Detected (I2C_BUS_ERROR, 0x114); check the bus wiring and pull-up resistors"},
        {link::Outcome::Failed, I2C_MASTER_RX_COMPLETE + 0x100, 3,
         "Error: reading: Unknown Vantik Event Code (UNKNOWN, 0x219)"},
        {link::Outcome::Refused, I2C_ERR_OPEN_PARAM, 3,
         "Error: reading: the library refused: Invalid Open Parameter (I2C_ERR_OPEN_PARAM, 0x305); check that the port "
         "exists and that no other program uses it"},
        {link::Outcome::Refused, I2C_ERR_FIRMWARE, 3,
         "Error: reading: the library refused: Requires Vantik Firmware Upgrade (I2C_ERR_FIRMWARE, 0x327); this needs "
         "adapter firmware 2.00 or later"},
        {link::Outcome::Timeout, 0, 3,
         "Error: reading: no answer from the adapter on /dev/ttyUSB0 (COM1) in time: check the cable and power"},
        {link::Outcome::Interrupted, 0, 130, "Interrupted while reading; the link is closed"},
    };
    for (const FailureCase &c : cases) {
        const Failure f = describeFailure("reading", {c.outcome, c.code}, port);
        EXPECT_EQ(f.exitStatus, c.exitStatus) << c.message;
        EXPECT_EQ(f.message, c.message);
    }
}

// Only the blocking call's own success exits 0; a failure report never
// does, whatever code it carries: over the whole code space, completions
// and unknown codes included.
TEST(DescribeFailure, NoCodeButSuccessExitsZero) {
    const PortChoice port{"1", 1, "/dev/ttyUSB0"};
    for (uint32_t code = 0; code <= 0xFFF; ++code) {
        // Success gives 0, a missing acknowledge 1, and the other 4094 codes of the loop 3,
        // whether they have a name or not.
        const int expected = code == BUS_OK ? 0 : code == I2C_SLAVE_NACK ? 1 : 3;
        EXPECT_EQ(codeInfo(code).exitStatus, expected) << std::hex << code;
        for (const link::Outcome outcome : {link::Outcome::Failed, link::Outcome::Refused}) {
            // BUS_OK is the one code whose table status is 0, so the nonzero check below leaves it
            // out.
            if (code == BUS_OK)
                continue;
            EXPECT_NE(describeFailure("writing", {outcome, code}, port).exitStatus, 0) << std::hex << code;
        }
    }
    // The largest 32-bit value lies far outside the loop's range and must still be looked up as a
    // plain failure.
    EXPECT_EQ(codeInfo(0xFFFFFFFFu).exitStatus, 3);
}

// A link that failed after the adapter had answered is not an absent adapter.
TEST(DescribeFailure, TellsANoisyLineFromAnAbsentAdapter) {
    const PortChoice port{"1", 1, "/dev/ttyUSB0"};
    const link::Result notResponding{link::Outcome::Failed, I2C_NOT_RESPONDING};
    link::LineReport noisy;
    // answered says that the adapter was heard at least once, counted that the error counts below
    // mean something. The noisy wording needs both, and errors in the counts.
    noisy.answered = noisy.counted = true;
    noisy.checksumErrors = 12;
    // A count of one checks the singular, "1 frame", beside the plurals of 12 and 3.
    noisy.resends = 1;
    noisy.reopens = 3;
    link::LineReport unlogged;
    unlogged.answered = true;
    // Copied after answered is set, so quiet differs from unlogged only in counted: zero errors
    // that were really counted, not merely unknown.
    link::LineReport quiet = unlogged;
    quiet.counted = true;
    const struct {
        link::Result result;
        link::LineReport line;
        const char *message;
    } cases[] = {
        {notResponding, noisy,
         "Error: writing: the line to the adapter on /dev/ttyUSB0 (COM1) is noisy (12 checksum errors, 1 frame sent "
         "again; 3 reopenings): check the cable and its connectors, and keep it short and away from "
         "interference"},
        {{link::Outcome::Timeout, 0},
         unlogged,
         "Error: writing: the adapter on /dev/ttyUSB0 (COM1) answered, then the link failed: the line may be noisy or "
         "the adapter lost power; check the cable and power (--log FILE --log-level 3 shows the line's errors)"},
        // The counts show a clean line: the adapter went away.
        {notResponding, quiet, "Error: no answer from the adapter on /dev/ttyUSB0 (COM1): check the cable and power"},
        // It never answered, whatever the counts say.
        {notResponding, {}, "Error: no answer from the adapter on /dev/ttyUSB0 (COM1): check the cable and power"},
        // Not a failure of the link.
        {{link::Outcome::Failed, I2C_BUS_ERROR},
         noisy,
         "Error: writing: I2C Bus Error Detected (I2C_BUS_ERROR, 0x114); check the bus wiring and pull-up resistors"},
    };
    for (const auto &c : cases) {
        const Failure f = describeFailure("writing", c.result, port, c.line);
        // The exit status is 3 in all these cases, so only the message tells them apart.
        EXPECT_EQ(f.exitStatus, 3);
        EXPECT_EQ(f.message, c.message);
    }
}

}  // namespace
}  // namespace tools
