// Faults found by fuzzing, the noisy-line soak and the vanishing-adapter
// runs, each pinned by the smallest case that shows it.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "fake_datalink.h"
#include "i2clink.h"
#include "link_params.h"
#include "log.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<uint32_t> Notified;
void Record(uint32_t code) { Notified.push_back(code); }

I2CLinkParams Params() { return TestLinkParams(Record); }

const I2CLinkState &S() { return I2CStateForTest(); }

class I2CLinkRegression : public ::testing::Test {
protected:
    void SetUp() override {
        fakedl::Reset();
        Notified.clear();
    }
    void TearDown() override {
        I2CClose();
        fakedl::Reset();
    }
};

// A refusal as "not open" sets MasterStatus to idle even while the open waits
// for the adapter. A second I2COpen then used to pass its in-progress check,
// allocate the buffers again over the running ones (which leaked), and, when
// the data link refused, release them and close the log under the running
// handshake; the link then opened with no buffers, and the next slave message
// was copied through a null position.
TEST_F(I2CLinkRegression, ASecondOpenWhileTheFirstWaitsIsRefusedAfterAnyNotOpenRefusal) {
    const uint8_t byte = 0;
    // Each refused as not open, leaving MasterStatus idle.
    const std::vector<std::pair<const char *, std::function<uint32_t()>>> refusals = {
        {"master transmit", [&] { return I2CMasterTx(0xA0, &byte, 1, 1); }},
        {"collect master", [] { return I2CGetMasterRxMsg(0, nullptr); }},
        {"slave transmit", [&] { return I2CSlaveTx(&byte, 1); }},
        {"collect slave", [] { return I2CGetSlaveRxMsg(0, nullptr); }},
        {"change address", [] { return I2CChangeSlaveAddress(0x72); }},
    };
    for (const auto &[name, refused] : refusals) {
        SCOPED_TRACE(name);
        I2CLinkParams p = Params();
        ASSERT_EQ(I2COpen(nullptr, 0, &p), 0u);
        const uint8_t *slaveRx = S().lpvSlaveRxBuf;
        refused();
        ASSERT_EQ(+S().Record.MasterStatus, I2C_MASTER_IDLE);
        EXPECT_EQ(I2COpen(nullptr, 0, &p), I2C_ERR_IN_PROGRESS);
        EXPECT_EQ(fakedl::Count("open"), 1);
        EXPECT_EQ(S().lpvSlaveRxBuf, slaveRx);

        fakedl::Raise(DL_EV_CONNECTED);
        fakedl::Deliver({HA_OPEN_RSP, 0x00, 0xC8});
        fakedl::Deliver({HA_SLAVE_RX_LAST, 0x00, 0x11, 0x22});
        EXPECT_EQ(Notified.back(), I2C_SLAVE_RX_MSG);
        EXPECT_EQ(+S().Record.SlaveRxCount, 2u);
        EXPECT_EQ(I2CClose(), 0u);
        fakedl::Reset();
    }
}

// Open and idle over the recording data link.
void OpenLink() {
    I2CLinkParams p = Params();
    ASSERT_EQ(I2COpen(nullptr, 0, &p), 0u);
    fakedl::Raise(DL_EV_CONNECTED);
    fakedl::Deliver({HA_OPEN_RSP, 0x00, 0xC8});
    ASSERT_TRUE(S().LinkOpen);
    Notified.clear();
}

// A byte 0x00 dropped on the line leaves the frame's checksum intact, so a
// command can reach the adapter short and the adapter end the transfer early
// with HA_MASTER_TX_DONE. While chunks of the message were never sent, that
// is no completion: it used to be reported as I2C_MASTER_TX_COMPLETE.
TEST_F(I2CLinkRegression, DoneBeforeTheLastChunkIsNoCompletion) {
    OpenLink();
    const Bytes message(40, 0x5A);  // three chunks: 16, 16 and 8 bytes
    ASSERT_EQ(I2CMasterTx(0xA0, message.data(), 40, 1), 0u);
    fakedl::Deliver({HA_MASTER_TX_REQ, 0x10});
    fakedl::Deliver({HA_MASTER_TX_DONE, 0x0F});
    EXPECT_EQ(Notified, std::vector<uint32_t>{I2C_ERR_NOT_ACCEPTED});
    EXPECT_EQ(+S().Record.MasterStatus, I2C_ERR_NOT_ACCEPTED);
    EXPECT_EQ(+S().Record.MasterTxCount, 31u);
    EXPECT_EQ(fakedl::Count("ack"), 3);  // the open response and both messages

    // The next transfer is accepted, and its own completion is one.
    Notified.clear();
    ASSERT_EQ(I2CMasterTx(0xA0, message.data(), 9, 1), 0u);
    fakedl::Deliver({HA_MASTER_TX_DONE, 0x09});
    EXPECT_EQ(Notified, std::vector<uint32_t>{I2C_MASTER_TX_COMPLETE});
}

}  // namespace
