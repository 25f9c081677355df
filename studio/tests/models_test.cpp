// The studio's models without a bus: the scan grid, the hex view's
// differences and the registers' change tracking, and the log's filter
// and exports.
#include <QSignalSpy>
#include <QtTest>

#include "HexModel.h"
#include "LogModel.h"
#include "RegisterModel.h"
#include "ScanModel.h"
#include <buslink/bus.h>

namespace {

QString display(const QAbstractItemModel &m, int row, int column) {
    return m.data(m.index(row, column), Qt::DisplayRole).toString();
}

bool highlighted(const QAbstractItemModel &m, int row, int column) {
    return m.data(m.index(row, column), Qt::BackgroundRole).isValid();
}

QByteArray counting(int n) {
    QByteArray bytes(n, '\0');
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

LogEntry entry(uint8_t addr8, QByteArray written, bool reads, QByteArray read, uint32_t code) {
    LogEntry e;
    e.time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 678));
    e.addr8 = addr8;
    e.written = std::move(written);
    e.reads = reads;
    e.read = std::move(read);
    e.code = code;
    e.durationUs = 1500;
    return e;
}

}  // namespace

class ModelsTest : public QObject {
    Q_OBJECT

private slots:
    void scanGridAsI2cdetect();
    void scanSelection();
    void hexDifferencesFromAFile();
    void hexEditing();
    void hexImagePlacement();
    void registerChangesBetweenReads();
    void registerWordViews();
    void registerEditAsksInsteadOfChanging();
    void logFilterAndExports();
};

// A scan of i2cdetect's range that found 0x50 and 0x68.
void scanned(ScanModel &m) {
    m.begin(0x08, 0x77);
    for (int a = 0x08; a <= 0x77; ++a)
        m.setProbed(static_cast<uint8_t>(a), a == 0x50 || a == 0x68);
}

void ModelsTest::scanGridAsI2cdetect() {
    ScanModel m;
    QCOMPARE(m.rowCount(), 8);
    QCOMPARE(m.columnCount(), 16);
    QCOMPARE(m.headerData(0, Qt::Vertical, Qt::DisplayRole).toString(), QString("00"));
    QCOMPARE(m.headerData(7, Qt::Vertical, Qt::DisplayRole).toString(), QString("70"));
    QCOMPARE(m.headerData(15, Qt::Horizontal, Qt::DisplayRole).toString(), QString("f"));

    m.begin(0x08, 0x77);
    // Waiting cells are empty until probed; a row fills as its addresses come in.
    QCOMPARE(display(m, 5, 0), QString());
    m.setProbed(0x50, true);
    m.setProbed(0x51, false);
    QCOMPARE(display(m, 5, 0), QString("50"));
    QCOMPARE(display(m, 5, 1), QString("--"));
    QCOMPARE(display(m, 5, 2), QString());

    scanned(m);
    // Outside 0x08..0x77 stays blank, as i2cdetect prints it.
    QCOMPARE(m.cell(0x07), ScanModel::Cell::Outside);
    QCOMPARE(display(m, 0, 7), QString());
    QCOMPARE(display(m, 7, 8), QString());
    QCOMPARE(display(m, 0, 8), QString("--"));
    QCOMPARE(display(m, 6, 8), QString("68"));
    QCOMPARE(m.present(), QList<uint8_t>({0x50, 0x68}));
    QVERIFY(highlighted(m, 6, 8));
    QVERIFY(!highlighted(m, 6, 9));
    // A new scan forgets the old results.
    m.begin(0x08, 0x77);
    QVERIFY(m.present().isEmpty());
}

void ModelsTest::scanSelection() {
    ScanModel m;
    scanned(m);
    QCOMPARE(m.selected(), -1);
    QCOMPARE(ScanModel::addressAt(m.index(5, 7)), uint8_t{0x57});
    m.select(0x57);
    QCOMPARE(m.selected(), 0x57);
    QVERIFY(highlighted(m, 5, 7));
    m.select(0x50);
    QVERIFY(!highlighted(m, 5, 7));
    QCOMPARE(m.selected(), 0x50);
    m.select(0x80);
    QCOMPARE(m.selected(), -1);
}

