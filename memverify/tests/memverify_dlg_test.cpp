// The dialog, its commands and the write and verify procedures, against a
// stand-in for CVantik that records what would go on the bus.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "DlgDriver.h"
#include "FakeVantik.h"

using fake::Op;
using fake::Script;

namespace {

// Checks the dialog at two levels: WriteMemory and VerifyMemory called directly with chosen
// arguments, and whole commands started by clicks and keys. Script supplies the adapter's results
// beforehand and holds the recorded calls afterwards, while its DuringCall hook captures what the
// screen shows in the middle of a command. Most tests are table-driven, with a _data function that
// fills the rows its partner fetches by column name. Results are read from the recorded calls,
// from the globals StatusText and VerifyStatusText, or from the edit controls.
QByteArray Bytes(const std::vector<uint8_t> &v) {
    return QByteArray(reinterpret_cast<const char *>(v.data()), static_cast<qsizetype>(v.size()));
}

// Filters by kind and keeps the order of the calls, so that index i is the i-th attempt even where
// other kinds lie in between, such as the GetMasterRxMsg after a read.
std::vector<fake::Call> CallsOf(Op kind) {
    std::vector<fake::Call> out;
    for (const fake::Call &c : Script.Calls) {
        if (c.Kind == kind)
            out.push_back(c);
    }
    return out;
}

// One page message as expected: the address bytes, then data[from .. from + n - 1].
struct Page {
    QByteArray Address;
    int From;
    int Length;
    // The status text expected on screen while this page is being sent.
    QString Progress;
};

}  // namespace

// Lets QFETCH and addColumn carry the list in a QVariant. It has to stand at global scope, after
// Page is complete and before the first use.
Q_DECLARE_METATYPE(QList<Page>)

class MemverifyDlgTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each data row, not just once per function. It also drops the
    // previous row's DuringCall, whose captured locals no longer exist. DataBuffer, StatusText and
    // VerifyStatusText are not reset here.
    void init() { fake::Reset(); }

    void writeSplitsIntoPages_data();
    void writeSplitsIntoPages();
    void writeArgumentChecks_data();
    void writeArgumentChecks();
    void writeRetries_data();
    void writeRetries();
    void verify_data();
    void verify();
    void verifyArgumentChecks_data();
    void verifyArgumentChecks();

    void dialogTemplate();
    void tabOrderFollowsTemplate();
    void startUpAndCountingPatternWrite();
    void commandTexts_data();
    void commandTexts();
    void openUsesTheProgramsLinkParameters();
    void standardDialogKeys_data();
    void standardDialogKeys();
};

void MemverifyDlgTest::writeSplitsIntoPages_data() {
    QTest::addColumn<int>("addrSize");
    QTest::addColumn<uint>("memAddr");
    QTest::addColumn<uint>("count");
    QTest::addColumn<uint>("pageSize");
    QTest::addColumn<QList<Page>>("pages");

    // The first page only runs up to the next multiple of the page size: from 5 that is 8 - 5 = 3
    // bytes, at 0x05 to 0x07. The other 7 start on the boundary and end at 0x0E.
    QTest::newRow("start inside a page")
        << 1 << 5u << 10u << 8u
        << QList<Page>{{"\x05", 0, 3, "Writing Slave Address (0xAE) Memory Address (0x05...0x07)"},
                       {"\x08", 3, 7, "Writing Slave Address (0xAE) Memory Address (0x08...0x0E)"}};
    // The zero address byte is built with QByteArray(1, 0), since a string literal would end at
    // its first zero and give an empty array.
    QTest::newRow("shorter than a page") << 1 << 0u << 3u << 8u
                                         << QList<Page>{{QByteArray(1, 0), 0, 3,
                                                         "Writing Slave Address (0xAE) Memory Address (0x00...0x02)"}};
    // 0x1FF is the last byte of its page, so one byte goes out alone and two follow at 0x200. The
    // explicit length 2 keeps the zero low byte of that second address.
    QTest::newRow("two address bytes, high first")
        << 2 << 0x1FFu << 3u << 8u
        << QList<Page>{
               {"\x01\xFF", 0, 1, "Writing Slave Address (0xAE) Memory Address (0x1FF...0x1FF)"},
               {QByteArray("\x02\x00", 2), 1, 2, "Writing Slave Address (0xAE) Memory Address (0x200...0x201)"}};
    // 0xF8 + 8 is 0x100, of which a single address byte carries only 0x00. The progress text still
    // shows the full sum, 0x100 to 0x107.
    QTest::newRow("one address byte wraps past 0xFF")
        << 1 << 0xF8u << 16u << 8u
        << QList<Page>{{"\xF8", 0, 8, "Writing Slave Address (0xAE) Memory Address (0xF8...0xFF)"},
                       {QByteArray(1, 0), 8, 8, "Writing Slave Address (0xAE) Memory Address (0x100...0x107)"}};
    // 0x12345 goes out as 0x23 0x45, while the text keeps all five digits. The start is 5 bytes
    // past a multiple of 64, so both data bytes fit in one page.
    QTest::newRow("two address bytes carry the low 16 bits only")
        << 2 << 0x12345u << 2u << 64u
        << QList<Page>{{"\x23\x45", 0, 2, "Writing Slave Address (0xAE) Memory Address (0x12345...0x12346)"}};
    // The upper limit of both count and page size: 0x4000 bytes from address 0 stay in one
    // message, whose last address is 0x3FFF.
    QTest::newRow("largest page") << 2 << 0u << MEMORY_MAX << MEMORY_MAX
                                  << QList<Page>{{QByteArray(2, 0), 0, int(MEMORY_MAX),
                                                  "Writing Slave Address (0xAE) Memory Address (0x00...0x3FFF)"}};
}

