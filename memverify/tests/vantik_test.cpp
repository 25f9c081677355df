// The adapter wrapper against a stand-in for libbuslink: which calls wait,
// what ends a wait, the event variables and the display texts.
#include <QtTest>

#include "FakeBuslink.h"
#include "VantikQt.h"

using fakelib::Lib;

namespace {

// The enumerators serve as indices into Operations, so both must keep the same order. SlaveTx has
// to stay last, because the static_assert below derives the expected row count from it.
enum class Op { Open, MasterTx, MasterRxExt, MasterTxRx, ChangeSlaveAddress, ChangeSlaveGCEnable, SlaveTx };

const uint8_t TxBytes[] = {0x00, 0x01, 0x02};

// Each waiting operation with fixed arguments, beside the library call that
// it must make; in the order of Op.
const struct {
    uint32_t (*Run)(CVantik &v);
    const char *Call;
} Operations[] = {
    {[](CVantik &v) {
         I2CLinkParams p{};
         p.ComPortNo = 1;
         return v.Open(nullptr, 7, p);
     },
     "I2COpen(null, 7)"},
    {[](CVantik &v) { return v.MasterTx(0xAE, TxBytes, 3, 1); }, "I2CMasterTx(AE, [00 01 02], 3, 1)"},
    {[](CVantik &v) { return v.MasterRxExt(0xA0, 4, 1, 0); }, "I2CMasterRxExt(A0, 4, 1, 0)"},
    {[](CVantik &v) { return v.MasterTxRx(0xAE, TxBytes, 1, 256, 1); }, "I2CMasterTxRx(AE, [00], 1, 256, 1)"},
    {[](CVantik &v) { return v.ChangeSlaveAddress(0x70); }, "I2CChangeSlaveAddress(70)"},
    {[](CVantik &v) { return v.ChangeSlaveGCEnable(1); }, "I2CChangeSlaveGCEnable(1)"},
    {[](CVantik &v) { return v.SlaveTx(TxBytes, 2); }, "I2CSlaveTx([00 01], 2)"},
};
// SlaveTx is 6, so the table needs 7 rows. This checks the count only: two swapped rows would
// still compile, and since Run and CallOf read the same row, the tests would pass under the wrong
// operation's name.
static_assert(std::size(Operations) == size_t(Op::SlaveTx) + 1);

uint32_t Run(CVantik &v, Op op) { return Operations[size_t(op)].Run(v); }

std::string CallOf(Op op) { return Operations[size_t(op)].Call; }

// Needed only for its address: a caller's callback that can be told apart from VantikCallBack.
void NoteCode(uint32_t) {}

}  // namespace

class VantikTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        fakelib::Reset();
        CurrentEvent = 0;
        LastEvent = 0;
        // Two tests shorten this limit to 300 ms; the later ones need the normal value back.
        VantikQuietLimitMs = VANTIK_QUIET_LIMIT_MS;
    }

    void eventText_data();
    void eventText();
    void callBackRecordsEvents_data();
    void callBackRecordsEvents();
    void takeLastEventTakesOnce();
    void waitingCalls_data();
    void waitingCalls();
    void openNotifiesThroughTheWrapper();
    void closeAlwaysReportsNotOpen_data();
    void closeAlwaysReportsNotOpen();
    void closeInsideAWaitEndsIt();
    void refusedNestedCommandLeavesTheWait();
    void quietLinkEndsAWait();
    void progressKeepsAWaitGoing();
    void attachGivesTheOwnerAWindow();
};

void VantikTest::eventText_data() {
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("text");
    const struct {
        uint Code;
        const char *Text;
    } table[] = {
        {0x111, "Link Open Successful"},
        {0x112, "Not Responding. Check ComPort, Power..."},
        {0x113, "Busy"},
        {0x114, "I2C Bus Error Detected"},
        {0x115, "Slave Not Aknowledging"},
        {0x116, "I2C Bus Abritration Loss"},
        {0x117, "Bus Timeout Detected"},
        {0x118, "I2C Master Tx Complete"},
        {0x119, "I2C Master Rx Complete"},
        {0x211, "I2C Slave Message Received"},
        {0x212, "Slave Tx Message Request"},
        {0x213, "I2C Slave Change Address Complete"},
        {0x214, "I2C Slave Change Gen. Call Enable Complete"},
        {0x301, "Link Already Open"},
        {0x302, "Link Operation in Progress"},
        {0x303, "Log File Open Error"},
        {0x304, "Invalid Communications Port Number"},
        {0x305, "Invalid Open Parameter"},
        {0x306, "Invalid Windows Msg Number"},
        {0x307, "Invalid I2C Slave Address Assignment"},
        {0x308, "Invalid I2C Bit Rate Assignment"},
        {0x309, "Unable to Allocate Memory Buffer"},
        {0x321, "Link Not Open"},
        {0x322, "Operation in Progress"},
        {0x323, "Operation Not Accepted"},
        {0x324, "Invalid Length Argument"},
        {0x325, "System Failure, See Log File"},
        {0x326, "Invalid Nack/Stop Combination"},
        {0x327, "Requires Vantik Firmware Upgrade"},
        {0x331, "Null Pointer Argument Detected"},
        {0x999, "Function Not Implemented"},
        {0x000, "Unknown Vantik Event Code"},
        {0x101, "Unknown Vantik Event Code"},
        {0x120, "Unknown Vantik Event Code"},
        {0x202, "Unknown Vantik Event Code"},
        {0x400, "Unknown Vantik Event Code"},
    };
    for (const auto &row : table)
        QTest::addRow("0x%03X", row.Code) << row.Code << QString(row.Text);
}

