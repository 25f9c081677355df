// The I2C link over the real data link on an in-memory port, under the
// manual clock, in both receive modes: the orders in which the adapter's
// answers can reach the host. An answer may overtake its command's lost ACK
// (the RACK recovers it), the adapter may ask for the next chunk before it
// acknowledged the first, and it repeats a frame after our NACK or after an
// ACK of ours that repeats the character it has seen: the copy is dropped,
// a frame that merely has the same bytes is not lost, and a repeated open
// response changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "adapter_frame.h"
#include "clock.h"
#include "i2clink.h"
#include "link_params.h"
#include "memport.h"
#include "pump.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<uint32_t> Notified;
void Record(uint32_t code) { Notified.push_back(code); }

const std::string &LogPath() {
    static const std::string path = ::testing::TempDir() + "i2clink_line_" + std::to_string(getpid()) + ".log";
    return path;
}

bool Logged(const std::string &line) { return FileText(LogPath()).find(line + "\r\n") != std::string::npos; }

// What the host wrote, as text: a data frame is "F", a single-byte frame
// (an ACK character, 'R', 'N') is itself.
std::string HostFrames(const Bytes &written) {
    std::string text;
    bool inFrame = false;
    for (uint8_t b : written) {
        if (b == '[') {
            inFrame = true;
            text += 'F';
        } else if (b == ']') {
            inFrame = false;
        } else if (!inFrame) {
            text += static_cast<char>(b);
        }
    }
    return text;
}

Bytes Counting(uint8_t from, uint8_t n) {
    Bytes b;
    for (uint8_t i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(from + i));
    return b;
}

Bytes RxData(const Bytes &data) {
    Bytes m{HA_MASTER_RX_DATA};
    m.insert(m.end(), data.begin(), data.end());
    return AdapterFrame(m);
}

// What the adapter puts on the line, then how long the host runs.
struct Step {
    Bytes line;
    uint64_t pumpMs = 100;
};

// The adapter's ACK character for the command under test: '0' went to
// CMD_OPEN, so '1' acknowledges the next frame of the host.
const Step ACK = {{'1'}, 100};
const Step RACK_SENT = {{}, 5000};  // no answer: the host asks with a RACK at 5 s

const Bytes PAGE(9, 0x5A);
const Bytes LONG_WRITE(17, 0x5A);
const uint8_t REG = 0;

struct AnswerOrder {
    const char *name;
    std::function<uint32_t()> start;
    std::vector<Step> adapter;
    uint32_t outcome;
    Bytes collected;     // the master receive message, for a read
    std::string host;    // what the host wrote after its command
    const char *logged;  // a line the case leaves in the log, or null
};

const Bytes A = Counting(0, 17), B = Counting(17, 17), C = Counting(34, 6), ERASED(17, 0xFF);

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