// Each page goes out as one transaction with a stop, after its progress text
// is already on screen.
void MemverifyDlgTest::writeSplitsIntoPages() {
    QFETCH(int, addrSize);
    QFETCH(uint, memAddr);
    QFETCH(uint, count);
    QFETCH(uint, pageSize);
    QFETCH(QList<Page>, pages);

    CMemverifyDlg dlg;
    QByteArray data(int(count), 0);
    // Values 1, 8, 15 and so on. As 7 and 256 have no common factor, the pattern repeats only
    // after 256 bytes, so data taken from a slightly wrong offset does not match.
    for (int k = 0; k < data.size(); ++k)
        data[k] = char(k * 7 + 1);
    QStringList shown;
    // Runs once per MasterTx. No failures are scripted in this test, so there are no retries and
    // shown[i] belongs to sent[i].
    Script.DuringCall = [&] { shown << Text(dlg, IDC_STATUS); };

    dlg.WriteMemory(0xAE, uint8_t(addrSize), memAddr, reinterpret_cast<const uint8_t *>(data.constData()), count,
                    pageSize);

    const auto sent = CallsOf(Op::MasterTx);
    // Compared before the loop because a failing QCOMPARE leaves the function, and the loop
    // indexes sent and shown by page number.
    QCOMPARE(int(sent.size()), pages.size());
    for (int i = 0; i < pages.size(); ++i) {
        QCOMPARE(sent[i].SlaveAddr, uint8_t(0xAE));
        QCOMPARE(sent[i].Stop, uint8_t(1));
        QCOMPARE(Bytes(sent[i].Tx), pages[i].Address + data.mid(pages[i].From, pages[i].Length));
        QCOMPARE(shown[i], pages[i].Progress);
    }
    // Once the last page is done, the final result text has replaced the progress text.
    QCOMPARE(QString::fromStdString(StatusText), QString("I2C Master Tx Complete"));
    QCOMPARE(QString::fromStdString(VerifyStatusText), QString());
}

void MemverifyDlgTest::writeArgumentChecks_data() {
    QTest::addColumn<int>("addrSize");
    QTest::addColumn<uint>("memAddr");
    QTest::addColumn<uint>("pageSize");
    QTest::addColumn<uint>("count");
    QTest::addColumn<QString>("status");

    // Each row also breaks every later check, to show the order.
    QTest::newRow("address size 0") << 0 << 0x100u << 0u << 0u << "Destination Address Size OUT-OF-RANGE";
    QTest::newRow("address size 3") << 3 << 0x100u << 0u << 0u << "Destination Address Size OUT-OF-RANGE";
    // 0x100 is the lowest address that does not fit in one byte.
    QTest::newRow("one byte, above 0xFF") << 1 << 0x100u << 0u << 0u << "Destination Address OUT-OF-RANGE";
    // The same 0x100 passes with two address bytes, so the next check, the zero page size, is the
    // one that reports.
    QTest::newRow("two bytes, no range check") << 2 << 0x100u << 0u << 0u << "Invalid Memory Page Size Zero";
    // 0xFF is the highest address accepted with one byte; the row gets past the address check and
    // stops at the page size.
    QTest::newRow("page size zero") << 1 << 0xFFu << 0u << 0u << "Invalid Memory Page Size Zero";
    QTest::newRow("page size above MEMORY_MAX")
        << 1 << 0u << MEMORY_MAX + 1 << 0u << "Invalid Memory Page Size > MEMORY_MAX";
    // A page size of exactly MEMORY_MAX is accepted, so only the count is left to fail.
    QTest::newRow("count zero") << 1 << 0u << MEMORY_MAX << 0u << "Number Of Bytes To Write = Zero";
}

