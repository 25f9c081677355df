// Failure lines and exit statuses.
#include <gtest/gtest.h>

#include "report.h"

namespace tools {
namespace {

struct FailureCase {
    link::Outcome outcome;
    uint32_t code;
    int exitStatus;
    const char *message;
};

TEST(DescribeFailure, NamesTheCodeAndWhatToDo) {
    const PortChoice port{1, "/dev/ttyUSB0", false};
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

}  // namespace
}  // namespace tools
