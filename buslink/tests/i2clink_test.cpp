// The I2C link over a recording data link: the checks and command bytes of
// every operation, the handling of each adapter message, the notification
// rules, close and teardown. Log texts are read back from a real log file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fake_datalink.h"
#include "i2clink.h"
#include "link_params.h"
#include "log.h"
#include "pump.h"
#include <buslink/msgqueue.h>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;

namespace {

// ---------------------------------------------------------------- helpers

std::vector<uint32_t> Notified;

// With %#x a zero code prints as plain 0, without the 0x prefix. The longest text, for a code of
// eight hexadecimal digits, is 17 characters and its terminator, so the 24 bytes hold any 32-bit
// code.
std::string CodeText(uint32_t code) {
    char text[24];
    std::snprintf(text, sizeof text, "notify %#x", code);
    return text;
}

// The application's callback; its calls go into the fake's journal too, so
// that their order against acknowledgements and sends shows.
void Record(uint32_t code) {
    // The code is kept twice on purpose. Notified serves tests that compare codes alone, while the
    // note in the fake's journal places the call among the "ack", "tx", "open" and "close"
    // entries.
    Notified.push_back(code);
    fakedl::Note(CodeText(code));
}

// The path is built at the first call and then stays put for the whole process, so the c_str()
// that Params() hands out remains valid however long a record holds it.
const std::string &LogPath() {
    // ctest runs the tests of this program in parallel processes.
    static const std::string path = ::testing::TempDir() + "i2clink_test_" + std::to_string(getpid()) + ".log";
    return path;
}

// The log's lines as "L<level>: <message>", without the time of day.
std::vector<std::string> LogLines() {
    // Binary mode keeps any carriage return in the text on every platform. The loop below then
    // removes it, because getline takes away just the newline, and a leftover return would spoil
    // the whole-line comparisons.
    std::ifstream file(LogPath(), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The first nine characters are the time of day with its separator. Shorter lines are left
        // out, which also keeps substr within the string. The indexes used as marks therefore
        // count the kept lines and not the raw lines of the file.
        if (line.size() > 9)
            lines.push_back(line.substr(9));
    }
    return lines;
}

// A line as the log holds it: the level tag and the message, cut where the
// 80 characters of a line (time and tag included) end.
std::string L(int level, const std::string &message) {
    // Of the 71 characters left after the time, the tag "L1: " takes four, so 67 remain for the
    // message. GENERAL_CALL has 78 characters and is expected to end in "Address N". Texts that
    // differ only beyond the cut compare as equal, so a case cannot check anything there.
    return ("L" + std::to_string(level) + ": " + message).substr(0, 80 - 9);
}

const std::string END_OF_LOG = L(1, "----- END OF LOG -----.");

// The mark is the number of lines before the step under test, so an equal line written earlier,
// for instance by the open, does not count. The file is read afresh on each call, and a line must
// match in full after the cut made by L().
bool LogHasSince(size_t mark, const std::string &line) {
    std::vector<std::string> lines = LogLines();
    for (size_t i = mark; i < lines.size(); i++)
        if (lines[i] == line)
            return true;
    return false;
}

// The link counts as having closed its log when the end marker is the very last line. An absent or
// empty file gives false, and so does a log that was opened again and written to after the marker.
bool LogClosed() {
    std::vector<std::string> lines = LogLines();
    return !lines.empty() && lines.back() == END_OF_LOG;
}

// The values wrap at 256, so with the default start the byte at index 192 is 0 again. Consecutive
// chunks can be named by their start: the second 16 bytes of Seq(40) are Seq(16, 0x50), and the
// last 8 are Seq(8, 0x60).
Bytes Seq(size_t n, uint8_t first = 0x40) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// The first argument is taken by value and extended, so a caller's vector stays as it was. This
// lets a command header and its data be joined within one expression.
Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The 600 bytes exceed the largest length passed with this data, 513, so even the calls that must
// be refused for being one byte over the 512-byte buffer point at memory that exists.
const Bytes DATA = Seq(600);

const I2CLinkState &S() { return I2CStateForTest(); }
uint32_t MasterStatus() { return S().Record.MasterStatus; }
uint32_t SlaveStatus() { return S().Record.SlaveStatus; }

// The cases below rely on the record's own address 0x70 and its 512-byte buffers.
I2CLinkParams Params() { return TestLinkParams(Record, LogPath().c_str(), 4); }

// This empties the records of what happened but leaves the link and the fake as they are. It is
// called between preparing a state and the step under test, so that expectations list that step's
// effects alone.
void Forget() {
    fakedl::Forget();
    Notified.clear();
}

// The link is closed first, while the fake can still take the close command, and the result is
// ignored because there may be nothing open. LOGClose() covers a log opened without a link, as
// Closed() does. The fake is reset after both, so the calls made by the close vanish with the
// rest.
void Reset() {
    I2CClose();
    LOGClose();
    fakedl::Reset();
    Notified.clear();
}

// On return the open is accepted but outstanding: the master status is busy and LinkOpen is still
// false. CompleteOpen() supplies the adapter's half. A failed ASSERT in a helper leaves just the
// helper, and the calling test runs on.
void StartOpen(I2CLinkParams p = Params()) { ASSERT_EQ(I2COpen(nullptr, 7, &p), 0u); }

// The connected event makes the link send its link-open message, and the response then carries the
// firmware version, high byte first. For 200, shown as 2.00 in the log, the bytes are 0x00 and
// 0xC8.
void CompleteOpen(uint16_t firmware) {
    fakedl::Raise(DL_EV_CONNECTED);
    fakedl::Deliver({HA_OPEN_RSP, static_cast<uint8_t>(firmware >> 8), static_cast<uint8_t>(firmware)});
}

// Open and idle, with the record of calls emptied.
void Open(uint16_t firmware = 200, I2CLinkParams p = Params()) {
    // After these steps the master status is I2C_OPEN_COMPLETE, not idle. A case that expects idle
    // after a refused call therefore sees a real change of status. The final Forget() hides the
    // link-open message and the open notification from the tests.
    StartOpen(p);
    CompleteOpen(firmware);
    ASSERT_TRUE(S().LinkOpen);
    Forget();
}

// The data link reports the command it holds acknowledged by the adapter:
// from then on the adapter's answer to it is taken.
void AdapterTakesCommand() { fakedl::Raise(DL_EV_TX_COMPLETE); }

// Received master data: a receive of n bytes from 0xA0, answered in full.
void ReceiveMaster(const Bytes &data) {
    // The length asked for equals the data delivered, so a single adapter message completes the
    // receive. The message then stays in the buffer until it is collected. The acknowledgement of
    // the command has to come before the data.
    ASSERT_EQ(I2CMasterRx(0xA0, static_cast<uint32_t>(data.size()), 1), 0u);
    AdapterTakesCommand();
    fakedl::Deliver(Cat({HA_MASTER_RX_DATA}, data));
    ASSERT_EQ(MasterStatus(), I2C_MASTER_RX_COMPLETE);
}

// The receive is accepted and left unanswered, so the master side stays busy until a test delivers
// some outcome.
void MakeMasterBusy() { ASSERT_EQ(I2CMasterRx(0xA0, 4, 1), 0u); }

// A slave transmit request left waiting, with the master side no longer busy.
void MakeSlavePending() {
    // The order matters. The master must be busy when the slave request arrives, or the request
    // would be handled at once instead of being set aside. The missing acknowledgement then ends
    // the master transfer without serving the request, unlike HA_BUSY, after which a waiting
    // request is served.
    MakeMasterBusy();
    fakedl::Deliver({HA_SLAVE_TX_START});
    fakedl::Deliver({HA_SLAVE_NACK});
    ASSERT_EQ(S().SlaveTxPending, HA_SLAVE_TX_START);
    ASSERT_EQ(MasterStatus(), I2C_SLAVE_NACK);
}

void CloseLink() { ASSERT_EQ(I2CClose(), 0u); }

// Closed, with the log open again so that the lines of a closed link show.
void Closed() {
    // I2CClose() also ends the log, so the refusals of a closed link would leave no trace in the
    // file. Level 4 is the level Params() uses, which lets the level 2 warnings through.
    CloseLink();
    ASSERT_EQ(LOGOpen(LogPath().c_str(), 4, 100000, "I2C link test"), 1);
}

// The link is one state for the whole process, so each test starts and ends with a reset. In
// TearDown the reset comes before the removal, so that the log is closed by the time its file is
// deleted.
class I2CLink : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override {
        Reset();
        std::remove(LogPath().c_str());
    }
};

// ---------------------------------------------------------------- command tables

// One call on an open link (or one that setUp prepared): its result, the one
// command it handed to the data link (none when empty), the log lines it wrote.
struct CommandCase {
    const char *name;
    std::function<uint32_t()> call;
    uint32_t code;
    // A send that the data link refuses is recorded as well, so a refused case still lists the
    // bytes that were offered. Empty means that the call was turned down before it reached the
    // data link, or that it merely stored data.
    Bytes frame;
    // Each line must appear among those written after the mark. Their order is not checked, and
    // further lines are allowed.
    std::vector<std::string> lines = {};
    uint32_t masterAfter = 0;  // MasterStatus afterwards; 0: not checked
    // This runs on the open link before the records are cleared, so commands and notifications it
    // causes are not counted. In contrast, configure changes the parameters before the open.
    std::function<void()> setUp = nullptr;
    // The version the adapter reports when the open completes. 200 is the first with the newer
    // commands, and the cases with 199 show the older behaviour just below that border.
    uint16_t firmware = 200;
    std::function<void(I2CLinkParams &)> configure = nullptr;
    // This runs last and may itself call the link, since the frames of the case have already been
    // collected and compared by then.
    std::function<void()> check = nullptr;
};

// Every case gets a fresh link: reset, configure, open, setUp, then the call itself. Nothing
// carries over from one row to the next, so rows can be added or reordered freely. The trace adds
// the row's name to a failure message.
void RunCommandCases(const std::vector<CommandCase> &cases) {
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        I2CLinkParams p = Params();
        if (c.configure)
            c.configure(p);
        Open(c.firmware, p);
        if (c.setUp)
            c.setUp();
        // Both the cleared records and the mark come after setUp and directly before the call.
        // Taken earlier, they would count the commands and log lines of the preparation as those
        // of the case.
        Forget();
        const size_t mark = LogLines().size();
        EXPECT_EQ(c.call(), c.code);
        std::vector<Bytes> frames;
        for (const fakedl::TxCall &t : fakedl::TxCalls())
            frames.push_back(t.bytes);
        // An empty frame needs its own branch, because ElementsAre(c.frame) would then demand one
        // send with no bytes in it instead of no send at all.
        if (c.frame.empty()) {
            EXPECT_THAT(frames, ElementsAre());
        } else {
            EXPECT_THAT(frames, ElementsAre(c.frame));
        }
        for (const std::string &line : c.lines)
            EXPECT_TRUE(LogHasSince(mark, line)) << line;
        if (c.masterAfter != 0) {
            EXPECT_EQ(MasterStatus(), c.masterAfter);
        }
        if (c.check)
            c.check();
    }
}

const uint32_t BUSY = I2C_MASTER_BUSY;
const uint32_t IDLE = I2C_MASTER_IDLE;
// These texts carry no level, because it depends on the operation: LINK_BUSY is expected at level
// 1 from a master receive and at level 2 from the two change commands. Each row adds the level
// through L(). Likewise a closed link is a failure to some operations and a warning to others.
const char *NOT_ACCEPTED = "I2C Link: FAILURE - Command Frame Tx Not Accepted.";
const char *SLAVE_BUSY = "Data Link: WARNING - Slave Operation in Progress.";
const char *LINK_BUSY = "I2C Link: WARNING - Link Operation in Progress.";
const char *NOT_OPEN_F = "I2C Link: FAILURE - I2C Link NOT Open.";
const char *NOT_OPEN_W = "I2C Link: WARNING - Link NOT Open.";
const char *GENERAL_CALL = "I2C Link: FAILURE - Master Read to General Call I2C Slave Address NOT Allowed.";
const char *NO_PREVIOUS = "I2C Link: FAILURE - No Previous I2C Message to Continue.";
const char *NEEDS_V2 = "I2C Link: WARNING - Requires Vantik Firmware V2.00+.";
const char *NULL_DATA = "I2C Link: FAILURE - Null Data Buffer Pointer Argument Detected.";