void MemverifyDlgTest::writeArgumentChecks() {
    QFETCH(int, addrSize);
    QFETCH(uint, memAddr);
    QFETCH(uint, pageSize);
    QFETCH(uint, count);
    QFETCH(QString, status);

    CMemverifyDlg dlg;
    // Set beforehand, so that the empty string expected below shows that the verdict is cleared
    // even when the arguments are rejected.
    VerifyStatusText = "PASS";
    dlg.WriteMemory(0xAE, uint8_t(addrSize), memAddr, DataBuffer, count, pageSize);
    QCOMPARE(QString::fromStdString(StatusText), status);
    QCOMPARE(QString::fromStdString(VerifyStatusText), QString());
    // A rejected write makes no adapter call at all.
    QVERIFY(Script.Calls.empty());
}

void MemverifyDlgTest::writeRetries_data() {
    QTest::addColumn<uint>("count");
    QTest::addColumn<QList<uint>>("results");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QString>("status");

    const QList<uint> nacks(11, I2C_SLAVE_NACK);
    QTest::newRow("ten refused addresses") << 8u << nacks << 10 << "Slave Not Aknowledging";
    // Exactly ten losses: an eleventh attempt would find the script empty and succeed, changing
    // both the count and the final text.
    QTest::newRow("ten arbitration losses") << 8u << QList<uint>(10, I2C_ARB_LOSS) << 10 << "I2C Bus Abritration Loss";
    // Both retryable results may occur in turn for the same page; the third attempt completes it.
    QTest::newRow("third try succeeds") << 8u << QList<uint>{I2C_SLAVE_NACK, I2C_ARB_LOSS, I2C_MASTER_TX_COMPLETE} << 3
                                        << "I2C Master Tx Complete";
    // Results other than I2C_SLAVE_NACK and I2C_ARB_LOSS end the write at the first attempt, as
    // this row and the next show.
    QTest::newRow("refusal is not retried") << 8u << QList<uint>{I2C_ERR_NOT_OPEN} << 1 << "Link Not Open";
    QTest::newRow("busy is not retried") << 8u << QList<uint>{I2C_ADAPTER_BUSY} << 1 << "Busy";
    // 24 bytes make three pages of 8. The first succeeds and the second fails, so the third is not
    // sent and two calls remain.
    QTest::newRow("failed second page ends the write")
        << 24u << QList<uint>{I2C_MASTER_TX_COMPLETE, I2C_BUS_ERROR} << 2 << "I2C Bus Error Detected";
}

// Retried results are each followed by a 100 ms pause, the last one too.
void MemverifyDlgTest::writeRetries() {
    QFETCH(uint, count);
    QFETCH(QList<uint>, results);
    QFETCH(int, attempts);
    QFETCH(QString, status);

    CMemverifyDlg dlg;
    Script.Results.assign(results.begin(), results.end());
    dlg.WriteMemory(0xAE, 1, 0, DataBuffer, count, 8);
    // Taken straight after the write returns; it closes the interval that follows the last
    // attempt, which has no next call to measure against.
    const auto returned = std::chrono::steady_clock::now();

    const auto sent = CallsOf(Op::MasterTx);
    QCOMPARE(int(sent.size()), attempts);
    for (size_t i = 0; i < sent.size(); ++i) {
        const bool retried = sent[i].Result == I2C_SLAVE_NACK || sent[i].Result == I2C_ARB_LOSS;
        // The pause runs from one answer to the next, or to the return of WriteMemory. Ten
        // refusals therefore take at least 10 x 100 ms, one second.
        const auto next = i + 1 < sent.size() ? sent[i + 1].At : returned;
        if (retried)
            QVERIFY(next - sent[i].At >= std::chrono::milliseconds(100));
        // A retry has to repeat the page unchanged, address bytes included. Without this check,
        // moving on to the next page after a refusal would go unnoticed.
        if (retried && i + 1 < sent.size())
            QCOMPARE(Bytes(sent[i + 1].Tx), Bytes(sent[i].Tx));
    }
    QCOMPARE(QString::fromStdString(StatusText), status);
}