void VantikTest::eventText() {
    QFETCH(uint, code);
    QFETCH(QString, text);
    QCOMPARE(QString(CVantik::EventText(code)), text);
}

// The rows sit on both sides of each range's ends: 0x111 to 0x119 and 0x211 to 0x214 are kept,
// while 0x110, 0x11A, 0x210 and 0x215 are not. The 0x32x codes are the library's own refusals and
// are not kept either.
void VantikTest::callBackRecordsEvents_data() {
    QTest::addColumn<uint>("code");
    QTest::addColumn<bool>("adapterEvent");
    const struct {
        uint Code;
        bool Last;
    } table[] = {
        {0x110, false}, {0x111, true}, {0x115, true},  {0x119, true},  {0x11A, false}, {0x210, false},
        {0x211, true},  {0x214, true}, {0x215, false}, {0x323, false}, {0x321, false},
    };
    for (const auto &row : table)
        QTest::addRow("0x%03X", row.Code) << row.Code << row.Last;
}

// Every code ends a wait; only adapter events are kept for TakeLastEvent.
void VantikTest::callBackRecordsEvents() {
    QFETCH(uint, code);
    QFETCH(bool, adapterEvent);
    // A marker that no row uses, so that a LastEvent left alone can be told from one cleared to 0.
    LastEvent = 0x999;
    VantikCallBack(code);
    QCOMPARE(CurrentEvent, code);
    QCOMPARE(LastEvent, adapterEvent ? code : 0x999u);
}

// The refusal arrives second but must not displace the slave message. The first take returns that
// message and leaves 0 for the next.
void VantikTest::takeLastEventTakesOnce() {
    VantikCallBack(I2C_SLAVE_RX_MSG);
    VantikCallBack(I2C_ERR_NOT_ACCEPTED);
    QCOMPARE(CVantik::TakeLastEvent(), I2C_SLAVE_RX_MSG);
    QCOMPARE(CVantik::TakeLastEvent(), 0u);
}

// "library" is what the library call returns at once, "notified" the code that arrives later, and
// "result" what the wrapper must return. If library is 0, the wrapper waits and the result is the
// notified code; otherwise the call was refused, nothing is notified, and the result is the
// library's code.
void VantikTest::waitingCalls_data() {
    QTest::addColumn<int>("op");
    QTest::addColumn<uint>("library");
    QTest::addColumn<uint>("notified");
    QTest::addColumn<uint>("result");

    auto row = [](const char *name, Op op, uint libraryResult, uint notified, uint result) {
        QTest::newRow(name) << int(op) << libraryResult << notified << result;
    };
    row("master write", Op::MasterTx, 0, 0x118, 0x118);
    row("master write refused", Op::MasterTx, 0x321, 0, 0x321);
    // The wait takes whichever code comes first, so a caller can get a slave event back from a
    // master write that has not reported its own completion.
    row("slave message ends a master wait", Op::MasterTx, 0, 0x211, 0x211);
    row("failed continuation ends a wait", Op::MasterTx, 0, 0x323, 0x323);
    row("master read", Op::MasterRxExt, 0, 0x119, 0x119);
    row("write then read", Op::MasterTxRx, 0, 0x119, 0x119);
    row("write then read refused", Op::MasterTxRx, 0x327, 0, 0x327);
    row("slave address", Op::ChangeSlaveAddress, 0, 0x213, 0x213);
    row("general call", Op::ChangeSlaveGCEnable, 0, 0x214, 0x214);
    row("slave write returns the next code", Op::SlaveTx, 0, 0x211, 0x211);
    row("open", Op::Open, 0, 0x111, 0x111);
    row("open on an open link", Op::Open, 0x301, 0, 0x301);
}

// A stale code from before the call never ends its wait: the call clears it,
// and a refused call returns at once with CurrentEvent left at 0.
void VantikTest::waitingCalls() {
    QFETCH(int, op);
    QFETCH(uint, library);
    QFETCH(uint, notified);
    QFETCH(uint, result);

    CVantik v;
    VantikCallBack(I2C_SLAVE_TX_REQUEST);
    // These rows run operations without an Open before them, so the callback that Open would hand
    // over is installed directly.
    Lib.CallBack = &VantikCallBack;
    Lib.Results = {library};
    if (notified != 0)
        fakelib::NotifyAfter(30, notified);

    QCOMPARE(Run(v, Op(op)), result);
    QCOMPARE(CurrentEvent, library == 0 ? notified : 0u);
    QCOMPARE(Lib.Calls, std::vector<std::string>{CallOf(Op(op))});
}