// A buffer of 70000 is larger than the 65535 that two length bytes can express. With it, 65535
// must be accepted and 65536 refused on account of the length field, since the buffer check alone
// would pass both.
void BigRxBuffer(I2CLinkParams &p) { p.MasterRxBufSize = 70000; }
// The refusal is armed for one send. It has to survive the Forget() that RunCommandCases makes
// between setUp and the call.
void RefuseNextSend() { fakedl::FailNextTxData(DL_ERR_IN_PROGRESS); }

// The rows fix the borders of a transmit. 16 bytes fit one command and 17 do not; 512 bytes are
// accepted and 513 refused. A null pointer is refused even with length 0. A continuation, address
// 0xFF, is let through while the master is busy, where an ordinary write is not.
TEST_F(I2CLink, MasterTxChecksAndCommands) {
    const uint8_t *d = DATA.data();
    // In a first command, 0x11, the low bit of the address byte asks for a stop after this chunk:
    // 0xA0 becomes 0xA1 when all the data fits. With 17 bytes the first chunk keeps 0xA0, because
    // one byte is still to follow. A continuation, 0x12, carries just that flag in place of an
    // address. An unstopped write uses 0x15 from firmware 2.00 on, and 0x11 before.
    RunCommandCases({
        {"address-only write with stop",
         [=] { return I2CMasterTx(0xA0, d, 0, 1); },
         0,
         {0x11, 0xA1},
         {L(1, "I2C Link: I2CMasterTx() Accepted.")},
         BUSY},
        {"16 bytes with stop: one command", [=] { return I2CMasterTx(0xA0, d, 16, 1); }, 0, Cat({0x11, 0xA1}, Seq(16))},
        {"17 bytes: the first chunk carries no stop", [=] { return I2CMasterTx(0xA0, d, 17, 1); }, 0,
         Cat({0x11, 0xA0}, Seq(16))},
        {"no stop, firmware 2.00",
         [=] { return I2CMasterTx(0xA0, d, 5, 0); },
         0,
         Cat({0x15, 0xA0}, Seq(5)),
         {},
         0,
         nullptr,
         200,
         nullptr,
         [] { EXPECT_EQ(S().MasterLastOp, MASTER_OP_TX_NOSTOP); }},
        {"no stop, firmware 1.99",
         [=] { return I2CMasterTx(0xA0, d, 5, 0); },
         0,
         Cat({0x11, 0xA0}, Seq(5)),
         {},
         0,
         nullptr,
         199},
        {"general-call write", [=] { return I2CMasterTx(0x00, d, 2, 1); }, 0, {0x11, 0x01, 0x40, 0x41}},
        {"length equal to the buffer", [=] { return I2CMasterTx(0xA0, d, 512, 1); }, 0, Cat({0x11, 0xA0}, Seq(16))},
        {"continuation of a write without stop",
         [=] { return I2CMasterTx(0xFF, d, 3, 1); },
         0,
         Cat({0x12, 0x01}, Seq(3)),
         {L(1, "I2C Link: I2CMasterTxx(Continued).")},
         0,
         [=] {
             // A write without stop has to come first, because it is what 0xFF continues. The
             // completion then frees the master side, so that this row shows a continuation from
             // rest; the next row leaves it out and continues while busy.
             I2CMasterTx(0xA0, d, 5, 0);
             fakedl::Deliver({HA_MASTER_TX_DONE, 5});
         }},
        {"a continuation passes a busy master",
         [=] { return I2CMasterTx(0xFF, d, 3, 1); },
         0,
         Cat({0x12, 0x01}, Seq(3)),
         {},
         BUSY,
         [=] { I2CMasterTx(0xA0, d, 5, 0); }},
        {"not open",
         [=] { return I2CMasterTx(0xA0, nullptr, 0, 1); },
         I2C_ERR_NOT_OPEN,
         {},
         {L(2, NOT_OPEN_W)},
         IDLE,
         Closed},
        {"master busy",
         [=] { return I2CMasterTx(0xA0, d, 1, 1); },
         I2C_ERR_OP_IN_PROGRESS,
         {},
         {L(1, "I2C Link: WARNING - I2C Operation in Progress.")},
         BUSY,
         MakeMasterBusy},
        {"slave request pending",
         [=] { return I2CMasterTx(0xA0, d, 1, 1); },
         I2C_ERR_OP_IN_PROGRESS,
         {},
         {L(2, SLAVE_BUSY)},
         0,
         MakeSlavePending},
        {"nothing to continue",
         [=] { return I2CMasterTx(0xFF, d, 1, 1); },
         I2C_ERR_SLAVE_ADDR,
         {},
         {L(1, "I2C Link: FAILURE - No Previous Master Tx to Continue.")}},
        {"continue after a write with stop",
         [=] { return I2CMasterTx(0xFF, d, 1, 1); },
         I2C_ERR_SLAVE_ADDR,
         {},
         {},
         0,
         [=] {
             // A write that ended with a stop leaves nothing to continue. The steps match those of
             // the accepted continuation above except for the stop flag, so the flag alone decides
             // the outcome.
             I2CMasterTx(0xA0, d, 5, 1);
             fakedl::Deliver({HA_MASTER_TX_DONE, 5});
         }},
        {"null data, even with length 0",
         [] { return I2CMasterTx(0xA0, nullptr, 0, 1); },
         I2C_ERR_NULL_POINTER,
         {},
         {L(1, NULL_DATA)}},
        {"longer than the buffer",
         [=] { return I2CMasterTx(0xA0, d, 513, 1); },
         I2C_ERR_LENGTH,
         {},
         {L(1, "I2C Link: FAILURE - Msg Length Argument (513) > MasterTxBufSize (512).")}},
        {"odd address: rejected after loading",
         [=] { return I2CMasterTx(0xA1, d, 3, 0); },
         I2C_ERR_SLAVE_ADDR,
         {},
         {L(1, "I2C Link: I2CMasterTxx(a1)."),
          L(1, "I2C Link: FAILURE - Destination I2C Slave Address NOT Even (161).")},
         IDLE,
         nullptr,
         200,
         nullptr,
         [] {
             // The address is checked after the data has been loaded. A refused odd address
             // therefore still records the unstopped write as the last operation and leaves the
             // next-byte pointer at the start of the buffer. Moving the check forward would change
             // this state.
             EXPECT_EQ(S().MasterLastOp, MASTER_OP_TX_NOSTOP);
             EXPECT_EQ(S().lpMasterTxNext, S().lpvMasterTxBuf);
         }},
        {"refused by the data link",
         [=] { return I2CMasterTx(0xA0, d, 2, 1); },
         I2C_ERR_NOT_ACCEPTED,
         {0x11, 0xA1, 0x40, 0x41},
         {L(1, NOT_ACCEPTED)},
         IDLE,
         RefuseNextSend},
    });
}

TEST_F(I2CLink, MasterRxChecksAndCommands) {
    // This returns a step for setUp that performs a whole four-byte read. The stop flag is
    // captured by value, because the step runs after the outer call has returned. With 0 the read
    // can be continued through address 0xFF; with 1 it cannot.
    auto readFour = [](uint8_t stop) {
        return [=] {
            I2CMasterRx(0xA0, 4, stop);
            AdapterTakesCommand();
            fakedl::Deliver({HA_MASTER_RX_DATA, 1, 2, 3, 4});
        };
    };
    // The command is 0x21, the address, the length with its high byte first, and the stop flag:
    // 300 is 0x012C and goes out as 0x01, 0x2C. Several rows fix the order of the checks. A closed
    // link is reported even for address 0 with length 0. Address 0x1FF must not be cut to 0xFF and
    // taken for a continuation.
    RunCommandCases({
        {"300 bytes with stop",
         [] { return I2CMasterRx(0xA0, 300, 1); },
         0,
         {0x21, 0xA0, 0x01, 0x2C, 0x01},
         {L(1, "I2C Link: I2CMasterRx() Accepted.")},
         BUSY,
         nullptr,
         200,
         nullptr,
         [] {
             // An accepted receive rewinds the store pointer to the start of the buffer and notes
             // the expected length, which is how the arriving data is later recognised as
             // complete. The last operation decides whether a following 0xFF is allowed.
             EXPECT_EQ(S().lpMasterRxNext, S().lpvMasterRxBuf);
             EXPECT_EQ(S().MasterRxExpect, 300u);
             EXPECT_EQ(S().MasterLastOp, MASTER_OP_RX_STOP);
         }},
        {"continuation of a read without stop",
         [] { return I2CMasterRx(0xFF, 4, 1); },
         0,
         {0x21, 0xFF, 0x00, 0x04, 0x01},
         {},
         BUSY,
         readFour(0)},
        {"length field full",
         [] { return I2CMasterRx(0xA0, 65535, 1); },
         0,
         {0x21, 0xA0, 0xFF, 0xFF, 0x01},
         {},
         0,
         nullptr,
         200,
         BigRxBuffer},
        {"master busy",
         [] { return I2CMasterRx(0xA0, 4, 1); },
         I2C_ERR_OP_IN_PROGRESS,
         {},
         {L(1, LINK_BUSY)},
         BUSY,
         MakeMasterBusy},
        {"slave request pending",
         [] { return I2CMasterRx(0xA0, 4, 1); },
         I2C_ERR_OP_IN_PROGRESS,
         {},
         {L(2, SLAVE_BUSY)},
         0,
         MakeSlavePending},
        {"not open", [] { return I2CMasterRx(0, 0, 1); }, I2C_ERR_NOT_OPEN, {}, {L(1, NOT_OPEN_F)}, IDLE, Closed},
        {"general call", [] { return I2CMasterRx(0x00, 4, 1); }, I2C_ERR_SLAVE_ADDR, {}, {L(1, GENERAL_CALL)}, IDLE},
        {"odd address",
         [] { return I2CMasterRx(0xA1, 4, 1); },
         I2C_ERR_SLAVE_ADDR,
         {},
         {L(1, "I2C Link: FAILURE - Destination I2C Slave Address NOT Even (161).")}},
        {"0x1FF is an odd address, not a continuation",
         [] { return I2CMasterRx(0x1FF, 4, 1); },
         I2C_ERR_SLAVE_ADDR,
         {},
         {L(1, "I2C Link: FAILURE - Destination I2C Slave Address NOT Even (511).")},
         0,
         readFour(0)},
        {"continue right after open",
         [] { return I2CMasterRx(0xFF, 4, 1); },
         I2C_ERR_SLAVE_ADDR,
         {},
         {L(1, NO_PREVIOUS)}},
        {"continue after a read with stop",
         [] { return I2CMasterRx(0xFF, 4, 1); },
         I2C_ERR_SLAVE_ADDR,
         {},
         {L(1, "I2C Link: FAILURE - No Previous Master Rx to Continue.")},
         0,
         readFour(1)},
        {"zero length, after the continuation state is set",
         [] { return I2CMasterRx(0xA0, 0, 0); },
         I2C_ERR_LENGTH,
         {},
         {L(1, "I2C Link: WARNING - Zero Length Argument Detected.")},
         0,
         nullptr,
         200,
         nullptr,
         [] { EXPECT_EQ(S().MasterLastOp, MASTER_OP_RX_NOSTOP); }},
        {"longer than the buffer",
         [] { return I2CMasterRx(0xA0, 513, 1); },
         I2C_ERR_LENGTH,
         {},
         {L(1, "I2C Link: FAILURE - Msg Length Argument (513) > MasterRxBufSize (512).")}},
        {"longer than the length field",
         [] { return I2CMasterRx(0xA0, 65536, 1); },
         I2C_ERR_LENGTH,
         {},
         {L(1, "I2C Link: FAILURE - Rx Msg Length Argument (65536) > Maximum (65535).")},
         0,
         nullptr,
         200,
         BigRxBuffer},
        {"refused by the data link",
         [] { return I2CMasterRx(0xA0, 4, 1); },
         I2C_ERR_NOT_ACCEPTED,
         {0x21, 0xA0, 0x00, 0x04, 0x01},
         {L(1, NOT_ACCEPTED)},
         IDLE,
         RefuseNextSend},
    });
}