void MemverifyDlgTest::verify_data() {
    QTest::addColumn<int>("addrSize");
    QTest::addColumn<uint>("memAddr");
    QTest::addColumn<uint>("count");
    QTest::addColumn<QList<uint>>("results");
    QTest::addColumn<QByteArray>("readBack");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("status");

    // The same value that verify() passes as the data to compare with, so changed bytes in a copy
    // are the only differences.
    const QByteArray expected(256, 0x55);
    QByteArray wrongAt2A = expected;
    wrongAt2A[0x2A] = 0;
    // Two differences, at offsets 2 and 9, to tell a stop at the first from a report of the last.
    QByteArray twoWrong(16, 0x55);
    twoWrong[2] = 0x54;
    twoWrong[9] = 0x56;
    const QByteArray none;
    const QByteArray zero(1, 0);

    QTest::newRow("all equal") << 1 << 0u << 256u << QList<uint>{} << expected << zero << 1 << "PASS"
                               << "Slave Address (0xAE) Memory Address (0x00...0xFF) <VERIFIED>";
    // The message gives the address, then the byte read, then the byte expected: 00 was read at 2A
    // where 55 should be.
    QTest::newRow("one byte differs") << 1 << 0u << 256u << QList<uint>{} << wrongAt2A << zero << 1 << "FAIL"
                                      << "Slave Address (0xAE) Memory Address (2A): 00 != 55 <ERROR>";
    // The reported address is MemAddr plus the offset: 0x10 + 2 = 0x12. The second difference, at
    // 0x19, is not mentioned.
    QTest::newRow("first difference only, from MemAddr")
        << 1 << 0x10u << 16u << QList<uint>{} << twoWrong << QByteArray("\x10") << 1 << "FAIL"
        << "Slave Address (0xAE) Memory Address (12): 54 != 55 <ERROR>";
    QTest::newRow("two address bytes") << 2 << 0x1234u << 4u << QList<uint>{} << QByteArray(4, 0x55)
                                       << QByteArray("\x12\x34") << 1 << "PASS"
                                       << "Slave Address (0xAE) Memory Address (0x1234...0x1237) <VERIFIED>";
    QTest::newRow("largest read") << 2 << 0u << MEMORY_MAX << QList<uint>{} << QByteArray(int(MEMORY_MAX), 0x55)
                                  << QByteArray(2, 0) << 1 << "PASS"
                                  << "Slave Address (0xAE) Memory Address (0x00...0x3FFF) <VERIFIED>";
    // The read-back data would match, so the verdict can only come from the ten refusals. An
    // eleventh attempt would succeed and give PASS.
    QTest::newRow("device never acknowledges")
        << 1 << 0u << 256u << QList<uint>(10, I2C_SLAVE_NACK) << expected << zero << 10 << "READ?"
        << "Slave Not Aknowledging";
    QTest::newRow("retried, then read") << 1 << 0u << 256u << QList<uint>{I2C_ARB_LOSS} << expected << zero << 2
                                        << "PASS"
                                        << "Slave Address (0xAE) Memory Address (0x00...0xFF) <VERIFIED>";
    // A result that is not retryable ends the verify after one attempt, and no data is fetched.
    QTest::newRow("refused by the library")
        << 1 << 0u << 256u << QList<uint>{I2C_ERR_FIRMWARE} << expected << zero << 1 << "READ?"
        << "Requires Vantik Firmware Upgrade";
    // All 255 bytes delivered are equal to the expected ones, yet the verdict is READ? and not
    // PASS, because one of the 256 is missing.
    QTest::newRow("fewer bytes delivered")
        << 1 << 0u << 256u << QList<uint>{} << expected.left(255) << zero << 1 << "READ?"
        << "MasterTxRx Read Incomplete";
}