// Open hands the library its copy with VantikCallBack in place of the
// caller's notification settings.
void VantikTest::openNotifiesThroughTheWrapper() {
    CVantik v;
    I2CLinkParams p{};
    p.ComPortNo = 3;
    // The message number and the callback are deliberately set, so that the checks below fail if
    // Open passes either of them through.
    p.WmMsgNo = 1024;
    p.CallBack = &NoteCode;
    p.HostSlaveAddr = 0xFE;
    fakelib::NotifyAfter(20, I2C_OPEN_COMPLETE);

    QCOMPARE(v.Open(nullptr, 0, p), I2C_OPEN_COMPLETE);
    QCOMPARE(Lib.OpenParams.WmMsgNo, 0u);
    QVERIFY(Lib.OpenParams.CallBack == &VantikCallBack);
    QCOMPARE(Lib.OpenParams.ComPortNo, uint8_t(3));
    QCOMPARE(Lib.OpenParams.HostSlaveAddr, uint8_t(0xFE));
    QCOMPARE(LastEvent, I2C_OPEN_COMPLETE);
}

void VantikTest::closeAlwaysReportsNotOpen_data() {
    QTest::addColumn<uint>("library");
    QTest::newRow("was open") << 0u;
    QTest::newRow("was not open") << I2C_ERR_NOT_OPEN;
}

// The result is the link's state after the close, not the library's answer: even when the library
// returns 0, Close gives I2C_ERR_NOT_OPEN.
void VantikTest::closeAlwaysReportsNotOpen() {
    QFETCH(uint, library);
    CVantik v;
    Lib.Results = {library};
    QCOMPARE(v.Close(), I2C_ERR_NOT_OPEN);
    QCOMPARE(Lib.Calls, std::vector<std::string>{"I2CClose()"});
}

// The library notifies nothing at close, so the close itself ends the wait.
void VantikTest::closeInsideAWaitEndsIt() {
    CVantik v;
    uint32_t nested = 0;
    // The timer can fire only because the wait inside Run keeps processing Qt events. No
    // notification is scheduled, so without this Close the wait would last until the quiet limit.
    QTimer::singleShot(50, [&] { nested = v.Close(); });
    QCOMPARE(Run(v, Op::Open), I2C_ERR_NOT_OPEN);
    QCOMPARE(nested, I2C_ERR_NOT_OPEN);
    // The extra parentheses keep the preprocessor from splitting the macro's argument at the comma
    // inside the braces.
    QCOMPARE(Lib.Calls, (std::vector<std::string>{CallOf(Op::Open), "I2CClose()"}));
}

void VantikTest::refusedNestedCommandLeavesTheWait() {
    CVantik v;
    Lib.CallBack = &VantikCallBack;
    // One result for each library call, in order: the outer write is accepted, the nested command
    // refused.
    Lib.Results = {0, I2C_ERR_OP_IN_PROGRESS};
    fakelib::NotifyAfter(150, I2C_MASTER_TX_COMPLETE);
    uint32_t nested = 0;
    // At 20 ms the nested command is refused and returns at once; the outer write must go on
    // waiting for its own code at 150 ms. If the refusal counted as an event, the outer call would
    // end early with the wrong result.
    QTimer::singleShot(20, [&] { nested = Run(v, Op::MasterTxRx); });
    QCOMPARE(Run(v, Op::MasterTx), I2C_MASTER_TX_COMPLETE);
    QCOMPARE(nested, I2C_ERR_OP_IN_PROGRESS);
}

// Nothing is notified and the status stays still, so the wrapper itself has to end the wait and
// supply the code.
void VantikTest::quietLinkEndsAWait() {
    CVantik v;
    VantikQuietLimitMs = 300;
    QCOMPARE(Run(v, Op::MasterTx), I2C_NOT_RESPONDING);
}

// A long read-back moves the link's status; that is not silence.
void VantikTest::progressKeepsAWaitGoing() {
    CVantik v;
    VantikQuietLimitMs = 300;
    Lib.CallBack = &VantikCallBack;
    QTimer progress;
    connect(&progress, &QTimer::timeout, [] { Lib.Status.MasterRxCount += 17; });
    progress.start(50);
    // Completion comes at 1200 ms, four times the quiet limit, while the status changes about
    // every 50 ms. The limit must therefore run from the last change: measured from the start of
    // the call, it would end the wait at about 300 ms with I2C_NOT_RESPONDING.
    fakelib::NotifyAfter(1200, I2C_MASTER_RX_COMPLETE);
    QCOMPARE(Run(v, Op::MasterTxRx), I2C_MASTER_RX_COMPLETE);
}

// The inner block destroys the owner, and the window must go with it: the count of live windows
// returns from 1 to 0 with no explicit detach.
void VantikTest::attachGivesTheOwnerAWindow() {
    {
        QObject owner;
        QVERIFY(VantikAttach(&owner) != nullptr);
        QCOMPARE(Lib.WindowsAlive, 1);
    }
    QCOMPARE(Lib.WindowsAlive, 0);
}

// Creates a QCoreApplication, which is enough for the timers and event processing used here, so
// the test needs no display.
QTEST_GUILESS_MAIN(VantikTest)
#include "vantik_test.moc"
