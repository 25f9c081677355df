// Faults found by fuzzing, the noisy-line soak and the vanishing-adapter
// runs, each pinned by the smallest case that shows it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "adapter_frame.h"
#include "clock.h"
#include "fake_datalink.h"
#include "i2clink.h"
#include "link_params.h"
#include "log.h"
#include "pump.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<uint32_t> Notified;
void Record(uint32_t code) { Notified.push_back(code); }

const std::string &LogPath() {
    static const std::string path = ::testing::TempDir() + "robust_regression_" + std::to_string(getpid()) + ".log";
    return path;
}

std::string LogText() { return FileText(LogPath()); }

bool Logged(const std::string &line) { return LogText().find(line + "\r\n") != std::string::npos; }

I2CLinkParams Params() { return TestLinkParams(Record, LogPath().c_str(), 2); }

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
        std::remove(LogPath().c_str());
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
    fakedl::Raise(DL_EV_TX_COMPLETE);
    fakedl::Deliver({HA_MASTER_TX_REQ, 0x10});
    fakedl::Raise(DL_EV_TX_COMPLETE);
    fakedl::Deliver({HA_MASTER_TX_DONE, 0x0F});
    EXPECT_EQ(Notified, std::vector<uint32_t>{I2C_ERR_NOT_ACCEPTED});
    EXPECT_EQ(+S().Record.MasterStatus, I2C_ERR_NOT_ACCEPTED);
    EXPECT_EQ(+S().Record.MasterTxCount, 31u);
    EXPECT_EQ(fakedl::Count("ack"), 3);  // the open response and both messages

    // The next transfer is accepted, and its own completion is one.
    Notified.clear();
    ASSERT_EQ(I2CMasterTx(0xA0, message.data(), 9, 1), 0u);
    fakedl::Raise(DL_EV_TX_COMPLETE);
    fakedl::Deliver({HA_MASTER_TX_DONE, 0x09});
    EXPECT_EQ(Notified, std::vector<uint32_t>{I2C_MASTER_TX_COMPLETE});
}

// ---------------------------------------------------------------- a write is never reported by another's answer

// A repeated HA_MASTER_TX_DONE was notified as a completion once more after
// the write it belonged to. It is acknowledged and dropped. An answer that
// overtakes its command's acknowledgement (lost on the line, recovered by
// the data link's RACK) is the write's own and is taken.
TEST_F(I2CLinkRegression, TransmitAnswersAreTakenOnlyWhileTheirWriteIsUnderWay) {
    OpenLink();
    const Bytes message(9, 0x5A);
    ASSERT_EQ(I2CMasterTx(0xA0, message.data(), 9, 1), 0u);
    fakedl::Raise(DL_EV_TX_COMPLETE);
    fakedl::Deliver({HA_MASTER_TX_DONE, 0x09});
    fakedl::Deliver({HA_MASTER_TX_DONE, 0x09});  // the same frame again, no write under way
    EXPECT_EQ(Notified, std::vector<uint32_t>{I2C_MASTER_TX_COMPLETE});
    EXPECT_EQ(+S().Record.MasterTxCount, 9u);
    EXPECT_TRUE(Logged("I2C Link: WARNING - No Master Tx Under Way, Answer Dropped."));
    EXPECT_EQ(fakedl::Count("ack"), 1 + 2);  // acknowledged as ever: the adapter must not send it again

    Notified.clear();
    ASSERT_EQ(I2CMasterTx(0xA0, message.data(), 9, 1), 0u);
    fakedl::Deliver({HA_MASTER_TX_DONE, 0x09});  // the command's ACK not seen yet
    EXPECT_EQ(Notified, std::vector<uint32_t>{I2C_MASTER_TX_COMPLETE});
    fakedl::Raise(DL_EV_TX_COMPLETE);  // recovered later: changes nothing
    EXPECT_EQ(Notified.size(), 1u);
    EXPECT_EQ(+S().Record.MasterStatus, I2C_MASTER_TX_COMPLETE);
}