void ModelsTest::hexDifferencesFromAFile() {
    HexModel m;
    QSignalSpy counts(&m, &HexModel::differencesChanged);
    m.reset(256);
    QCOMPARE(m.rowCount(), 16);
    QCOMPARE(m.columnCount(), 17);
    QCOMPARE(display(m, 0, 0), QString("ff"));
    QCOMPARE(m.headerData(15, Qt::Vertical, Qt::DisplayRole).toString(), QString("00f0"));

    // Unread, nothing differs: there is nothing to compare with.
    QByteArray file = counting(256);
    m.setImage(file);
    QVERIFY(m.edited());
    QCOMPARE(m.differenceCount(), 0);

    // The chip read after the file was opened: the file stays shown.
    QByteArray chip = file;
    chip[0x00] = 'X';
    chip[0x41] = 'Y';
    chip[0xff] = 'Z';
    m.setChip(chip);
    QCOMPARE(m.bytes(), file);
    QCOMPARE(m.differenceCount(), 3);
    QCOMPARE(counts.last().at(0).toInt(), 3);
    int marked = 0;
    for (int r = 0; r < m.rowCount(); ++r)
        for (int c = 0; c < HexModel::BYTES_PER_ROW; ++c)
            marked += highlighted(m, r, c) ? 1 : 0;
    QCOMPARE(marked, 3);
    QVERIFY(highlighted(m, 4, 1));
    QVERIFY(m.differs(0xff));
    QVERIFY(!m.differs(0xfe));
    QVERIFY(!m.differs(0x100));
    QVERIFY(m.data(m.index(4, 1), Qt::ToolTipRole).toString().contains("0x59"));

    // Written and read back: the differences are gone.
    m.setChip(file);
    QCOMPARE(m.differenceCount(), 0);
    QCOMPARE(counts.last().at(0).toInt(), 0);
}

void ModelsTest::hexEditing() {
    HexModel m;
    m.reset(32);
    QByteArray chip = QByteArray("Hello, EEPROM!\x01\x7f") + QByteArray(16, 'a');
    m.setChip(chip);
    QCOMPARE(m.bytes(), chip);  // nothing opened: the chip is shown
    QCOMPARE(display(m, 0, HexModel::ASCII_COLUMN), QString("Hello, EEPROM!.."));
    QVERIFY(m.flags(m.index(0, 3)) & Qt::ItemIsEditable);
    QVERIFY(!(m.flags(m.index(0, HexModel::ASCII_COLUMN)) & Qt::ItemIsEditable));

    struct Case {
        const char *text;
        bool taken;
    };
    const Case cases[] = {{"3f", true}, {"0x4A", true}, {"a", true}, {"zz", false}, {"100", false}, {"", false}};
    for (const Case &c : cases)
        QCOMPARE(m.setData(m.index(1, 0), QString(c.text)), c.taken);
    QCOMPARE(static_cast<uint8_t>(m.bytes()[16]), uint8_t{0x0a});
    QCOMPARE(m.differenceCount(), 1);
    QVERIFY(m.edited());
    // Once edited, a new read no longer replaces what is shown.
    m.setChip(chip);
    QCOMPARE(static_cast<uint8_t>(m.bytes()[16]), uint8_t{0x0a});
    // A new chip type starts afresh.
    m.reset(128);
    QVERIFY(!m.edited());
    QVERIFY(!m.chipKnown());
    QCOMPARE(m.size(), 128);
}

void ModelsTest::hexImagePlacement() {
    HexModel m;
    m.reset(64);
    // An Intel HEX run at an offset; bytes past the memory are dropped.
    m.setImage(QByteArray(8, '\x11'), 60);
    QCOMPARE(m.size(), 64);
    QCOMPARE(m.bytes().mid(56), QByteArray(4, '\xff') + QByteArray(4, '\x11'));
    m.setImage(QByteArray(4, '\x22'), 64);  // outside: ignored
    QCOMPARE(m.bytes().size(), 64);
}

void ModelsTest::registerChangesBetweenReads() {
    RegisterModel m;
    QCOMPARE(display(m, 0, 0), QString(".."));
    QByteArray first = counting(256);
    m.setAll(first);
    QCOMPARE(m.changedCount(), 0);  // nothing to compare the first read with
    QCOMPARE(display(m, 1, 2), QString("12"));
    QByteArray second = first;
    second[0x12] = 0;
    second[0xff] = 0;
    m.setAll(second);
    QCOMPARE(m.changedCount(), 2);
    QVERIFY(m.changed(0x12));
    QVERIFY(highlighted(m, 1, 2));
    QVERIFY(highlighted(m, 15, 15));
    QVERIFY(!highlighted(m, 1, 3));
    // A read with no change clears the marks.
    m.setAll(second);
    QCOMPARE(m.changedCount(), 0);
    // The read-back of one written register marks it when it changed.
    m.setRegister(0x20, 0x99);
    QVERIFY(m.changed(0x20));
    QCOMPARE(m.value(0x20), uint8_t{0x99});
    m.clear();
    QVERIFY(!m.known());
    m.setAll(first);
    QCOMPARE(m.changedCount(), 0);
}