void MemverifyDlgTest::verify() {
    QFETCH(int, addrSize);
    QFETCH(uint, memAddr);
    QFETCH(uint, count);
    QFETCH(QList<uint>, results);
    QFETCH(QByteArray, readBack);
    QFETCH(QByteArray, address);
    QFETCH(int, attempts);
    QFETCH(QString, verdict);
    QFETCH(QString, status);

    CMemverifyDlg dlg;
    // The expected side is the same in each row; only readBack, the device's side, varies.
    const std::vector<uint8_t> data(count, 0x55);
    Script.Results.assign(results.begin(), results.end());
    Script.RxData.assign(readBack.begin(), readBack.end());

    dlg.VerifyMemory(0xAE, uint8_t(addrSize), memAddr, data.data(), count);

    const auto reads = CallsOf(Op::MasterTxRx);
    // Also guards reads.back() below: each row expects at least one attempt, so an empty list ends
    // the test here.
    QCOMPARE(int(reads.size()), attempts);
    for (const fake::Call &c : reads) {
        QCOMPARE(c.SlaveAddr, uint8_t(0xAE));
        QCOMPARE(Bytes(c.Tx), address);
        QCOMPARE(c.Length, count);
        QCOMPARE(c.Stop, uint8_t(1));
    }
    const auto collected = CallsOf(Op::GetMasterRxMsg);
    // The received data is fetched once, after the attempt that completed, and not at all when the
    // last attempt failed.
    QCOMPARE(collected.size(), size_t(reads.back().Result == I2C_MASTER_RX_COMPLETE ? 1 : 0));
    if (!collected.empty())
        QCOMPARE(collected[0].Length, count);
    QCOMPARE(QString::fromStdString(VerifyStatusText), verdict);
    QCOMPARE(QString::fromStdString(StatusText), status);
}

void MemverifyDlgTest::verifyArgumentChecks_data() {
    QTest::addColumn<int>("addrSize");
    QTest::addColumn<uint>("memAddr");
    QTest::addColumn<uint>("count");
    QTest::addColumn<QString>("status");

    // The size appears in the message as a decimal number, whereas the address two rows below
    // appears in hexadecimal.
    QTest::newRow("address size 0") << 0 << 0x100u << 0u << "AddressSize (0) OUT-OF-RANGE";
    QTest::newRow("address size 3") << 3 << 0x100u << 0u << "AddressSize (3) OUT-OF-RANGE";
    QTest::newRow("one byte, above 0xFF") << 1 << 0x1A5u << 0u << "Address (0x1A5) OUT-OF-RANGE";
    // 0x1A5 is accepted with two address bytes, so the count is checked next. MEMORY_MAX + 1 is
    // 0x4001, printed in decimal as 16385.
    QTest::newRow("two bytes, no range check")
        << 2 << 0x1A5u << MEMORY_MAX + 1 << "BytesToVerify (16385) > Buffer Size";
    // 0xFF still passes with one address byte, which leaves only the zero count to fail.
    QTest::newRow("count zero") << 1 << 0xFFu << 0u << "BytesToVerify = Zero";
}

void MemverifyDlgTest::verifyArgumentChecks() {
    QFETCH(int, addrSize);
    QFETCH(uint, memAddr);
    QFETCH(uint, count);
    QFETCH(QString, status);

    CMemverifyDlg dlg;
    // As in the write checks, an old verdict has to disappear although nothing is read.
    VerifyStatusText = "PASS";
    dlg.VerifyMemory(0xAE, uint8_t(addrSize), memAddr, DataBuffer, count);
    QCOMPARE(QString::fromStdString(StatusText), status);
    QCOMPARE(QString::fromStdString(VerifyStatusText), QString());
    QVERIFY(Script.Calls.empty());
}