// Unlike the plain receive, length 0 is valid here and asks for a read whose first byte gives the
// count. Stop without nack is refused with either firmware. Nack without stop needs 2.00, and on
// 1.99 it gives the firmware error and two log lines.
TEST_F(I2CLink, MasterRxExtChecksAndCommands) {
    // Firmware 2.00 takes 0x23 with nack and stop as two separate bytes. For 1.99 the call falls
    // back to 0x21, which has a single flag for both, so just the pairs 1,1 and 0,0 can be
    // expressed there.
    RunCommandCases({
        {"nack and stop, firmware 2.00",
         [] { return I2CMasterRxExt(0xA0, 8, 1, 1); },
         0,
         {0x23, 0xA0, 0x00, 0x08, 0x01, 0x01},
         {L(1, "I2C Link: I2CMasterRxExt() Accepted.")},
         BUSY},
        {"nack without stop, firmware 2.00",
         [] { return I2CMasterRxExt(0xA0, 8, 1, 0); },
         0,
         {0x23, 0xA0, 0x00, 0x08, 0x01, 0x00}},
        {"neither, firmware 2.00",
         [] { return I2CMasterRxExt(0xA0, 8, 0, 0); },
         0,
         {0x23, 0xA0, 0x00, 0x08, 0x00, 0x00}},
        {"nack and stop, firmware 1.99",
         [] { return I2CMasterRxExt(0xA0, 8, 1, 1); },
         0,
         {0x21, 0xA0, 0x00, 0x08, 0x01},
         {},
         0,
         nullptr,
         199},
        {"neither, firmware 1.99",
         [] { return I2CMasterRxExt(0xA0, 8, 0, 0); },
         0,
         {0x21, 0xA0, 0x00, 0x08, 0x00},
         {},
         0,
         nullptr,
         199},
        {"count-prefixed read", [] { return I2CMasterRxExt(0xA0, 0, 1, 1); }, 0, {0x23, 0xA0, 0x00, 0x00, 0x01, 0x01}},
        {"stop without nack, firmware 2.00",
         [] { return I2CMasterRxExt(0xA0, 8, 0, 1); },
         I2C_ERR_NACK_STOP,
         {},
         {L(1, "I2C Link: WARNING - Invalid Nack/Stop Combination.")}},
        {"stop without nack, firmware 1.99",
         [] { return I2CMasterRxExt(0xA0, 8, 0, 1); },
         I2C_ERR_NACK_STOP,
         {},
         {},
         0,
         nullptr,
         199},
        {"nack without stop, firmware 1.99",
         [] { return I2CMasterRxExt(0xA0, 8, 1, 0); },
         I2C_ERR_FIRMWARE,
         {},
         {L(1, "I2C Link: WARNING - Unsupported Nack/Stop Combination."), L(1, NEEDS_V2)},
         0,
         nullptr,
         199},
        {"the receive admission applies",
         [] { return I2CMasterRxExt(0x00, 8, 1, 1); },
         I2C_ERR_SLAVE_ADDR,
         {},
         {L(1, GENERAL_CALL)}},
        {"longer than the buffer",
         [] { return I2CMasterRxExt(0xA0, 513, 1, 1); },
         I2C_ERR_LENGTH,
         {},
         {L(1, "I2C Link: FAILURE - Msg Length Argument (513) > MasterRxBufSize (512).")}},
        {"longer than the length field",
         [] { return I2CMasterRxExt(0xA0, 70000, 1, 1); },
         I2C_ERR_LENGTH,
         {},
         {},
         0,
         nullptr,
         200,
         BigRxBuffer},
        {"refused by the data link",
         [] { return I2CMasterRxExt(0xA0, 8, 1, 1); },
         I2C_ERR_NOT_ACCEPTED,
         {0x23, 0xA0, 0x00, 0x08, 0x01, 0x01},
         {L(1, NOT_ACCEPTED)},
         IDLE,
         RefuseNextSend},
    });
}

// The transmit part is limited to 12 bytes because it travels in the one command, with no later
// chunks. A transmit length of 0 is refused, while a receive length of 0 is the count-prefixed
// read. The continue address 0xFF is refused outright.
TEST_F(I2CLink, MasterTxRxChecksAndCommands) {
    const uint8_t *d = DATA.data();
    // The stop flag shows twice in the command: 0x24 with address 0xA1 when set, 0x25 with 0xA0
    // when clear. The receive length follows in two bytes, 16 as 0x00, 0x10, and then the data to
    // transmit.
    RunCommandCases({
        {"2 bytes, read 16, stop",
         [=] { return I2CMasterTxRx(0xA0, d, 2, 16, 1); },
         0,
         {0x24, 0xA1, 0x00, 0x10, 0x40, 0x41},
         {L(1, "I2C Link: I2CMasterTxRx() Accepted.")},
         BUSY,
         [] {
             // This read without stop leaves an operation that could be continued. The check at
             // the end of the row then proves that the combined transfer clears it to
             // MASTER_OP_NONE; on a fresh link the value might have been there already.
             I2CMasterRx(0xA0, 4, 0);
             AdapterTakesCommand();
             fakedl::Deliver({HA_MASTER_RX_DATA, 1, 2, 3, 4});
         },
         200,
         nullptr,
         [] { EXPECT_EQ(S().MasterLastOp, MASTER_OP_NONE); }},
        {"no stop", [=] { return I2CMasterTxRx(0xA0, d, 2, 16, 0); }, 0, {0x25, 0xA0, 0x00, 0x10, 0x40, 0x41}},
        {"12 bytes", [=] { return I2CMasterTxRx(0xA0, d, 12, 16, 1); }, 0, Cat({0x24, 0xA1, 0x00, 0x10}, Seq(12))},
        {"count-prefixed read", [=] { return I2CMasterTxRx(0xA0, d, 1, 0, 1); }, 0, {0x24, 0xA1, 0x00, 0x00, 0x40}},
        {"firmware 1.99",
         [=] { return I2CMasterTxRx(0xA0, d, 2, 16, 1); },
         I2C_ERR_FIRMWARE,
         {},
         {L(1, "I2C Link: WARNING - Unsupported Feature."), L(1, NEEDS_V2)},
         0,
         nullptr,
         199},
        {"before the open completed: firmware first",
         [=] { return I2CMasterTxRx(0xA0, d, 2, 16, 1); },
         I2C_ERR_FIRMWARE,
         {},
         {},
         BUSY,
         [] {
             // Opening anew puts the firmware version back to 0 until the adapter answers. The
             // call then fails on the version although the link is not open either, which shows
             // which check comes first. The row after this one reaches the not-open error because
             // a mere close keeps the version.
             CloseLink();
             StartOpen();
         }},
        {"not open",
         [=] { return I2CMasterTxRx(0xA0, d, 2, 16, 1); },
         I2C_ERR_NOT_OPEN,
         {},
         {L(1, NOT_OPEN_F)},
         IDLE,
         Closed},
        {"master busy",
         [=] { return I2CMasterTxRx(0xA0, d, 2, 16, 1); },
         I2C_ERR_OP_IN_PROGRESS,
         {},
         {L(1, LINK_BUSY)},
         BUSY,
         MakeMasterBusy},
        {"slave request pending",
         [=] { return I2CMasterTxRx(0xA0, d, 2, 16, 1); },
         I2C_ERR_OP_IN_PROGRESS,
         {},
         {L(2, SLAVE_BUSY)},
         0,
         MakeSlavePending},
        {"general call",
         [=] { return I2CMasterTxRx(0x00, d, 2, 16, 1); },
         I2C_ERR_SLAVE_ADDR,
         {},
         {L(1, GENERAL_CALL)},
         IDLE},
        {"continue address",
         [=] { return I2CMasterTxRx(0xFF, d, 2, 16, 1); },
         I2C_ERR_SLAVE_ADDR,
         {},
         {L(1, "I2C Link: FAILURE - Continue Address Not Supported.")}},
        {"odd address",
         [=] { return I2CMasterTxRx(0xA1, d, 2, 16, 1); },
         I2C_ERR_SLAVE_ADDR,
         {},
         {L(1, "I2C Link: FAILURE - Destination I2C Slave Address NOT Even (161).")}},
        {"zero transmit length",
         [=] { return I2CMasterTxRx(0xA0, d, 0, 16, 1); },
         I2C_ERR_LENGTH,
         {},
         {L(1, "I2C Link: WARNING - Zero Length Argument Detected.")}},
        {"null data with a length",
         [] { return I2CMasterTxRx(0xA0, nullptr, 2, 16, 1); },
         I2C_ERR_NULL_POINTER,
         {},
         {L(1, NULL_DATA)}},
        {"13 bytes",
         [=] { return I2CMasterTxRx(0xA0, d, 13, 16, 1); },
         I2C_ERR_LENGTH,
         {},
         {L(1, "I2C Link: FAILURE - Tx Msg Length Argument (13) > Maximun (12).")}},
        {"receive longer than the buffer",
         [=] { return I2CMasterTxRx(0xA0, d, 2, 513, 1); },
         I2C_ERR_LENGTH,
         {},
         {L(1, "I2C Link: FAILURE - Rx Msg Length Argument (513) > MasterRxBufSize (512).")}},
        {"receive longer than the length field",
         [=] { return I2CMasterTxRx(0xA0, d, 2, 65536, 1); },
         I2C_ERR_LENGTH,
         {},
         {},
         0,
         nullptr,
         200,
         BigRxBuffer},
        {"refused by the data link",
         [=] { return I2CMasterTxRx(0xA0, d, 1, 16, 0); },
         I2C_ERR_NOT_ACCEPTED,
         {0x25, 0xA0, 0x00, 0x10, 0x40},
         {L(1, NOT_ACCEPTED)},
         IDLE,
         RefuseNextSend},
    });
}