void ModelsTest::registerWordViews() {
    RegisterModel m;
    QByteArray values = counting(256);
    values[0] = 0x34;
    values[1] = 0x12;
    m.setAll(values);
    struct Case {
        RegisterModel::View view;
        int columns;
        QString first;   // registers 0 and 1
        QString header;  // of column 1
    };
    const Case cases[] = {{RegisterModel::View::Bytes, 16, "34", "1"},
                          {RegisterModel::View::WordsLittleEndian, 8, "1234", "2"},
                          {RegisterModel::View::WordsBigEndian, 8, "3412", "2"}};
    for (const Case &c : cases) {
        m.setView(c.view);
        QCOMPARE(m.columnCount(), c.columns);
        QCOMPARE(display(m, 0, 0), c.first);
        QCOMPARE(m.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), c.header);
    }
    // Registers 0xfe, 0xff as the last word of the last row, big-endian.
    QCOMPARE(display(m, 15, 7), QString("feff"));
    QCOMPARE(m.registerAt(m.index(15, 7)), 0xfe);
    // A word is marked when either of its bytes changed.
    values[0x0b] = 0;
    m.setAll(values);
    QVERIFY(highlighted(m, 0, 5));
    QVERIFY(!highlighted(m, 0, 4));
    QVERIFY(!(m.flags(m.index(0, 0)) & Qt::ItemIsEditable));  // words are not edited
}

void ModelsTest::registerEditAsksInsteadOfChanging() {
    RegisterModel m;
    QSignalSpy asked(&m, &RegisterModel::writeRequested);
    QVERIFY(!m.setData(m.index(0, 1), "5a"));  // unread: not editable
    QCOMPARE(asked.count(), 0);
    m.setAll(counting(256));
    QVERIFY(!m.setData(m.index(2, 3), "5a"));
    QCOMPARE(asked.count(), 1);
    QCOMPARE(asked.at(0).at(0).toInt(), 0x23);
    QCOMPARE(asked.at(0).at(1).toInt(), 0x5a);
    QCOMPARE(m.value(0x23), uint8_t{0x23});  // unchanged until read back
    QVERIFY(!m.setData(m.index(2, 3), "1ff"));
    QCOMPARE(asked.count(), 1);
}

void ModelsTest::logFilterAndExports() {
    LogModel m;
    m.append(entry(0xA0, QByteArray("\x00\x10", 2), true, QByteArray("\xab\xcd", 2), BUS_OK));
    m.append(entry(0xD0, {}, false, {}, I2C_SLAVE_NACK));
    m.append(entry(0xA0, QByteArray("\x00\x01\x02", 3), false, {}, BUS_OK));
    QCOMPARE(m.rowCount(), 3);
    QCOMPARE(display(m, 0, LogModel::Time), QString("03:04:05.678"));
    QCOMPARE(display(m, 0, LogModel::Address), QString("0x50"));
    QCOMPARE(display(m, 0, LogModel::Direction), QString("write, read"));
    QCOMPARE(display(m, 0, LogModel::Bytes), QString("W: 00 10  R: ab cd"));
    QCOMPARE(display(m, 1, LogModel::Bytes), QString("W: "));
    QCOMPARE(display(m, 1, LogModel::Outcome), QString("I2C_SLAVE_NACK"));
    QCOMPARE(display(m, 1, LogModel::Duration), QString("1.5 ms"));

    m.setFilter(0x68);
    QCOMPARE(m.rowCount(), 1);
    m.append(entry(0xA0, {}, true, QByteArray("\x01", 1), BUS_OK));  // filtered out as it comes
    QCOMPARE(m.rowCount(), 1);
    m.setFilter(0x50);
    QCOMPARE(m.rowCount(), 3);
    QCOMPARE(m.text({1}), QString("03:04:05.678\t0x50\twrite\tW: 00 01 02\tBUS_OK\t1.5 ms\n"));
    QCOMPARE(m.text().count('\n'), 3);
    const QStringList csv = m.csv().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(csv.size(), 4);
    QCOMPARE(csv[0], QString("time,address,direction,written,read,outcome,duration_us"));
    // "write, read" holds the separator: quoted.
    QCOMPARE(csv[1], QString("2026-01-02T03:04:05.678,0x50,\"write, read\",00 10,ab cd,BUS_OK,1500"));
    m.setFilter(-1);
    QCOMPARE(m.rowCount(), 4);
    m.clear();
    QCOMPARE(m.rowCount(), 0);
}

QTEST_GUILESS_MAIN(ModelsTest)
#include "models_test.moc"