// Template 102: every control with its kind, text and place, in dialog units
// turned into pixels from the dialog font: x by a quarter of the mean width of
// the 52 letters (rounded half up), y by an eighth of the character height.
void MemverifyDlgTest::dialogTemplate() {
    struct Expected {
        // -1 marks a control without an identifier of its own; such a control is found only by its
        // position in the table.
        int Id;
        const char *Class;
        const char *Text;
        int X, Y, Cx, Cy;
    };
    // The order counts: entry i is compared with dlg.Controls()[i], and the tab order test expects
    // the same sequence for buttons and edits.
    const Expected controls[] = {
        {IDOK, "QPushButton", "OK", 260, 7, 50, 14},
        {IDCANCEL, "QPushButton", "Cancel", 260, 23, 50, 14},
        {1000, "QPushButton", "Open Vantik Link", 20, 20, 85, 15},
        {1001, "QPushButton", "Write Memory", 20, 66, 85, 15},
        {1002, "QPushButton", "Verify Memory", 20, 89, 85, 15},
        {1003, "QPushButton", "Close Vantik Link", 20, 112, 85, 15},
        {1005, "QLineEdit", "", 165, 89, 35, 15},
        {-1, "QLabel", "Verify Status:", 115, 92, 45, 8},
        {1006, "QLineEdit", "Vantik Link Closed", 45, 140, 255, 15},
        {-1, "QLabel", "Status:", 20, 143, 25, 10},
        {1007, "QPushButton", "Fill Memory Buffer (0x00)", 20, 43, 85, 15},
        {1008, "QPushButton", "Fill Memory Buffer (0x55)", 115, 43, 85, 15},
        {-1, "QLabel", "I2C Bus Memory Device Write/Verify Application", 10, 5, 165, 10},
        {-1, "QGroupBox", "Default Parameters", 210, 55, 105, 50},
        {-1, "QLabel", "Using Vantik on COM1", 220, 70, 80, 10},
        {-1, "QLabel", "See Source Code for detalls.", 220, 90, 90, 10},
    };

    CMemverifyDlg dlg;
    dlg.show();
    QCOMPARE(dlg.windowTitle(), QString("memverify"));
    QCOMPARE(dlg.font().pointSize(), 8);
    QVERIFY(!dlg.windowIcon().isNull());
    const QFontMetrics fm(dlg.font());
    // Adding half the divisor before dividing rounds to the nearest pixel. With bx = 6, a width of
    // 85 units gives (510 + 2) / 4 = 128; with by = 13, a height of 14 gives (182 + 4) / 8 = 23.
    const auto px = [&](int du, int base, int div) { return (du * base + div / 2) / div; };
    const double letters = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0;
    // The cast drops the fraction, so adding 0.5 first rounds the mean: 5.6 becomes 6.
    const int bx = int(letters + 0.5), by = fm.height();
    QCOMPARE(dlg.size(), QSize(px(320, bx, 4), px(170, by, 8)));

    QCOMPARE(int(dlg.Controls().size()), int(std::size(controls)));
    for (size_t i = 0; i < std::size(controls); ++i) {
        const Expected &e = controls[i];
        QWidget *w = dlg.Controls()[i];
        // Compares the exact class name, so a subclass would fail here although the casts below
        // would accept it.
        QCOMPARE(w->metaObject()->className(), e.Class);
        QCOMPARE(w->geometry(), QRect(px(e.X, bx, 4), px(e.Y, by, 8), px(e.Cx, bx, 4), px(e.Cy, by, 8)));
        // isVisible() holds only while the dialog itself is shown, hence the show() above.
        QVERIFY(w->isVisible() && w->isEnabled());
        QString text;
        // Each of the four classes in the table keeps its text behind a different accessor.
        if (auto *b = qobject_cast<QPushButton *>(w))
            text = b->text();
        else if (auto *l = qobject_cast<QLabel *>(w))
            text = l->text();
        else if (auto *g = qobject_cast<QGroupBox *>(w))
            text = g->title();
        else if (auto *ed = qobject_cast<QLineEdit *>(w))
            text = ed->text();
        QCOMPARE(text, QString(e.Text));
        if (e.Id != -1)
            QCOMPARE(dlg.GetDlgItem(e.Id), w);
        // OK has to be the only default button, the one that Enter presses from an edit field.
        if (auto *b = qobject_cast<QPushButton *>(w))
            QCOMPARE(b->isDefault(), e.Id == IDOK);
    }
}

// Buttons and edits take the focus in template order, the first one at start.
void MemverifyDlgTest::tabOrderFollowsTemplate() {
    CMemverifyDlg dlg;
    QCOMPARE(dlg.focusWidget(), dlg.GetDlgItem(IDOK));
    QList<int> order;
    QWidget *w = dlg.GetDlgItem(IDOK);
    // The focus chain is a ring, so the walk ends on coming back to OK. The limit of 20 entries
    // stops it if focusable controls go on without OK turning up again.
    do {
        // Leaves out widgets that Tab does not reach, such as the labels, which are in the chain
        // too.
        if (w->focusPolicy() & Qt::TabFocus)
            order << w->property("controlId").toInt();
        w = w->nextInFocusChain();
    } while (w != dlg.GetDlgItem(IDOK) && order.size() < 20);
    QCOMPARE(order, (QList<int>{1, 2, 1000, 1001, 1002, 1003, 1005, 1006, 1007, 1008}));
}