const AnswerOrder CASES[] = {
    {"the answer before its ACK: taken, the RACK recovers the ACK, nothing is sent again",
     [] { return I2CMasterTx(0xA0, PAGE.data(), 9, 1); },
     {{AdapterFrame({HA_MASTER_TX_DONE, 9})}, RACK_SENT, ACK},
     I2C_MASTER_TX_COMPLETE,
     {},
     "1R",
     nullptr},
    {"a lost ACK recovered by the RACK, then the answer",
     [] { return I2CMasterRx(0xA0, 4, 1); },
     {RACK_SENT, ACK, {RxData({1, 2, 3, 4})}},
     I2C_MASTER_RX_COMPLETE,
     {1, 2, 3, 4},
     "R1",
     nullptr},
    {"the next chunk asked for before the first chunk's ACK: not accepted",
     [] { return I2CMasterTx(0xA0, LONG_WRITE.data(), 17, 1); },
     {{AdapterFrame({HA_MASTER_TX_REQ, 16})}, RACK_SENT, ACK},
     I2C_ERR_NOT_ACCEPTED,
     {},
     "1R",
     nullptr},
    {"a frame repeated after our NACK is dropped",
     [] { return I2CMasterRx(0xA0, 34, 1); },
     {ACK, {RxData(A)}, {{'[', 0x22, 0x01, ']'}}, {RxData(A)}, {RxData(B)}},
     I2C_MASTER_RX_COMPLETE,
     Cat({A, B}),
     "1N10",
     "Data Link: WARNING - Repeated Data Frame Acknowledged and Dropped."},
    {"a repeat that our NACK during the send invites, sent after the command's ACK, is dropped",
     [] { return I2CMasterRx(0xA0, 34, 1); },
     {{{'[', 0x22, 0x01, ']'}}, ACK, {RxData(A)}, {RxData(A)}, {RxData(B)}},
     I2C_MASTER_RX_COMPLETE,
     Cat({A, B}),
     "N110",
     "Data Link: WARNING - Repeated Data Frame Acknowledged and Dropped."},
    {"a frame repeated after our answer to a RACK is dropped",
     [] { return I2CMasterRx(0xA0, 40, 1); },
     {ACK, {RxData(A)}, {{'R'}}, {RxData(B)}, {RxData(B)}, {RxData(C)}},
     I2C_MASTER_RX_COMPLETE,
     Cat({A, B, C}),
     "11001",
     "Data Link: WARNING - Repeated Data Frame Acknowledged and Dropped."},
    {"equal frames after a RACK answer: the second is asked for again, and kept",
     [] { return I2CMasterRx(0xA0, 34, 1); },
     {ACK, {{'R'}}, {RxData(ERASED)}, {RxData(ERASED)}, {RxData(ERASED)}},
     I2C_MASTER_RX_COMPLETE,
     Cat({ERASED, ERASED}),
     "0110",
     "Data Link: WARNING - Repeated Data Frame Acknowledged and Dropped."},
    {"equal frames on a clean line are both taken",
     [] { return I2CMasterTxRx(0xA0, &REG, 1, 34, 1); },
     {ACK, {RxData(ERASED)}, {RxData(ERASED)}},
     I2C_MASTER_RX_COMPLETE,
     Cat({ERASED, ERASED}),
     "10",
     nullptr},
    {"an open response on the open link changes nothing",
     [] { return I2CMasterTx(0xA0, PAGE.data(), 9, 1); },
     {ACK, {AdapterFrame({HA_OPEN_RSP, 0x02, 0x02})}, {AdapterFrame({HA_MASTER_TX_DONE, 9})}},
     I2C_MASTER_TX_COMPLETE,
     {},
     "10",
     "I2C Link: WARNING - Open Response on an Open Link Ignored."},
};

class AnswerOrders : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        CLKUseManual(true);
        memport::Reset();
        Notified.clear();
    }
    void TearDown() override {
        I2CClose();
        I2CSetReceiveMode(I2C_RX_TICK);
        CLKUseManual(false);
        std::remove(LogPath().c_str());
    }

    // Through the handshake and the adapter's open response.
    static void Open(uint32_t mode) {
        ASSERT_EQ(I2CSetReceiveMode(mode), 0u);
        I2CLinkParams p = TestLinkParams(Record, LogPath().c_str(), 3);
        p.MasterBitRate = 2;
        ASSERT_EQ(I2COpen(nullptr, 0, &p), 0u);
        PumpManual(1000);
        memport::Feed({'+', 'I'});
        PumpManual(100);  // CMD_OPEN goes out
        memport::Feed({'0'});
        memport::Feed(AdapterFrame({HA_OPEN_RSP, 0x00, 0xC8}));
        PumpManual(200);
        ASSERT_EQ(Notified, std::vector<uint32_t>{I2C_OPEN_COMPLETE});
        Notified.clear();
        memport::TakeWritten();
    }
};

TEST_P(AnswerOrders, EachAnswerGoesToItsOperationAndNoCopyIsTaken) {
    for (const AnswerOrder &c : CASES) {
        SCOPED_TRACE(c.name);
        Open(GetParam());
        ASSERT_EQ(c.start(), 0u);
        const std::string command = HostFrames(memport::TakeWritten());
        ASSERT_EQ(command, "F");
        for (const Step &s : c.adapter) {
            memport::Feed(s.line);
            PumpManual(s.pumpMs);
        }
        EXPECT_EQ(Notified, std::vector<uint32_t>{c.outcome});
        EXPECT_EQ(HostFrames(memport::TakeWritten()), c.host) << "F would be a frame sent again";
        if (c.outcome == I2C_MASTER_RX_COMPLETE) {
            Bytes got(64);
            got.resize(I2CGetMasterRxMsg(64, got.data()));
            EXPECT_EQ(got, c.collected);
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(Logged(c.logged)) << c.logged;
        }
        // The link goes on: the data link took the command's ACK.
        EXPECT_EQ(I2CMasterTx(0xA0, PAGE.data(), 9, 1), 0u);
        I2CClose();
        memport::Reset();
        Notified.clear();
        std::remove(LogPath().c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(BothReceiveModes, AnswerOrders, ::testing::Values(I2C_RX_TICK, I2C_RX_WIRE),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                             return i.param == I2C_RX_WIRE ? "WireSpeed" : "TickPaced";
                         });

}  // namespace