// The odd address 0xA1 in the closed, busy and pending rows is deliberate: the state of the link
// must be reported before the address is looked at. A slave message has no such conflict with the
// master side and is accepted, though not sent, while a master transfer is outstanding.
TEST_F(I2CLink, SlaveAndChangeChecksAndCommands) {
    const uint8_t *d = DATA.data();
    // The adapter's request for slave data, with no message loaded. It leaves SlaveTxRequest set,
    // and that makes the next I2CSlaveTx() send its first chunk at once instead of just storing
    // the message.
    auto request = [] { fakedl::Deliver({HA_SLAVE_TX_START}); };
    RunCommandCases({
        {"change address",
         [] { return I2CChangeSlaveAddress(0xB0); },
         0,
         {0x61, 0xB0},
         {L(1, "I2C Link: I2CChangeSlaveAddress() Accepted.")},
         BUSY,
         nullptr,
         200,
         nullptr,
         [] {
             // The new address is in the record as soon as the command is accepted, before the
             // adapter confirms it. Until that confirmation the master side counts as busy, so the
             // receive is refused. The unary plus promotes the byte to int, so a failure prints a
             // number and not a character.
             EXPECT_EQ(+S().Record.HostSlaveAddr, 0xB0);
             EXPECT_EQ(I2CMasterRx(0xA0, 4, 1), I2C_ERR_OP_IN_PROGRESS);
         }},
        {"odd new address",
         [] { return I2CChangeSlaveAddress(0xA1); },
         I2C_ERR_SLAVE_ADDR,
         {},
         {L(1, "I2C Link: FAILURE - Invalid Host Adapter I2C Slave Address (161).")},
         IDLE},
        {"new address 0",
         [] { return I2CChangeSlaveAddress(0); },
         I2C_ERR_SLAVE_ADDR,
         {},
         {L(1, "I2C Link: FAILURE - Invalid Host Adapter I2C Slave Address (0).")},
         IDLE},
        {"change address, not open",
         [] { return I2CChangeSlaveAddress(0xA1); },
         I2C_ERR_NOT_OPEN,
         {},
         {L(2, NOT_OPEN_W)},
         IDLE,
         Closed},
        {"change address, master busy",
         [] { return I2CChangeSlaveAddress(0xA1); },
         I2C_ERR_OP_IN_PROGRESS,
         {},
         {L(2, LINK_BUSY)},
         BUSY,
         MakeMasterBusy},
        {"change address, slave request pending",
         [] { return I2CChangeSlaveAddress(0xA1); },
         I2C_ERR_OP_IN_PROGRESS,
         {},
         {L(2, SLAVE_BUSY)},
         0,
         MakeSlavePending},
        {"change address refused",
         [] { return I2CChangeSlaveAddress(0xB0); },
         I2C_ERR_NOT_ACCEPTED,
         {0x61, 0xB0},
         {L(1, NOT_ACCEPTED)},
         0,
         RefuseNextSend,
         200,
         nullptr,
         [] { EXPECT_EQ(+S().Record.HostSlaveAddr, 0x70); }},
        {"enable general call",
         [] { return I2CChangeSlaveGCEnable(2); },
         0,
         {0x71, 0x02},
         {L(1, "I2C Link: I2CChangeSlaveGCEnable(ENABLE)."), L(1, "I2C Link: I2CChangeSlaveGCEnable() Accepted.")},
         BUSY,
         nullptr,
         200,
         nullptr,
         [] { EXPECT_EQ(+S().Record.SlaveRxGCEnable, 2); }},
        {"disable general call",
         [] { return I2CChangeSlaveGCEnable(0); },
         0,
         {0x71, 0x00},
         {L(1, "I2C Link: I2CChangeSlaveGCEnable(DISABLE).")}},
        {"general call, not open",
         [] { return I2CChangeSlaveGCEnable(1); },
         I2C_ERR_NOT_OPEN,
         {},
         {L(2, NOT_OPEN_W)},
         IDLE,
         Closed},
        {"general call, master busy",
         [] { return I2CChangeSlaveGCEnable(1); },
         I2C_ERR_OP_IN_PROGRESS,
         {},
         {L(2, LINK_BUSY)},
         BUSY,
         MakeMasterBusy},
        {"general call, slave request pending",
         [] { return I2CChangeSlaveGCEnable(1); },
         I2C_ERR_OP_IN_PROGRESS,
         {},
         {L(2, SLAVE_BUSY)},
         0,
         MakeSlavePending},
        {"slave message after the adapter asked: first chunk at once",
         [=] { return I2CSlaveTx(d, 20); },
         0,
         Cat({0x43}, Seq(16)),
         {L(1, "I2C Link: I2CSlaveTxMsg() Complete."), L(1, "I2C Link: I2CSlaveTx() Complete.")},
         0,
         request,
         200,
         nullptr,
         [] {
             // The first chunk of 16 answers the request, so the flag is cleared and the slave
             // side is idle again. The other 4 bytes stay in the buffer and wait for the adapter
             // to ask for more.
             EXPECT_EQ(SlaveStatus(), I2C_SLAVE_IDLE);
             EXPECT_EQ(+S().Record.SlaveTxRequest, 0);
         }},
        {"second message while the first is being sent",
         [=] { return I2CSlaveTx(d, 8); },
         I2C_ERR_OP_IN_PROGRESS,
         {},
         {L(1, "I2C Link: WARNING - Slave Tx Buffer Busy.")},
         0,
         [=] {
             // With the request already there, the first message sends 16 of its 20 bytes and
             // keeps 4 waiting. Those 4 still occupy the buffer, so a second message is refused
             // instead of overwriting them.
             request();
             I2CSlaveTx(d, 20);
         }},
        {"slave message with no request: only loaded",
         [=] { return I2CSlaveTx(d, 8); },
         0,
         {},
         {},
         0,
         nullptr,
         200,
         nullptr,
         [=] { EXPECT_EQ(I2CSlaveTx(d, 8), I2C_ERR_OP_IN_PROGRESS); }},
        {"slave message as long as the buffer", [=] { return I2CSlaveTx(d, 512); }, 0, {}},
        {"slave message longer than the buffer",
         [=] { return I2CSlaveTx(d, 513); },
         I2C_ERR_LENGTH,
         {},
         {L(1, "I2C Link: FAILURE - Msg Length Argument (513) > SlaveTxBufSize (512).")}},
        {"empty slave message",
         [=] { return I2CSlaveTx(d, 0); },
         I2C_ERR_LENGTH,
         {},
         {L(1, "I2C Link: FAILURE - Zero Msg Length Argument.")}},
        {"null slave message", [] { return I2CSlaveTx(nullptr, 4); }, I2C_ERR_NULL_POINTER, {}, {L(1, NULL_DATA)}},
        {"slave message, not open",
         [=] { return I2CSlaveTx(d, 4); },
         I2C_ERR_NOT_OPEN,
         {},
         {L(2, NOT_OPEN_W)},
         IDLE,
         Closed},
        {"slave message while a master transfer is outstanding",
         [=] { return I2CSlaveTx(d, 4); },
         0,
         {},
         {},
         BUSY,
         MakeMasterBusy},
        {"refused first chunk: returned, not notified",
         [=] { return I2CSlaveTx(d, 20); },
         I2C_ERR_NOT_ACCEPTED,
         Cat({0x43}, Seq(16)),
         {L(1, NOT_ACCEPTED)},
         0,
         [=] {
             // The request comes first, so that the refusal is left for the chunk sent by
             // I2CSlaveTx(). The caller learns of it from the return value, so no notification may
             // follow. When the same send is caused by an adapter message there is no caller, and
             // a notification takes its place.
             request();
             RefuseNextSend();
         },
         200,
         nullptr,
         [] { EXPECT_THAT(Notified, ElementsAre()); }},
    });
}

// ---------------------------------------------------------------- open

struct OpenCase {
    const char *name;
    // This usually spoils or changes fields of an otherwise good record. In the last row it leaves
    // the record alone and makes the fake refuse the open instead.
    std::function<void(I2CLinkParams &)> configure;
    uint32_t code;
    std::vector<std::string> lines;
};

// The log is opened before the record is checked, which is why even a rejected port leaves a line
// to look for. Bad values fall in two groups: port, message number, own address and bit rate
// refuse the open, while buffer sizes and the retry count are replaced by defaults with a notice.
TEST_F(I2CLink, OpenChecksTheRecordInOrder) {
    // The borders are exact. Ports 0 and 10 are refused. Message number 1 passes, 2 and 1023 do
    // not, 1024 and 65530 pass again and 65531 does not. The own address must be even and not 0.
    // The slave receive buffer is raised to 1, where the other three are raised to 512.
    const OpenCase cases[] = {
        {"port 0",
         [](I2CLinkParams &p) { p.ComPortNo = 0; },
         I2C_ERR_PORT,
         {L(1, "I2C Link: FAILURE - Invalid Port No. = 0.")}},
        {"port 10",
         [](I2CLinkParams &p) { p.ComPortNo = 10; },
         I2C_ERR_PORT,
         {L(1, "I2C Link: FAILURE - Invalid Port No. = 10.")}},
        {"port before message number",
         [](I2CLinkParams &p) {
             // Both fields are bad here, and each would be refused by itself. The port error as
             // the result shows that the port is checked before the message number.
             p.ComPortNo = 0;
             p.WmMsgNo = 2;
         },
         I2C_ERR_PORT,
         {}},
        {"message number 2",
         [](I2CLinkParams &p) { p.WmMsgNo = 2; },
         I2C_ERR_MSG_NO,
         {L(1, "I2C Link: FAILURE - Invalid Windows Msg Number (2).")}},
        {"message number 1023", [](I2CLinkParams &p) { p.WmMsgNo = 1023; }, I2C_ERR_MSG_NO, {}},
        {"message number 65531", [](I2CLinkParams &p) { p.WmMsgNo = 65531; }, I2C_ERR_MSG_NO, {}},
        {"message number 1", [](I2CLinkParams &p) { p.WmMsgNo = 1; }, 0, {L(1, "I2C Link: Using WmMsgNo = (1).")}},
        {"message number 1024", [](I2CLinkParams &p) { p.WmMsgNo = 1024; }, 0, {}},
        {"message number 65530", [](I2CLinkParams &p) { p.WmMsgNo = 65530; }, 0, {}},
        {"callback", [](I2CLinkParams &) {}, 0, {L(1, "I2C Link: Using CallBack Function.")}},
        {"neither message nor callback",
         [](I2CLinkParams &p) { p.CallBack = nullptr; },
         0,
         {L(1, "I2C Link: NOTICE - No App Msg or CallBack Specified.")}},
        {"own address 0",
         [](I2CLinkParams &p) { p.HostSlaveAddr = 0; },
         I2C_ERR_SLAVE_ADDR,
         {L(1, "I2C Link: FAILURE - Invalid Host Adapter I2C Slave Address (0).")}},
        {"own address 0x55",
         [](I2CLinkParams &p) { p.HostSlaveAddr = 0x55; },
         I2C_ERR_SLAVE_ADDR,
         {L(1, "I2C Link: FAILURE - Invalid Host Adapter I2C Slave Address (85).")}},
        {"own address 0xFE",
         [](I2CLinkParams &p) { p.HostSlaveAddr = 0xFE; },
         0,
         {L(1, "I2C Link: Using HostSlaveAddr = (0XFE).")}},
        {"bit rate 0",
         [](I2CLinkParams &p) { p.MasterBitRate = 0; },
         I2C_ERR_BIT_RATE,
         {L(1, "I2C Link: FAILURE - Invalid I2C Bit Rate (0).")}},
        {"bit rate 3", [](I2CLinkParams &p) { p.MasterBitRate = 3; }, I2C_ERR_BIT_RATE, {}},
        {"bit rate 2",
         [](I2CLinkParams &p) { p.MasterBitRate = 2; },
         0,
         {L(1, "I2C Link: Using I2C MasterBitRate = (2).")}},
        {"small master receive buffer",
         [](I2CLinkParams &p) { p.MasterRxBufSize = 100; },
         0,
         {L(2, "I2C Link: NOTICE - Using Default MasterRxBufSize."), L(1, "I2C Link: Using MasterRxBufSize = (512).")}},
        {"small master transmit buffer",
         [](I2CLinkParams &p) { p.MasterTxBufSize = 0; },
         0,
         {L(2, "I2C Link: NOTICE - Using Default MasterTxBufSize."), L(1, "I2C Link: Using MasterTxBufSize = (512).")}},
        {"slave receive buffer 0 becomes 1",
         [](I2CLinkParams &p) { p.SlaveRxBufSize = 0; },
         0,
         {L(2, "I2C Link: NOTICE - Using Default SlaveRxBufSize."), L(1, "I2C Link: Using SlaveRxBufSize = (1).")}},
        {"slave receive buffer 100 stays",
         [](I2CLinkParams &p) { p.SlaveRxBufSize = 100; },
         0,
         {L(1, "I2C Link: Using SlaveRxBufSize = (100).")}},
        {"small slave transmit buffer",
         [](I2CLinkParams &p) { p.SlaveTxBufSize = 511; },
         0,
         {L(2, "I2C Link: NOTICE - Using Default SlaveTxBufSize."), L(1, "I2C Link: Using SlaveTxBufSize = (512).")}},
        {"arbitration retry",
         [](I2CLinkParams &p) { p.MasterArbRetry = 5; },
         0,
         {L(1, "I2C Link: Using MasterArbRetry = (5)."),
          L(1, "I2C Link: NOTICE - Arbitration Retry Not Implemented.")}},
        {"data link refuses",
         [](I2CLinkParams &) { fakedl::FailNextOpen(DL_ERR_PORT_OPEN); },
         I2C_ERR_OPEN_PARAM,
         {L(1, "I2C Link: FAILURE - Data Link Open Not Accepted.")}},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        I2CLinkParams p = Params();
        c.configure(p);
        EXPECT_EQ(I2COpen(nullptr, 7, &p), c.code);
        for (const std::string &line : c.lines)
            EXPECT_TRUE(LogHasSince(0, line)) << line;
        const bool accepted = c.code == 0;
        // An accepted open leaves the master side busy, because the adapter has yet to answer.
        // After a refusal it must be idle again, or the next attempt would be turned away as in
        // progress.
        EXPECT_EQ(MasterStatus(), accepted ? I2C_MASTER_BUSY : I2C_MASTER_IDLE);
        EXPECT_EQ(S().lpvMasterRxBuf != nullptr, accepted);
        EXPECT_EQ(S().lpvSlaveTxBuf != nullptr, accepted);
        // The data link is opened in two situations: the open succeeds, or the data link itself
        // refuses, which gives I2C_ERR_OPEN_PARAM. Any other refusal must come before that step,
        // so the count has to stay 0.
        EXPECT_EQ(fakedl::Count("open"), accepted || c.code == I2C_ERR_OPEN_PARAM ? 1 : 0);
        // A refused open must end the log it had opened and release its buffers. After an accepted
        // one the log stays open for the running link.
        EXPECT_EQ(LogClosed(), !accepted);
    }
}