// Right after start the pattern counts 0x00..0xFF, written as 32 pages of 8.
void MemverifyDlgTest::startUpAndCountingPatternWrite() {
    CMemverifyDlg dlg;
    dlg.show();
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Vantik Link Closed"));
    QCOMPARE(Text(dlg, IDC_VERIFY_STATUS), QString());
    QStringList shown;
    Script.DuringCall = [&] { shown << Text(dlg, IDC_STATUS); };

    Click(dlg, IDC_WRITE_MEMORY);

    const auto sent = CallsOf(Op::MasterTx);
    QCOMPARE(int(sent.size()), 32);
    QByteArray written;
    for (size_t i = 0; i < sent.size(); ++i) {
        // One address byte and eight data bytes.
        QCOMPARE(int(sent[i].Tx.size()), 9);
        // Page i starts at i * 8, so the last one, 31, starts at 248, or 0xF8, and the address
        // stays within one byte.
        QCOMPARE(int(sent[i].Tx[0]), int(i * 8));
        // Drops the address byte, so that the data of all pages joins into one run of 256 bytes.
        written += Bytes(sent[i].Tx).mid(1);
    }
    QCOMPARE(written, Counting(256));
    QCOMPARE(shown.last(), QString("Writing Slave Address (0xAE) Memory Address (0xF8...0xFF)"));
    QCOMPARE(Text(dlg, IDC_STATUS), QString("I2C Master Tx Complete"));
    QCOMPARE(Text(dlg, IDC_VERIFY_STATUS), QString());
}

void MemverifyDlgTest::commandTexts_data() {
    QTest::addColumn<int>("button");
    // Text seen during the first scripted call. It is empty for commands that make none: the two
    // fills, and Close, which does not run the hook.
    QTest::addColumn<QString>("during");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("verify");

    // Each command starts from a dialog whose verify field reads "PASS".
    QTest::newRow("open") << int(IDC_OPEN_LINK) << "Attempting to Open Vantik Link. Please Wait"
                          << "Link Open Successful"
                          << "";
    QTest::newRow("write") << int(IDC_WRITE_MEMORY) << "Writing Slave Address (0xAE) Memory Address (0x00...0x07)"
                           << "I2C Master Tx Complete"
                           << "";
    QTest::newRow("verify") << int(IDC_VERIFY_MEMORY) << "Memory Verify in Progress. Please Wait"
                            << "Slave Address (0xAE) Memory Address (0x00...0xFF) <VERIFIED>"
                            << "PASS";
    QTest::newRow("fill 0x00") << int(IDC_FILL_00) << ""
                               << "Memory Buffer Fill Complete (0x00)."
                               << "";
    QTest::newRow("fill 0x55") << int(IDC_FILL_55) << ""
                               << "Memory Buffer Fill Complete (0x55)."
                               << "";
    QTest::newRow("close keeps the verdict") << int(IDC_CLOSE_LINK) << ""
                                             << "Link Not Open"
                                             << "PASS";
}

void MemverifyDlgTest::commandTexts() {
    QFETCH(int, button);
    QFETCH(QString, during);
    QFETCH(QString, status);
    QFETCH(QString, verify);

    CMemverifyDlg dlg;
    dlg.show();
    // Delivers the program's own pattern as the device's content, so the verify that prepares the
    // test ends in PASS.
    Script.RxData.assign(DataBuffer, DataBuffer + 256);
    Click(dlg, IDC_VERIFY_MEMORY);
    QCOMPARE(Text(dlg, IDC_VERIFY_STATUS), QString("PASS"));
    // Forgets the preparing verify. This empties RxData too, so it is filled again for the row
    // that verifies; the hook is set last and sees only the click under test.
    fake::Reset();
    Script.RxData.assign(DataBuffer, DataBuffer + 256);
    QStringList shown;
    Script.DuringCall = [&] { shown << Text(dlg, IDC_STATUS) + "|" + Text(dlg, IDC_VERIFY_STATUS); };

    Click(dlg, button);

    // value(0) gives an empty string if the hook did not run, so the comparison fails without
    // indexing past the end. Nothing after the bar means that the old PASS is already gone while
    // the command works.
    if (!during.isEmpty())
        QCOMPARE(shown.value(0), during + "|");
    QCOMPARE(Text(dlg, IDC_STATUS), status);
    QCOMPARE(Text(dlg, IDC_VERIFY_STATUS), verify);
    if (button == IDC_FILL_00 || button == IDC_FILL_55) {
        const uint8_t value = button == IDC_FILL_00 ? 0x00 : 0x55;
        // The fill covers the whole buffer, not just the 256 bytes that the write and verify
        // commands use.
        QVERIFY(std::all_of(DataBuffer, DataBuffer + MEMORY_MAX, [&](uint8_t b) { return b == value; }));
    }
}