// The adapter repeats HA_OPEN_RSP when our acknowledgement crossed its
// resend. Taken on an open link, it set MasterStatus to I2C_OPEN_COMPLETE
// under a waiting write and was notified, and the blocking layer took it
// as the write's outcome. One that lost a byte on the line gave a firmware
// version the adapter never sent.
TEST_F(I2CLinkRegression, AnOpenResponseOnAnOpenLinkOrAShortOneChangesNothing) {
    I2CLinkParams p = Params();
    ASSERT_EQ(I2COpen(nullptr, 0, &p), 0u);
    fakedl::Raise(DL_EV_CONNECTED);
    fakedl::Deliver({HA_OPEN_RSP, 0xC8});  // [02 00 C8] without its 0x00: its sum still holds
    EXPECT_FALSE(S().LinkOpen);
    EXPECT_EQ(fakedl::Count("ack"), 0);  // not acknowledged: the adapter sends it again
    EXPECT_TRUE(Logged("I2C Link: WARNING - Short Frame Received (0X2, 2 Bytes), Not Acked."));
    fakedl::Deliver({HA_OPEN_RSP, 0x00, 0xC8});
    ASSERT_TRUE(S().LinkOpen);
    EXPECT_EQ(+S().Record.FirmwareVersion, 200u);

    Notified.clear();
    const Bytes message(9, 0x5A);
    ASSERT_EQ(I2CMasterTx(0xA0, message.data(), 9, 1), 0u);
    fakedl::Deliver({HA_OPEN_RSP, 0x02, 0x02});
    EXPECT_TRUE(Notified.empty());
    EXPECT_EQ(+S().Record.MasterStatus, I2C_MASTER_BUSY);
    EXPECT_EQ(+S().Record.FirmwareVersion, 200u);
    EXPECT_EQ(fakedl::Count("ack"), 2);  // acknowledged, so that it is not sent again
    EXPECT_TRUE(Logged("I2C Link: WARNING - Open Response on an Open Link Ignored."));
    fakedl::Raise(DL_EV_TX_COMPLETE);
    fakedl::Deliver({HA_MASTER_TX_DONE, 0x09});
    EXPECT_EQ(Notified, std::vector<uint32_t>{I2C_MASTER_TX_COMPLETE});
}

// A command that the adapter took twice (its ACK garbled into a NACK or into
// its old character, so the protocol sent it again) is answered twice: the
// second run's answers passed for the next operation's, a read's bytes for
// the next read's. The link is closed instead, which drops them; a slave
// chunk or the link's own open only log it.
TEST_F(I2CLinkRegression, ACommandTheAdapterTookTwiceClosesTheLink) {
    OpenLink();
    ASSERT_EQ(I2CMasterRx(0xA0, 4, 1), 0u);
    fakedl::TakenAgain(true);
    fakedl::Raise(DL_EV_TX_COMPLETE);
    EXPECT_EQ(Notified, std::vector<uint32_t>{I2C_NOT_RESPONDING});
    EXPECT_FALSE(S().LinkOpen);
    EXPECT_EQ(fakedl::Count("close"), 1);
    EXPECT_TRUE(Logged("I2C Link: FAILURE - Command Taken Twice by Adapter, Link Closed."));

    fakedl::Reset();
    OpenLink();
    const uint8_t reply[] = {1, 2, 3};
    fakedl::Deliver({HA_SLAVE_TX_START});
    ASSERT_EQ(I2CSlaveTx(reply, 3), 0u);  // the chunk goes out at once
    fakedl::TakenAgain(true);
    fakedl::Raise(DL_EV_TX_COMPLETE);
    EXPECT_TRUE(S().LinkOpen);
    EXPECT_EQ(fakedl::Count("close"), 0);
}

// ---------------------------------------------------------------- a read never takes another read's bytes

// Under line noise an adapter's data frame can reach the host twice, or late.
Bytes Collected() {
    Bytes got(64);
    got.resize(I2CGetMasterRxMsg(64, got.data()));
    return got;
}

// A repeated frame used to be appended to the finished message and notified
// as complete a second time; once collected, it started a message of its own.
TEST_F(I2CLinkRegression, DataWhileTheMessageAwaitsCollectionAreDropped) {
    OpenLink();
    ASSERT_EQ(I2CMasterRx(0xA0, 4, 1), 0u);
    fakedl::Raise(DL_EV_TX_COMPLETE);
    fakedl::Deliver({HA_MASTER_RX_DATA, 1, 2, 3, 4});
    fakedl::Deliver({HA_MASTER_RX_DATA, 1, 2, 3, 4});  // the same frame again
    EXPECT_EQ(Notified, std::vector<uint32_t>{I2C_MASTER_RX_COMPLETE});
    EXPECT_EQ(+S().Record.MasterRxCount, 4u);
    EXPECT_EQ(fakedl::Count("ack"), 1 + 2);  // acknowledged as ever: the adapter must not send it again
    EXPECT_TRUE(Logged("I2C Link: WARNING - Master Rx Data Dropped, Message Not Collected."));
    EXPECT_EQ(Collected(), (Bytes{1, 2, 3, 4}));

    fakedl::Deliver({HA_MASTER_RX_DATA, 1, 2, 3, 4});  // and once more after collection
    EXPECT_EQ(Notified.size(), 1u);
    EXPECT_EQ(+S().Record.MasterRxMsgPresent, 0u);
    EXPECT_TRUE(Logged("I2C Link: WARNING - No Master Rx Set Up, Data Dropped."));
}