TEST_F(I2CLink, OpenSettlesTheRecordAndStartsTheDataLink) {
    I2CLinkParams p = Params();
    p.MasterRxBufSize = 100;
    p.SlaveRxBufSize = 0;
    p.MasterArbRetry = 5;
    std::memcpy(p.Reserved, "reserved", 8);
    // The fields that report status are filled with plausible leftovers. The link must replace
    // them with its own values; a LinkOpen of 1 or a version of 300 taken over from here would let
    // calls through before the adapter has answered.
    p.MasterStatus = 0x999;  // status left by the application
    p.LinkOpen = 1;
    p.FirmwareVersion = 300;
    p.MasterRxCount = 77;
    MSGWnd wnd = MSGCreateWindow([](MSGWnd, uint32_t, uintptr_t, intptr_t, void *) {}, nullptr);
    ASSERT_EQ(I2COpen(wnd, 7, &p), 0u);

    EXPECT_EQ(fakedl::OpenWnd(), wnd);
    EXPECT_EQ(fakedl::OpenReserved(), 7u);
    const DLLinkParams &dl = fakedl::OpenParams();
    // The data link receives the port and the speed from the record but not the application's way
    // of being notified. Its events go to I2CDataLinkEvent, with no message number, and it is
    // given no log of its own.
    EXPECT_EQ(dl.ComPortNo, 1);
    EXPECT_STREQ(dl.BaudRateText, "19200");
    EXPECT_EQ(dl.WmMsgNo, 0u);
    EXPECT_EQ(dl.CallBack, &I2CDataLinkEvent);
    EXPECT_EQ(dl.LogFilePath, nullptr);
    EXPECT_EQ(dl.LogLevel, 0);

    I2CLinkParams st{};
    // The status call shows the settled record: a receive buffer of 100 has become 512, a slave
    // buffer of 0 has become 1, and the retry count of 5 is back to 0. The reserved bytes pass
    // through untouched.
    ASSERT_EQ(I2CGetStatus(&st), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(st.Reserved), 8), "reserved");
    EXPECT_EQ(+st.MasterStatus, I2C_MASTER_BUSY);
    EXPECT_EQ(+st.SlaveStatus, I2C_SLAVE_IDLE);
    EXPECT_EQ(+st.LinkOpen, 0u);
    EXPECT_EQ(+st.FirmwareVersion, 0u);
    EXPECT_EQ(+st.MasterRxCount, 0u);
    EXPECT_EQ(+st.DllVersion, 211u);
    EXPECT_EQ(+st.ApiVersion, 2u);
    EXPECT_EQ(+st.MasterRxBufSize, 512u);
    EXPECT_EQ(+st.SlaveRxBufSize, 1u);
    EXPECT_EQ(+st.MasterArbRetry, 0);
    // The pointer is first copied to a local variable, because EXPECT_EQ binds its arguments by
    // reference and would otherwise refer directly to the field of the record.
    const I2CCallBackProc callBack = st.CallBack;
    EXPECT_EQ(callBack, &Record);
    EXPECT_THAT(LogLines()[0], ::testing::StartsWith("L1: NVX Vantik Win32 DLL Log File "));
    // The entry line repeated into the log just opened: handle and second argument as hexadecimal numbers.
    char entry[80];
    // The line contains the addresses used in this run, so the expected text has to be built here.
    // %#lX gives a capital 0X prefix, and L() then cuts the text as the log does.
    std::snprintf(entry, sizeof entry, "I2C Link: I2COpen(%#lX, 0X7, %p).",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(wnd)), static_cast<void *>(&p));
    EXPECT_TRUE(LogHasSince(0, L(1, entry))) << entry;
    EXPECT_TRUE(LogHasSince(0, L(1, "I2C Link: API Ver 2, DLL Ver  2.11.")));
    EXPECT_TRUE(LogHasSince(0, L(1, "I2C Link: I2COpen() Accepted.")));
    // The link goes first, while the window it was given still exists.
    I2CClose();
    MSGDestroyWindow(wnd);
}