void MemverifyDlgTest::openUsesTheProgramsLinkParameters() {
    CMemverifyDlg dlg;
    // Open stores the parameters before it answers, so a failing result still lets them be checked
    // and tests the error text as well.
    Script.Results = {I2C_ERR_ALREADY_OPEN};
    Click(dlg, IDC_OPEN_LINK);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Link Already Open"));

    const I2CLinkParams &p = Script.OpenParams;
    QCOMPARE(p.ComPortNo, uint8_t(1));
    QCOMPARE(p.WmMsgNo, 0u);
    QVERIFY(p.CallBack == nullptr);
    QCOMPARE(QString(p.LogFilePath), QString("log.txt"));
    QCOMPARE(p.LogLevel, uint8_t(0));
    QCOMPARE(p.LogRewindLines, 1000u);
    QCOMPARE(p.HostSlaveAddr, uint8_t(0xFE));
    QCOMPARE(p.BusTimeOut, 1000u);
    QCOMPARE(p.MasterBitRate, uint8_t(2));
    // 0x4000 is MEMORY_MAX, the largest read that VerifyMemory accepts.
    QCOMPARE(p.MasterRxBufSize, 0x4000u);
    QCOMPARE(p.MasterTxBufSize, 0x4001u);
    QCOMPARE(p.MasterArbRetry, uint8_t(0));
    QCOMPARE(p.SlaveRxGCEnable, uint8_t(0));
    QCOMPARE(p.SlaveRxBufSize, 100u);
    QCOMPARE(p.SlaveTxBufSize, 0u);
    // Takes the rest of the record as raw bytes, from MasterStatus to its end, so a field added
    // there is covered without a line of its own. Padding between those fields has to be zero too.
    const auto *status = reinterpret_cast<const char *>(&p.MasterStatus);
    QVERIFY(std::all_of(status, reinterpret_cast<const char *>(&p + 1), [](char c) { return c == 0; }));
    QVERIFY(std::all_of(std::begin(p.Reserved), std::end(p.Reserved), [](uint8_t c) { return c == 0; }));
}

void MemverifyDlgTest::standardDialogKeys_data() {
    // Each row uses either a button or a key; 0 in the other column means unused.
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("result");

    QTest::newRow("OK") << int(IDOK) << 0 << int(QDialog::Accepted);
    QTest::newRow("Cancel") << int(IDCANCEL) << 0 << int(QDialog::Rejected);
    QTest::newRow("Enter in the status field") << 0 << int(Qt::Key_Return) << int(QDialog::Accepted);
    QTest::newRow("Escape") << 0 << int(Qt::Key_Escape) << int(QDialog::Rejected);
}

void MemverifyDlgTest::standardDialogKeys() {
    QFETCH(int, button);
    QFETCH(int, key);
    QFETCH(int, result);

    CMemverifyDlg dlg;
    // Neither Accepted (1) nor Rejected (0). A dialog starts with result 0, so without this the
    // Cancel and Escape rows could pass although nothing had set a result.
    dlg.setResult(-1);
    dlg.show();
    QLineEdit *status = qobject_cast<QLineEdit *>(dlg.GetDlgItem(IDC_STATUS));
    // Puts the focus in an edit field, so that the keys have to get from there to the dialog.
    status->setFocus();
    if (button != 0)
        Click(dlg, button);
    else
        QTest::keyClick(status, Qt::Key(key));
    QCOMPARE(dlg.result(), result);
    QVERIFY(!dlg.isVisible());
    // Checked while the dialog still exists: ending it by button or key makes no adapter call, not
    // even Close.
    QVERIFY(Script.Calls.empty());
}

// Supplies main() with the application object that widgets need. The .moc file is included after
// it because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(MemverifyDlgTest)
#include "memverify_dlg_test.moc"