// Data that overtake the receive command's acknowledgement are its own:
// the adapter acknowledges a command before it answers it, so only a lost
// ACK puts them first, and the data link recovers that ACK with a RACK.
TEST_F(I2CLinkRegression, DataBeforeTheReceiveIsAcknowledgedAreTaken) {
    OpenLink();
    Bytes first(1, HA_MASTER_RX_DATA), rest(1, HA_MASTER_RX_DATA);
    for (uint8_t i = 0; i < 17; i++)
        first.push_back(i);
    rest.insert(rest.end(), {17, 18, 19});
    ASSERT_EQ(I2CMasterRx(0xA0, 20, 1), 0u);
    fakedl::Deliver(first);
    fakedl::Deliver(rest);
    EXPECT_EQ(Notified, std::vector<uint32_t>{I2C_MASTER_RX_COMPLETE});
    Bytes expected;
    for (uint8_t i = 0; i < 20; i++)
        expected.push_back(i);
    EXPECT_EQ(Collected(), expected);
    fakedl::Raise(DL_EV_TX_COMPLETE);
    EXPECT_EQ(Notified.size(), 1u);
}

// ---------------------------------------------------------------- the bound on the adapter's answer

// An adapter that acknowledged a command and then never answered left the
// operation outstanding for ever. Under the manual clock.
class AnswerBound : public I2CLinkRegression {
protected:
    void SetUp() override {
        CLKUseManual(true);
        I2CLinkRegression::SetUp();
    }
    void TearDown() override {
        I2CLinkRegression::TearDown();
        CLKUseManual(false);
    }
    static constexpr uint64_t BOUND_MS = 1000 + 9000;  // the record's bus timeout plus 9 s
};

TEST_F(AnswerBound, AnAcknowledgedCommandWithoutAnswerEndsInNotRespondingAfterBusTimeoutPlusNineSeconds) {
    const uint8_t byte = 0x5A;
    const std::vector<std::pair<const char *, std::function<void()>>> operations = {
        {"link open", [] {}},
        {"master transmit", [&] { ASSERT_EQ(I2CMasterTx(0xA0, &byte, 1, 1), 0u); }},
        {"master receive", [] { ASSERT_EQ(I2CMasterRx(0xA0, 4, 1), 0u); }},
        {"transmit-receive", [&] { ASSERT_EQ(I2CMasterTxRx(0xA0, &byte, 1, 4, 1), 0u); }},
        {"change of own address", [] { ASSERT_EQ(I2CChangeSlaveAddress(0x72), 0u); }},
    };
    for (const auto &[name, start] : operations) {
        SCOPED_TRACE(name);
        I2CClose();
        fakedl::Reset();
        Notified.clear();
        I2CLinkParams p = Params();
        ASSERT_EQ(I2COpen(nullptr, 0, &p), 0u);
        fakedl::Raise(DL_EV_CONNECTED);
        if (std::string(name) != "link open") {
            fakedl::Raise(DL_EV_TX_COMPLETE);
            fakedl::Deliver({HA_OPEN_RSP, 0x00, 0xC8});
            Notified.clear();
            start();
        }
        PumpManual(60000);  // not yet acknowledged: the data link's own clocks watch it
        EXPECT_TRUE(Notified.empty());
        const size_t sent = fakedl::TxCalls().size();
        fakedl::Raise(DL_EV_TX_COMPLETE);
        PumpManual(BOUND_MS - 1);
        EXPECT_TRUE(Notified.empty());
        PumpManual(1);
        EXPECT_EQ(Notified, std::vector<uint32_t>{I2C_NOT_RESPONDING});
        EXPECT_EQ(+S().Record.MasterStatus, I2C_NOT_RESPONDING);
        EXPECT_EQ(fakedl::Count("close"), 1);
        EXPECT_FALSE(S().DataLinkOpen);
        EXPECT_EQ(S().lpvMasterRxBuf, nullptr);
        EXPECT_EQ(fakedl::TxCalls().size(), sent);  // nothing more on the line
        EXPECT_TRUE(Logged("I2C Link: FAILURE - No Answer from Host Adapter in Time."));
        PumpManual(60000);
        EXPECT_EQ(Notified.size(), 1u);
    }
}

// Each part of a long read shows the adapter alive; an answer ends the
// bound; slave waits and an idle link have none.
TEST_F(AnswerBound, RunsFromTheLatestPartAndEndsWithTheAnswer) {
    OpenLink();
    ASSERT_EQ(I2CMasterRx(0xA0, 40, 1), 0u);
    fakedl::Raise(DL_EV_TX_COMPLETE);
    Bytes part(18, 0x33);
    part[0] = HA_MASTER_RX_DATA;
    PumpManual(BOUND_MS - 1);
    fakedl::Deliver(part);
    PumpManual(BOUND_MS - 1);
    fakedl::Deliver(part);
    PumpManual(BOUND_MS - 1);
    EXPECT_TRUE(Notified.empty());
    fakedl::Deliver({HA_MASTER_RX_DATA, 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(Notified, std::vector<uint32_t>{I2C_MASTER_RX_COMPLETE});

    fakedl::Deliver({HA_SLAVE_TX_START});  // the adapter waits for the application: no bound
    ASSERT_EQ(Notified.back(), I2C_SLAVE_TX_REQUEST);
    PumpManual(5 * BOUND_MS);
    EXPECT_EQ(Notified.back(), I2C_SLAVE_TX_REQUEST);
    EXPECT_TRUE(S().LinkOpen);
}

}  // namespace