TEST_F(I2CLink, OpenRefusedWhileOpeningOrOpen) {
    struct Case {
        const char *name;
        std::function<void()> before;
        uint32_t code;
        std::string line;
        uint32_t masterAfter;
        // LinkOpen after the refused second open. It must be what it was before, since that
        // refusal concerns a link which goes on running.
        bool linkOpenAfter;
    };
    // In the middle row the link is open and a slave request waits, and the result is "in
    // progress" rather than "already open". Pending operations are therefore checked before the
    // open state, and swapping the two checks would break this row.
    const Case cases[] = {
        {"while the first open waits for the adapter", [] { StartOpen(); }, I2C_ERR_IN_PROGRESS,
         L(2, "Data Link: WARNING - Master Operation in Progress."), I2C_MASTER_BUSY, false},
        {"while a slave request waits",
         [] {
             Open();
             MakeSlavePending();
         },
         I2C_ERR_IN_PROGRESS, L(2, SLAVE_BUSY), I2C_SLAVE_NACK, true},
        {"when open", [] { Open(); }, I2C_ERR_ALREADY_OPEN, L(2, "I2C Link: WARNING - Link Already Open."),
         I2C_MASTER_IDLE, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        c.before();
        fakedl::Forget();
        I2CLinkParams p = Params();
        EXPECT_EQ(I2COpen(nullptr, 0, &p), c.code);
        EXPECT_TRUE(LogHasSince(0, c.line));
        // The refusal touches the status in one case: on an idle open link I2C_OPEN_COMPLETE gives
        // way to I2C_MASTER_IDLE. With an operation outstanding or a request waiting, the status
        // stays as it was.
        EXPECT_EQ(MasterStatus(), c.masterAfter);
        EXPECT_EQ(S().LinkOpen, c.linkOpenAfter);
        EXPECT_THAT(fakedl::Journal(), ElementsAre());  // the running link is left alone
        EXPECT_NE(S().lpvMasterTxBuf, nullptr);
    }
}

TEST_F(I2CLink, ReceiveModeIsSetBetweenLinksAndHoldsForTheNextOpen) {
    struct Case {
        const char *name;
        std::function<void()> before;
        uint32_t mode;
        uint32_t code;
    };
    const Case cases[] = {
        {"wire speed while closed", [] {}, I2C_RX_WIRE, 0},
        {"tick-paced while closed", [] {}, I2C_RX_TICK, 0},
        {"an unknown mode", [] {}, 2, I2C_ERR_OPEN_PARAM},
        {"while the open waits for the adapter", [] { StartOpen(); }, I2C_RX_WIRE, I2C_ERR_ALREADY_OPEN},
        {"while open", [] { Open(); }, I2C_RX_WIRE, I2C_ERR_ALREADY_OPEN},
        {"after a close",
         [] {
             Open();
             Closed();
         },
         I2C_RX_WIRE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // The mode outlives a close, so each row first puts it back to a known value. This must
        // come before the row's own step, because an open link, or one being opened, refuses any
        // change.
        ASSERT_EQ(I2CSetReceiveMode(I2C_RX_TICK), 0u);
        c.before();
        // A full copy of the record, compared byte for byte afterwards. Neither a successful nor a
        // refused change of mode may leave a mark there.
        const I2CLinkParams before = S().Record;
        fakedl::Forget();
        EXPECT_EQ(I2CSetReceiveMode(c.mode), c.code);
        EXPECT_EQ(std::memcmp(&S().Record, &before, sizeof before), 0);  // nothing else changes
        EXPECT_THAT(fakedl::Journal(), ElementsAre());
        Reset();
        StartOpen();
        // The mode has no field to read back here, so a new open reveals it through the parameters
        // given to the data link. After a refused change it must still be the tick-paced value set
        // at the top of the loop.
        const uint32_t expected = c.code == 0 ? c.mode : I2C_RX_TICK;
        EXPECT_EQ(fakedl::OpenParams().RxMode, expected);
        // Only the wire-speed mode adds a line to the open's; the tick-paced default has none.
        EXPECT_EQ(LogHasSince(0, L(1, "I2C Link: Using Receive Mode = (Wire Speed).")), expected == I2C_RX_WIRE);
        EXPECT_FALSE(LogHasSince(0, L(1, "I2C Link: Using Receive Mode = (Tick Paced).")));
    }
    // The mode is not part of what Reset() restores, so it is put back by hand. Otherwise a later
    // test in the same process would open with whatever the last row left.
    Reset();
    EXPECT_EQ(I2CSetReceiveMode(I2C_RX_TICK), 0u);
}

TEST_F(I2CLink, OpenWithoutARecordIsRefused) {
    EXPECT_EQ(I2COpen(nullptr, 0, nullptr), I2C_ERR_NULL_POINTER);
    EXPECT_EQ(MasterStatus(), I2C_MASTER_IDLE);
    EXPECT_EQ(fakedl::Count("open"), 0);
}

// A log that cannot be opened stops the open at once. The data link is not started, no buffers
// remain, and the master side is idle, so the application can try again with another path.
TEST_F(I2CLink, OpenFailsWhenTheLogCannotBeOpened) {
    I2CLinkParams p = Params();
    p.LogFilePath = "/nonexistent-directory/i2clink.log";
    EXPECT_EQ(I2COpen(nullptr, 0, &p), I2C_ERR_LOG_OPEN);
    EXPECT_EQ(MasterStatus(), I2C_MASTER_IDLE);
    EXPECT_EQ(fakedl::Count("open"), 0);
    EXPECT_EQ(S().lpvMasterRxBuf, nullptr);
}

TEST_F(I2CLink, OpenWithLogLevelZeroOpensNoLog) {
    // An earlier run under the same process number could have left a file here. Removing it first
    // makes the final check tell whether this open created one.
    std::remove(LogPath().c_str());
    I2CLinkParams p = Params();
    p.LogLevel = 0;
    EXPECT_EQ(I2COpen(nullptr, 0, &p), 0u);
    EXPECT_FALSE(std::ifstream(LogPath()).good());
}

TEST_F(I2CLink, LinkOpenExchange) {
    I2CLinkParams p = Params();
    p.BusTimeOut = 0x12345;
    p.SlaveRxBufSize = 0x10203;
    p.SlaveRxGCEnable = 3;
    p.MasterBitRate = 2;
    p.LogLevel = 7;
    StartOpen(p);
    fakedl::Raise(DL_EV_CONNECTED);
    // The bytes are the type, the own address 0x70, the low 16 bits of the bus timeout, the low 16
    // bits of the slave receive buffer, then log level, bit rate and general-call setting. The
    // oversized values show the cut: 0x12345 goes out as 0x23, 0x45 and 0x10203 as 0x02, 0x03.
    ASSERT_THAT(fakedl::Accepted(), ElementsAre(Bytes{0x01, 0x70, 0x23, 0x45, 0x02, 0x03, 0x07, 0x02, 0x03}));
    EXPECT_FALSE(S().LinkOpen);

    fakedl::Forget();
    fakedl::Deliver({HA_OPEN_RSP, 0x00, 0xC8});
    EXPECT_TRUE(S().LinkOpen);
    EXPECT_EQ(MasterStatus(), I2C_OPEN_COMPLETE);
    EXPECT_EQ(+S().Record.FirmwareVersion, 200u);
    // The acknowledgement comes before the notification. A callback is free to call the link
    // again, and by then the adapter's message is already dealt with.
    EXPECT_THAT(fakedl::Journal(), ElementsAre("ack", CodeText(I2C_OPEN_COMPLETE)));
    EXPECT_TRUE(LogHasSince(0, L(1, "I2C Link: Sending I2C Link Open Frame.")));
    EXPECT_TRUE(LogHasSince(0, L(1, "I2C Link: Vantik Firmware Ver  2.00.")));
    EXPECT_TRUE(LogHasSince(0, L(1, "I2C Link: Connection Established, Open Complete.")));
}

// ---------------------------------------------------------------- teardown and close

TEST_F(I2CLink, SilentAdapterTearsEverythingDownBeforeNotifying) {
    struct Case {
        const char *name;
        std::function<void()> cause;
        std::string line;
    };
    const Case cases[] = {
        {"open timeout", [] { fakedl::Raise(DL_EV_OPEN_TIMEOUT); },
         L(1, "I2C Link: FAILURE - Host Adapter Not Responding.")},
        {"not responding", [] { fakedl::Raise(DL_EV_NOT_RESPONDING); },
         L(1, "I2C Link: FAILURE - Host Adapter Not Responding.")},
        {"frame not acknowledged", [] { fakedl::Raise(DL_EV_TX_NOT_ACKED); },
         L(1, "I2C Link: FAILURE - Host Adapter Not Responding.")},
        {"link-open message refused",
         [] {
             // The refusal is armed before the event because the link sends its link-open message
             // from within the handling of that event. Without that message the open can never
             // complete, so the failure is treated like a silent adapter.
             RefuseNextSend();
             fakedl::Raise(DL_EV_CONNECTED);
         },
         L(1, "I2C Link: FAILURE - Data Frame Tx Not Accepted.")},
    };
    // What the callback finds at the moment it runs. The starting values are the failing ones, so
    // a callback that was not reached cannot pass the checks by chance.
    struct Seen {
        int closes = -1;
        bool buffersReleased = false;
        bool linkOpen = true;
        bool logClosed = false;
    };
    // Static, because the callback is a plain function pointer and its lambda may capture nothing.
    static Seen seen;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        I2CLinkParams p = Params();
        p.CallBack = [](uint32_t code) {
            Record(code);
            seen = {fakedl::Count("close"), S().lpvMasterRxBuf == nullptr && S().lpvSlaveTxBuf == nullptr, S().LinkOpen,
                    LogClosed()};
        };
        StartOpen(p);
        c.cause();
        EXPECT_THAT(Notified, ElementsAre(I2C_NOT_RESPONDING));
        EXPECT_EQ(MasterStatus(), I2C_NOT_RESPONDING);
        EXPECT_EQ(seen.closes, 1);
        EXPECT_TRUE(seen.buffersReleased);
        EXPECT_FALSE(seen.linkOpen);
        EXPECT_TRUE(seen.logClosed);
        EXPECT_TRUE(LogHasSince(0, c.line));
    }
    // The causes above all strike while the open is outstanding. This repeats one of them on a
    // link that is fully open.
    Reset();
    Open();
    fakedl::Raise(DL_EV_NOT_RESPONDING);  // an open link goes down the same way
    EXPECT_FALSE(S().LinkOpen);
    EXPECT_EQ(fakedl::Count("close"), 1);
}

TEST_F(I2CLink, OpenAgainFromTheNotRespondingCallbackStays) {
    I2CLinkParams p = Params();
    // This callback starts a new open from inside the notification of the old link's end. It works
    // only if the teardown is complete before the callback runs and nothing is cleared after it
    // returns. The new record uses plain Record, so it cannot reopen itself in turn.
    p.CallBack = [](uint32_t code) {
        Record(code);
        I2CLinkParams again = Params();
        EXPECT_EQ(I2COpen(nullptr, 0, &again), 0u);
    };
    StartOpen(p);
    fakedl::Forget();
    fakedl::Raise(DL_EV_OPEN_TIMEOUT);
    // The old data link is closed before the application hears of the failure, and the new open
    // follows within the callback. The checks below then find the second link intact: busy, with
    // buffers and with its log still being written.
    EXPECT_THAT(fakedl::Journal(), ElementsAre("close", CodeText(I2C_NOT_RESPONDING), "open"));
    EXPECT_EQ(MasterStatus(), I2C_MASTER_BUSY);
    EXPECT_NE(S().lpvMasterRxBuf, nullptr);
    EXPECT_TRUE(S().DataLinkOpen);
    EXPECT_FALSE(LogClosed());
}

TEST_F(I2CLink, CloseSendsCloseCommandAndStopsEverything) {
    Open();
    EXPECT_EQ(I2CClose(), 0u);
    EXPECT_THAT(fakedl::Accepted(), ElementsAre(Bytes{0x51}));
    // The close command goes to the data link before the data link is stopped; in the other order
    // it could not be sent. The adapter's reaction to it is not awaited.
    EXPECT_THAT(fakedl::Journal(), ElementsAre("tx", "close"));
    EXPECT_FALSE(S().LinkOpen);
    EXPECT_EQ(MasterStatus(), I2C_MASTER_IDLE);
    EXPECT_EQ(S().lpvMasterTxBuf, nullptr);
    std::vector<std::string> lines = LogLines();
    ASSERT_GE(lines.size(), 2u);
    // The success line has to be written before the log is closed, which puts it directly above
    // the end marker.
    EXPECT_EQ(lines[lines.size() - 2], L(1, "I2C Link: I2CClose() Successful."));
    EXPECT_EQ(lines.back(), END_OF_LOG);

    fakedl::Forget();
    EXPECT_EQ(I2CClose(), I2C_ERR_NOT_OPEN);
    EXPECT_THAT(fakedl::Journal(), ElementsAre());
}

TEST_F(I2CLink, CloseWhileOpeningStopsTheDataLink) {
    StartOpen();
    // The result says that no link was open, yet the call does its work: the outstanding open is
    // given up, the data link is stopped, and the buffers and the log are released. An application
    // may therefore not read this code as "nothing was done".
    EXPECT_EQ(I2CClose(), I2C_ERR_NOT_OPEN);
    EXPECT_EQ(fakedl::Count("close"), 1);
    EXPECT_FALSE(S().DataLinkOpen);
    EXPECT_EQ(S().lpvSlaveRxBuf, nullptr);
    EXPECT_EQ(MasterStatus(), I2C_MASTER_IDLE);
    EXPECT_TRUE(LogHasSince(0, L(2, NOT_OPEN_W)));
    EXPECT_TRUE(LogClosed());
    StartOpen();  // and a new open starts afresh
    EXPECT_EQ(fakedl::Count("open"), 2);
}

TEST_F(I2CLink, UnloadClosesWhatRuns) {
    struct Case {
        const char *name;
        std::function<void()> state;
        // The exact calls expected at the data link. An open link sends its close command first,
        // an outstanding open just stops the data link, and a closed link causes no call at all.
        std::vector<std::string> journal;
    };
    const Case cases[] = {
        {"open link", [] { Open(); }, {"tx", "close"}},
        {"open outstanding",
         [] {
             // StartOpen() leaves its own entries in the journal, unlike Open(), which clears
             // them. They are dropped here so that the comparison sees the unload alone.
             StartOpen();
             fakedl::Forget();
         },
         {"close"}},
        {"closed", [] {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        c.state();
        I2CUnload();
        EXPECT_THAT(fakedl::Journal(), ElementsAreArray(c.journal));
        EXPECT_FALSE(S().LinkOpen);
        EXPECT_FALSE(S().DataLinkOpen);
    }
}

// ---------------------------------------------------------------- adapter messages

TEST_F(I2CLink, CompletionsAndBusReports) {
    struct Case {
        uint8_t type;
        std::string line;
        uint32_t master;
        uint32_t slave;
    };
    const Case cases[] = {
        {HA_SLAVE_ADDR_DONE, L(1, "I2C Link: Slave Change Address Complete."), I2C_MASTER_IDLE, I2C_SLAVE_ADDR_CHANGED},
        {HA_GC_ENABLE_DONE, L(1, "I2C Link: Change Slave Gen. Call Enable Complete."), I2C_MASTER_IDLE,
         I2C_SLAVE_GC_CHANGED},
        {HA_BUSY, L(1, "I2C Link: Host Adapter Busy, Master Tx/Rx Msg Not Accepted."), I2C_ADAPTER_BUSY,
         I2C_SLAVE_IDLE},
        {HA_SLAVE_NACK, L(2, "I2C Link: Addressed Slave Not Aknowledging."), I2C_SLAVE_NACK, I2C_SLAVE_IDLE},
        {HA_ARB_LOSS, L(2, "I2C Link: Bus Abritration Loss Detected."), I2C_ARB_LOSS, I2C_SLAVE_IDLE},
        {HA_BUS_ERROR, L(1, "I2C Link: Bus Error Detected."), I2C_BUS_ERROR, I2C_SLAVE_IDLE},
        {HA_BUS_TIMEOUT, L(2, "I2C Link: Bus Aquisition/Byte Transfer Timeout Detected."), I2C_BUS_TIMEOUT,
         I2C_SLAVE_IDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Reset();
        Open();
        // The master side is busy at the start, so each row shows that the message ends that
        // state. The two confirmations of a slave setting put it to idle and report through the
        // slave status; the other messages put their code in the master status.
        MakeMasterBusy();
        Forget();
        fakedl::Deliver({c.type});
        // One notification is sent per message. Its code is the slave status where that changed
        // and the master status otherwise, so HA_SLAVE_ADDR_DONE tells I2C_SLAVE_ADDR_CHANGED
        // although the master status changes too.
        const uint32_t code = c.slave != I2C_SLAVE_IDLE ? c.slave : c.master;
        EXPECT_THAT(fakedl::Journal(), ElementsAre("ack", CodeText(code)));
        EXPECT_EQ(MasterStatus(), c.master);
        EXPECT_EQ(SlaveStatus(), c.slave);
        EXPECT_TRUE(LogHasSince(0, c.line));
    }
}

TEST_F(I2CLink, OtherEventsAndUnknownMessages) {
    Open();
    // The completion of a send is internal to the two layers, and an undefined event is merely
    // logged. Neither reaches the application or alters the status.
    fakedl::Raise(DL_EV_TX_COMPLETE);
    fakedl::Raise(0x109);
    EXPECT_THAT(fakedl::Journal(), ElementsAre());
    EXPECT_EQ(MasterStatus(), I2C_OPEN_COMPLETE);
    EXPECT_TRUE(LogHasSince(0, L(1, "I2C Link: Undefined Data Link Event Code [0X109].")));

    fakedl::Deliver({0x03, 0x01});
    EXPECT_TRUE(LogHasSince(0, L(1, "I2C Link: WARNING - Unknown Frame Type Received (0X3).")));
    // A message of unknown type is logged but not acknowledged, so it stays pending at the data
    // link. Text sent by the adapter for the log is acknowledged and, like the unknown message,
    // not notified.
    EXPECT_EQ(fakedl::Count("ack"), 0);
    EXPECT_TRUE(fakedl::RxPending());

    const std::string text = "ABCDEFGHIJKLMNOPQ";
    fakedl::Deliver(Cat({HA_LOG}, Bytes(text.begin(), text.end())));
    EXPECT_TRUE(LogHasSince(0, L(1, "H/A Log: " + text + ".")));
    EXPECT_EQ(fakedl::Count("ack"), 1);
    EXPECT_THAT(Notified, ElementsAre());
}

TEST_F(I2CLink, MasterTransmitGoesOutChunkByChunk) {
    Open();
    // The 40 bytes leave as 16, 16 and 8. The first goes with the call, and each further chunk
    // waits for the adapter's request for more, so one command at most is under way.
    ASSERT_EQ(I2CMasterTx(0xA0, DATA.data(), 40, 1), 0u);
    AdapterTakesCommand();
    // The number in the request is the count of bytes the adapter has dealt with. Together with
    // the one in the completion the sum is 16 + 16 + 8 = 40, which ends up in MasterTxCount.
    fakedl::Deliver({HA_MASTER_TX_REQ, 16});
    AdapterTakesCommand();
    fakedl::Deliver({HA_MASTER_TX_REQ, 16});
    AdapterTakesCommand();
    fakedl::Deliver({HA_MASTER_TX_DONE, 8});
    // The stop flag appears with the last chunk alone: the middle one carries 0x00 and the final
    // one 0x01, although the application asked for the stop at the start.
    EXPECT_THAT(fakedl::Accepted(), ElementsAre(Cat({0x11, 0xA0}, Seq(16)), Cat({0x12, 0x00}, Seq(16, 0x50)),
                                                Cat({0x12, 0x01}, Seq(8, 0x60))));
    EXPECT_THAT(fakedl::Journal(),
                ElementsAre("tx", "ack", "tx", "ack", "tx", "ack", CodeText(I2C_MASTER_TX_COMPLETE)));
    EXPECT_EQ(+S().Record.MasterTxCount, 40u);
    EXPECT_EQ(S().lpMasterTxNext, nullptr);
    EXPECT_EQ(MasterStatus(), I2C_MASTER_TX_COMPLETE);
}

TEST_F(I2CLink, TransmitRequestWithNothingLeftCompletes) {
    Open();
    ASSERT_EQ(I2CMasterTx(0xA0, DATA.data(), 16, 1), 0u);
    AdapterTakesCommand();
    Forget();
    // All 16 bytes went out with the first command, so there is nothing to answer this request
    // with. It is taken as the completion instead, and the application is not left waiting.
    fakedl::Deliver({HA_MASTER_TX_REQ, 5});
    EXPECT_THAT(fakedl::Journal(), ElementsAre("ack", CodeText(I2C_MASTER_TX_COMPLETE)));
    EXPECT_EQ(+S().Record.MasterTxCount, 21u);  // the last chunk's 16 and the request's 5
    EXPECT_TRUE(LogHasSince(0, L(2, "I2C Link: Master Tx Buffer Empty, Converting to Master Tx Complete.")));
}

TEST_F(I2CLink, RefusedTransmitContinuationIsNotified) {
    Open();
    // With 17 bytes one is left over after the first chunk, so the request below makes the link
    // send again, and that second send is the one refused.
    ASSERT_EQ(I2CMasterTx(0xA0, DATA.data(), 17, 1), 0u);
    AdapterTakesCommand();
    Forget();
    RefuseNextSend();
    fakedl::Deliver({HA_MASTER_TX_REQ, 16});
    // The request is acknowledged before the send is tried, so the refusal cannot hold the
    // adapter's message back. The original call returned long ago, which leaves the status and a
    // notification to report the failure. The pointer to the remaining data is dropped as well.
    EXPECT_THAT(fakedl::Journal(), ElementsAre("ack", "tx", CodeText(I2C_ERR_NOT_ACCEPTED)));
    EXPECT_EQ(MasterStatus(), I2C_ERR_NOT_ACCEPTED);
    EXPECT_EQ(S().lpMasterTxNext, nullptr);
}

TEST_F(I2CLink, MasterReceiveCollectsTheMessage) {
    struct Case {
        const char *name;
        std::function<uint32_t()> start;
        std::vector<Bytes> parts;
        uint32_t count;  // MasterRxCount at the end
        bool complete;
        // In these rows the number is two more than the data bytes expected in the next message.
        // Of 20 bytes, 17 come first and give 19; the remaining 3 give 5. A count-prefixed read
        // can rely on a single byte at first, which gives 3.
        std::vector<std::string> told;  // to the data link: the least body of the next answer frame
    };
    // In the count-prefixed rows the first byte, 5, announces five more, so the total is 6 with
    // the count byte itself included. After three bytes the read is still 3 short and must not be
    // reported. The count is stored and returned as part of the message.
    const Case cases[] = {
        {"two parts",
         [] { return I2CMasterRx(0xA0, 20, 1); },
         {Cat({0x22}, Seq(17)), Cat({0x22}, Seq(3, 0x51))},
         20,
         true,
         {"0x22: 19", "0x22: 5"}},
        {"one part short",
         [] { return I2CMasterRx(0xA0, 20, 1); },
         {Cat({0x22}, Seq(17))},
         17,
         false,
         {"0x22: 19", "0x22: 5"}},
        {"count-prefixed: first byte 5 makes 6",
         [] { return I2CMasterRxExt(0xA0, 0, 1, 1); },
         {{0x22, 0x05, 0x41, 0x42}, {0x22, 0x43, 0x44, 0x45}},
         6,
         true,
         {"0x22: 3", "0x22: 5"}},
        {"count-prefixed, still short",
         [] { return I2CMasterRxExt(0xA0, 0, 1, 1); },
         {{0x22, 0x05, 0x41, 0x42}},
         3,
         false,
         {"0x22: 3", "0x22: 5"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        Open();
        ASSERT_EQ(c.start(), 0u);
        AdapterTakesCommand();
        for (const Bytes &part : c.parts)
            fakedl::Deliver(part);
        // Every part is acknowledged as it arrives, also when the message stays incomplete. The
        // notification waits for the last part.
        EXPECT_EQ(fakedl::Count("ack"), static_cast<int>(c.parts.size()));
        EXPECT_EQ(+S().Record.MasterRxCount, c.count);
        EXPECT_EQ(+S().Record.MasterRxMsgPresent, c.complete ? 1u : 0u);
        const std::vector<uint32_t> expected =
            c.complete ? std::vector<uint32_t>{I2C_MASTER_RX_COMPLETE} : std::vector<uint32_t>{};
        EXPECT_EQ(Notified, expected);
        EXPECT_EQ(fakedl::Told(), c.told);
    }
    EXPECT_TRUE(LogHasSince(0, L(3, "I2C Link: Rx Data = \"[05][41][42]\".")));
}

TEST_F(I2CLink, MasterReceiveTrimsWhatDoesNotFit) {
    Open();
    ASSERT_EQ(I2CMasterRx(0xA0, 512, 1), 0u);
    AdapterTakesCommand();
    // 29 messages of 17 bytes make 493, and 7 more make 500, which leaves room for 12. The next
    // message brings 17, so 12 are stored and 5 are dropped with a warning. The message then
    // counts as complete at 512.
    for (int i = 0; i < 29; i++)
        fakedl::Deliver(Cat({0x22}, Seq(17)));
    fakedl::Deliver(Cat({0x22}, Seq(7)));
    ASSERT_EQ(+S().Record.MasterRxCount, 500u);
    EXPECT_FALSE(LogHasSince(0, L(1, "I2C Link: WARNING - Trimming Excess Master Rx Data.")));
    fakedl::Deliver(Cat({0x22}, Seq(17, 0x80)));
    EXPECT_TRUE(LogHasSince(0, L(1, "I2C Link: WARNING - Trimming Excess Master Rx Data.")));
    EXPECT_EQ(+S().Record.MasterRxCount, 512u);
    EXPECT_THAT(Notified, ElementsAre(I2C_MASTER_RX_COMPLETE));
    // The buffer is larger than the message, and the result is the number of bytes stored, not the
    // number asked for. The last 12 show that the part before the cut was kept in its right place.
    Bytes got(520);
    ASSERT_EQ(I2CGetMasterRxMsg(520, got.data()), 512u);
    EXPECT_EQ(Bytes(got.begin() + 500, got.begin() + 512), Seq(12, 0x80));
}

// With no receive set up there is nowhere to put the data. It is acknowledged all the same, so
// that the adapter does not stay stuck on it, and neither the count nor the application sees it.
TEST_F(I2CLink, MasterDataWithNoReceiveSetUpIsDropped) {
    Open();
    fakedl::Deliver({0x22, 0x01, 0x02});
    EXPECT_EQ(fakedl::Count("ack"), 1);
    EXPECT_EQ(+S().Record.MasterRxCount, 0u);
    EXPECT_THAT(Notified, ElementsAre());
    EXPECT_TRUE(LogHasSince(0, L(1, "I2C Link: WARNING - No Master Rx Set Up, Data Dropped.")));
}

TEST_F(I2CLink, SlaveReceiveWaitsForCollection) {
    I2CLinkParams p = Params();
    p.SlaveRxBufSize = 5;
    Open(200, p);
    // The byte after the type is the message information, not data, so this part stores 1, 2, 3.
    // The last part adds 4 and 5; its 6 exceeds the buffer of five and is trimmed. The record
    // keeps the information byte of the last part, 0x77.
    fakedl::Deliver({HA_SLAVE_RX_DATA, 0x11, 1, 2, 3});
    EXPECT_THAT(Notified, ElementsAre());
    const Bytes last = {HA_SLAVE_RX_LAST, 0x77, 4, 5, 6};
    fakedl::Deliver(last);
    EXPECT_THAT(Notified, ElementsAre(I2C_SLAVE_RX_MSG));
    EXPECT_EQ(SlaveStatus(), I2C_SLAVE_RX_MSG);
    EXPECT_EQ(+S().Record.SlaveRxInfo, 0x77u);
    EXPECT_EQ(+S().Record.SlaveRxCount, 5u);
    EXPECT_TRUE(LogHasSince(0, L(1, "I2C Link: WARNING - Trimming Excess Slave Rx Data.")));
    // The log shows the message as it arrived, with the information byte and the trimmed 06, so it
    // can list more than the application will receive.
    EXPECT_TRUE(LogHasSince(0, L(3, "I2C Link: Rx Data = \"[77][04][05][06]\".")));
    EXPECT_EQ(fakedl::Count("ack"), 2);

    // Uncollected: the next message is neither acknowledged nor stored.
    fakedl::Deliver({HA_SLAVE_RX_LAST, 0x78, 9});
    // Holding back the acknowledgement is what protects the waiting message. The single buffer
    // still belongs to the first one, and its bytes and information byte must stay until the
    // application has collected them.
    EXPECT_EQ(fakedl::Count("ack"), 2);
    EXPECT_EQ(+S().Record.SlaveRxInfo, 0x77u);
    EXPECT_THAT(Notified, ElementsAre(I2C_SLAVE_RX_MSG));

    Bytes got(8);
    ASSERT_EQ(I2CGetSlaveRxMsg(8, got.data()), 5u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), (Bytes{1, 2, 3, 4, 5}));
    // The same message is delivered again, now that the buffer is free. This time it is
    // acknowledged and stored from the start of the buffer, so the next collection returns one
    // byte.
    fakedl::Deliver({HA_SLAVE_RX_LAST, 0x78, 9});
    EXPECT_EQ(fakedl::Count("ack"), 3);
    ASSERT_EQ(I2CGetSlaveRxMsg(8, got.data()), 1u);
    EXPECT_EQ(got[0], 9);
}

TEST_F(I2CLink, SlaveTransmitGoesOutOneChunkPerRequest) {
    Open();
    // No request has come yet, so the message is stored and nothing is sent.
    ASSERT_EQ(I2CSlaveTx(DATA.data(), 40), 0u);
    EXPECT_THAT(fakedl::Accepted(), ElementsAre());
    fakedl::Deliver({HA_SLAVE_TX_START});
    fakedl::Deliver({HA_SLAVE_TX_MORE});
    fakedl::Deliver({HA_SLAVE_TX_MORE});
    // The 40 bytes are used up by the first three requests as 16, 16 and 8. The fourth still needs
    // an answer and gets a bare 0x43 with no data. As the message was loaded in time, the
    // application is not notified at any point.
    fakedl::Deliver({HA_SLAVE_TX_MORE});
    EXPECT_THAT(fakedl::Accepted(),
                ElementsAre(Cat({0x43}, Seq(16)), Cat({0x43}, Seq(16, 0x50)), Cat({0x43}, Seq(8, 0x60)), Bytes{0x43}));
    EXPECT_THAT(Notified, ElementsAre());
    EXPECT_EQ(S().SlaveTxPending, 0);
    EXPECT_EQ(SlaveStatus(), I2C_SLAVE_IDLE);
    EXPECT_EQ(I2CSlaveTx(DATA.data(), 4), 0u);  // the buffer is free again
}

TEST_F(I2CLink, SlaveTransmitRequestAsksTheApplication) {
    Open();
    fakedl::Deliver({HA_SLAVE_TX_START});
    EXPECT_THAT(Notified, ElementsAre(I2C_SLAVE_TX_REQUEST));
    EXPECT_EQ(+S().Record.SlaveTxRequest, 1);
    EXPECT_EQ(SlaveStatus(), I2C_SLAVE_TX_REQUEST);
    // The request has been passed on to the application and is no longer waiting inside the link.
    // SlaveTxRequest, in contrast, remembers that the adapter still expects data.
    EXPECT_EQ(S().SlaveTxPending, 0);

    // A new start while a message is only partly sent drops its rest.
    ASSERT_EQ(I2CSlaveTx(DATA.data(), 40), 0u);
    // The message was sent at once because of the open request, 16 bytes of 40. A new start means
    // a new transfer, so the other 24 are dropped and the application is asked again, rather than
    // the old rest being sent as an answer.
    fakedl::Deliver({HA_SLAVE_TX_START});
    EXPECT_THAT(Notified, ElementsAre(I2C_SLAVE_TX_REQUEST, I2C_SLAVE_TX_REQUEST));
    EXPECT_EQ(S().lpSlaveTxNext, nullptr);
    Forget();
    // A request for more with nothing loaded does not ask the application. It is answered with an
    // empty chunk.
    fakedl::Deliver({HA_SLAVE_TX_MORE});
    EXPECT_THAT(fakedl::Accepted(), ElementsAre(Bytes{0x43}));
}

TEST_F(I2CLink, SlaveRequestDuringMasterTransferIsServedAfterAdapterBusy) {
    Open();
    ASSERT_EQ(I2CSlaveTx(DATA.data(), 8), 0u);
    MakeMasterBusy();
    Forget();
    fakedl::Deliver({HA_SLAVE_TX_START});
    // The request is acknowledged and remembered but not answered, even though a message is
    // already loaded, because the master operation has not ended.
    EXPECT_THAT(fakedl::Journal(), ElementsAre("ack"));
    EXPECT_TRUE(LogHasSince(0, L(2, "I2C Link: WARNING - Master Operation in Progress.")));
    EXPECT_EQ(S().SlaveTxPending, HA_SLAVE_TX_START);

    fakedl::Deliver({HA_BUSY});
    // The two acknowledgements belong to the request and to HA_BUSY. The application first hears
    // how its master transfer ended, and the waiting slave request is served after that.
    EXPECT_THAT(fakedl::Journal(), ElementsAre("ack", "ack", CodeText(I2C_ADAPTER_BUSY), "tx"));
    EXPECT_THAT(fakedl::Accepted(), ElementsAre(Cat({0x43}, Seq(8))));
    EXPECT_EQ(S().SlaveTxPending, 0);
}

TEST_F(I2CLink, RefusedSlaveChunkFromTheAdapterRequestIsNotified) {
    Open();
    ASSERT_EQ(I2CSlaveTx(DATA.data(), 8), 0u);
    RefuseNextSend();
    fakedl::Deliver({HA_SLAVE_TX_START});
    // The send was started by the adapter's message, so no call can return the error. It is
    // notified and put in the master status, although the operation belongs to the slave side.
    EXPECT_THAT(Notified, ElementsAre(I2C_ERR_NOT_ACCEPTED));
    EXPECT_EQ(MasterStatus(), I2C_ERR_NOT_ACCEPTED);
    EXPECT_TRUE(LogHasSince(0, L(1, NOT_ACCEPTED)));
}

// ---------------------------------------------------------------- retrieval and status

TEST_F(I2CLink, CollectingAMasterMessage) {
    Open();
    ReceiveMaster(Seq(10));
    Bytes got(16, 0);
    const size_t mark = LogLines().size();
    // A length of 0 and a null pointer both return 0, just as an absent message does. The log
    // tells them apart, and the message is kept, so the application can repeat the call with
    // proper arguments.
    EXPECT_EQ(I2CGetMasterRxMsg(0, got.data()), 0u);
    EXPECT_EQ(I2CGetMasterRxMsg(16, nullptr), 0u);
    EXPECT_TRUE(LogHasSince(mark, L(1, "I2C Link: WARNING - Zero Length Argument Detected.")));
    EXPECT_TRUE(LogHasSince(mark, L(1, "I2C Link: WARNING - Null Pointer Argument Detected.")));
    EXPECT_EQ(+S().Record.MasterRxMsgPresent, 1u);  // both refusals keep the message

    // Collecting a part of the message uses up the whole of it. A buffer smaller than the message
    // therefore loses the rest, and there is no second call to fetch it.
    EXPECT_EQ(I2CGetMasterRxMsg(4, got.data()), 4u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), Seq(4));
    EXPECT_EQ(I2CGetMasterRxMsg(16, got.data()), 0u);  // the other 6 are gone
    EXPECT_TRUE(LogHasSince(mark, L(1, "I2C Link: WARNING - No Master Rx Message Present.")));
    EXPECT_EQ(S().lpMasterRxNext, S().lpvMasterRxBuf);

    ASSERT_EQ(I2CMasterRx(0xA0, 20, 1), 0u);
    AdapterTakesCommand();
    fakedl::Deliver(Cat({0x22}, Seq(5)));
    // With 5 of 20 bytes received the message does not count as present, so nothing is returned
    // and the receive is not disturbed.
    EXPECT_EQ(I2CGetMasterRxMsg(16, got.data()), 0u);  // still arriving
}

TEST_F(I2CLink, CollectingOnAClosedLinkWritesOnlyTheRefusal) {
    // An open still under way has its log running while LinkOpen is false, so the refusals can be
    // read from the file without opening a log separately.
    StartOpen();  // opening: not open yet
    const size_t mark = LogLines().size();
    Bytes got(4);
    EXPECT_EQ(I2CGetSlaveRxMsg(4, got.data()), 0u);
    EXPECT_EQ(I2CGetMasterRxMsg(4, got.data()), 0u);
    std::vector<std::string> lines = LogLines();
    // Exactly two lines per call: the entry and the refusal. The count would catch any additional
    // warning about an absent message.
    ASSERT_EQ(lines.size(), mark + 4);
    EXPECT_THAT(lines[mark], ::testing::StartsWith("L1: I2C Link: I2CGetSlaveRxMsg(4, "));
    EXPECT_EQ(lines[mark + 1], L(2, NOT_OPEN_W));
    EXPECT_THAT(lines[mark + 2], ::testing::StartsWith("L1: I2C Link: I2CGetMasterRxMsg(4, "));
    EXPECT_EQ(lines[mark + 3], L(2, NOT_OPEN_W));
    // The open had left the master status busy. A refused collection sets it to idle, which is a
    // side effect to keep in mind while an open is outstanding.
    EXPECT_EQ(MasterStatus(), I2C_MASTER_IDLE);
}

TEST_F(I2CLink, StatusRecord) {
    EXPECT_EQ(I2CGetStatus(nullptr), I2C_ERR_NULL_POINTER);
    Open(201);
    I2CLinkParams st{};
    ASSERT_EQ(I2CGetStatus(&st), 0u);
    EXPECT_EQ(+st.LinkOpen, 1u);
    EXPECT_EQ(+st.MasterStatus, I2C_OPEN_COMPLETE);
    EXPECT_EQ(+st.FirmwareVersion, 201u);
    // The status can be read on a closed link as well, and it then shows LinkOpen as 0 and the
    // master side as idle.
    CloseLink();
    ASSERT_EQ(I2CGetStatus(&st), 0u);
    EXPECT_EQ(+st.LinkOpen, 0u);
    EXPECT_EQ(+st.MasterStatus, I2C_MASTER_IDLE);
}

// ---------------------------------------------------------------- notification

struct Post {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    // The defaulted comparison covers all three members and lets EXPECT_EQ compare whole vectors
    // of posts.
    bool operator==(const Post &) const = default;
};
// Kept at namespace level because the window procedure is a lambda without captures and needs
// somewhere to put what it receives.
std::vector<Post> Posts;

TEST_F(I2CLink, NotificationGoesToTheWindowElseTheCallback) {
    struct Case {
        const char *name;
        uint32_t wmMsgNo;
        bool callBack;
        bool destroyWindow;
        std::vector<Post> posts;
        std::vector<uint32_t> calls;
        std::string line;
    };
    // A message number takes precedence, so a callback given beside it stays unused. It does not
    // serve as a fallback either: when the window is gone, the failed post is logged and the
    // callback still hears nothing.
    const Case cases[] = {
        {"window message wins over the callback", 1024, true, false, {{1024, I2C_OPEN_COMPLETE, 0}}, {}, ""},
        {"callback", 0, true, false, {}, {I2C_OPEN_COMPLETE}, ""},
        {"neither: a notice", 0, false, false, {}, {}, L(2, "I2C Link: NOTICE - No App Msg or CallBack Specified.")},
        {"refused post is lost", 1024, true, true, {}, {}, L(1, "I2C Link: FAILURE - PostMessage NOT Accepted.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        Posts.clear();
        MSGWnd wnd = MSGCreateWindow(
            [](MSGWnd, uint32_t message, uintptr_t wParam, intptr_t lParam, void *) {
                Posts.push_back({message, wParam, lParam});
            },
            nullptr);
        I2CLinkParams p = Params();
        p.WmMsgNo = c.wmMsgNo;
        p.CallBack = c.callBack ? Record : nullptr;
        ASSERT_EQ(I2COpen(wnd, 0, &p), 0u);
        // The window must exist when the link is opened and be gone when the open completes. Only
        // in this order does the link meet a refused post for a notification of its own.
        if (c.destroyWindow)
            MSGDestroyWindow(wnd);
        const size_t mark = LogLines().size();
        CompleteOpen(200);
        // Posting merely queues the message. The window procedure runs when the queue is
        // dispatched, so without this step Posts would be empty in every row.
        DispatchAll();
        EXPECT_EQ(Posts, c.posts);
        EXPECT_EQ(Notified, c.calls);
        // The status is set whether or not the notification reaches anyone, so an application that
        // missed it can still find the result there.
        EXPECT_EQ(MasterStatus(), I2C_OPEN_COMPLETE);
        if (!c.line.empty()) {
            EXPECT_TRUE(LogHasSince(mark, c.line));
        }
        MSGDestroyWindow(wnd);
    }
}

// A message number with no window: the notifications are posted to the
// opener's own queue, where MSGPeekMessage returns them with a null window.
TEST_F(I2CLink, WithAMessageNumberAndNoWindowNotificationsGoToTheThreadsQueue) {
    I2CLinkParams p = Params();
    p.WmMsgNo = 1024;
    ASSERT_EQ(I2COpen(nullptr, 0, &p), 0u);
    CompleteOpen(200);
    ASSERT_EQ(I2CMasterRx(0xA0, 2, 1), 0u);
    AdapterTakesCommand();
    fakedl::Deliver({HA_MASTER_RX_DATA, 0x11, 0x22});

    std::vector<uintptr_t> codes;
    MSGMessage m;
    // The queue is drained to the end, so an additional notification would show up in the list.
    // The two codes must come out in the order in which they were posted.
    while (MSGPeekMessage(&m)) {
        EXPECT_EQ(m.wnd, nullptr);
        EXPECT_EQ(m.message, 1024u);
        codes.push_back(m.wParam);
    }
    EXPECT_EQ(codes, (std::vector<uintptr_t>{I2C_OPEN_COMPLETE, I2C_MASTER_RX_COMPLETE}));
    EXPECT_TRUE(Notified.empty());  // the callback is not used
    EXPECT_FALSE(LogHasSince(0, L(1, "I2C Link: FAILURE - PostMessage NOT Accepted.")));
}

// ---------------------------------------------------------------- pending frame

// The data link resends from the bytes it was given until their outcome: a
// command refused meanwhile must leave them as they were.
TEST_F(I2CLink, RefusedCommandLeavesThePendingFrameIntact) {
    const uint8_t *d = DATA.data();
    struct Case {
        const char *name;
        // Run on the open link before the pending command is issued. The slave transmit needs an
        // adapter request here, because without one the message would just be stored and no send
        // would be tried.
        std::function<void()> before;
        std::function<uint32_t()> refused;
    };
    const Case cases[] = {
        {"master transmit", [] {}, [=] { return I2CMasterTx(0xA0, d, 4, 1); }},
        {"master receive", [] {}, [] { return I2CMasterRx(0xA0, 4, 1); }},
        {"master receive ext", [] {}, [] { return I2CMasterRxExt(0xA0, 4, 1, 1); }},
        {"transmit-receive", [] {}, [=] { return I2CMasterTxRx(0xA0, d, 4, 4, 1); }},
        {"change address", [] {}, [] { return I2CChangeSlaveAddress(0xB0); }},
        {"change general call", [] {}, [] { return I2CChangeSlaveGCEnable(1); }},
        {"slave transmit after a request", [] { fakedl::Deliver({HA_SLAVE_TX_START}); },
         [=] { return I2CSlaveTx(d, 4); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        Open();
        c.before();
        // A frame the data link still holds, then an answer that frees the
        // master side before the data link has seen its acknowledgement.
        ASSERT_EQ(I2CMasterRx(0xA2, 3, 0), 0u);
        // A copy of the bytes, not a view of them, since the comparison has to notice any change
        // made to the originals. The pending read uses address 0xA2 and length 3, which no refused
        // command below shares.
        const Bytes pending = fakedl::Held();
        fakedl::Deliver({HA_BUS_ERROR});
        RefuseNextSend();
        EXPECT_EQ(c.refused(), I2C_ERR_NOT_ACCEPTED);
        // A command built directly in the buffer that the data link still uses would show here,
        // even though its send was refused. The bytes must stay unchanged until the outcome of the
        // first command is known.
        EXPECT_EQ(fakedl::Held(), pending);
    }
}

}  // namespace
