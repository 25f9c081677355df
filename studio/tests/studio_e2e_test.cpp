// The studio against the adapter emulator on a pseudo-terminal, driven by
// key presses and clicks as its user drives it: connect, scan, read the
// EEPROM, open a file that differs from it, write, verify; registers read
// and one edited; a bus through buslinkd. Screenshots of the steps go into
// the build folder (STUDIO_SCREENSHOT_DIR).
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "HexModel.h"
#include "MainWindow.h"
#include "RegisterModel.h"
#include "ScanModel.h"
#include "ihex.h"

namespace {

constexpr int JOB_MS = 20000;  // wide: CI has two cores and sanitizers

// One vantik-sim process.
class Emulator {
public:
    // paced: the line at its 19200 bit/s, for a scan that can be stopped halfway.
    explicit Emulator(const QStringList &options, bool paced = false) {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(VANTIK_SIM), (paced ? QStringList{} : QStringList{"--no-pace"}) + options);
        if (!process.waitForStarted(5000))
            return;
        while (!process.canReadLine() && process.waitForReadyRead(5000)) {
        }
        device = QString::fromLocal8Bit(process.readLine()).trimmed();
    }
    ~Emulator() { stop(); }
    // SIGTERM: the emulator saves its images and exits.
    void stop() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(1000);
    }
    QProcess process;
    QString device;
};

QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

template <class W>
W *named(QWidget &window, const QString &name) {
    for (W *w : window.findChildren<W *>())
        if (w->accessibleName() == name)
            return w;
    return nullptr;
}

// Runs answer on the next modal dialog, from inside the dialog's own event
// loop (the call that opened it does not return before).
void whenModal(std::function<void(QWidget *)> answer) {
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, answer] {
        QWidget *dialog = QApplication::activeModalWidget();
        if (!dialog)
            return;
        poll->stop();
        poll->deleteLater();
        answer(dialog);
    });
    poll->start(20);
}

// The window active again, as after a dialog closes, for its shortcuts.
bool activate(QWidget &window) {
    QApplication::setActiveWindow(&window);
    return QTest::qWaitForWindowActive(&window);
}

// Shows the window and connects with a click on Connect.
void showAndConnect(MainWindow &w) {
    w.show();
    QVERIFY(activate(w));
    QTest::mouseClick(named<QPushButton>(w, "Connect"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(w.connected() && !w.busy(), JOB_MS);
}

// Types path into the next file dialog and presses Return.
void answerFileDialog(const QString &path) {
    whenModal([path](QWidget *dialog) {
        auto *files = qobject_cast<QFileDialog *>(dialog);
        QVERIFY(files);
        auto *name = files->findChild<QLineEdit *>("fileNameEdit");
        QVERIFY(name);
        name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
    });
}

// The text of the next message box into shown, which is then closed with OK.
void acknowledgeNextMessage(QString &shown) {
    whenModal([&shown](QWidget *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        shown = box ? box->text() : QString("?");
        if (box)
            box->button(QMessageBox::Ok)->click();
    });
}

void shot(QWidget &window, const char *name) {
    window.grab().save(QStringLiteral(STUDIO_SCREENSHOT_DIR "/studio-%1.png").arg(name));
}

int highlightedBytes(const HexModel &m) {
    int n = 0;
    for (int r = 0; r < m.rowCount(); ++r)
        for (int c = 0; c < HexModel::BYTES_PER_ROW; ++c)
            n += m.data(m.index(r, c), Qt::BackgroundRole).isValid() ? 1 : 0;
    return n;
}

}  // namespace

class StudioE2eTest : public QObject {
    Q_OBJECT

private slots:
    void connectScanReadOpenWriteVerify();
    void closeDuringAWriteAsksThenEndsAfterThePage();
    void openFailureShowsTheDiagnosis();
    void cancelEndsAnOpenThatIsNotAnswered();
    void cancelStopsAScanHalfway();
    void adapterThatVanishes();
    void aDaemonsPortSaysSo();
};

void StudioE2eTest::connectScanReadOpenWriteVerify() {
    QTemporaryDir dir;
    const QString image = dir.filePath("eeprom.bin");
    QByteArray chip(256, '\0');
    for (int i = 0; i < chip.size(); ++i)
        chip[i] = static_cast<char>(255 - i);
    QVERIFY(writeFile(image, chip));
    Emulator sim({"--eeprom", "0x50:24c02:" + image, "--regs", "0x68:" + dir.filePath("regs.bin")});
    QVERIFY(!sim.device.isEmpty());

    MainWindow w(sim.device);
    w.show();
    QVERIFY(activate(w));
    QLabel *result = named<QLabel>(w, "Last result");
    QVERIFY(result);

    // Connect: the port came from --port; the status bar shows the link.
    QCOMPARE(named<QComboBox>(w, "Port")->currentText(), sim.device);
    QTest::mouseClick(named<QPushButton>(w, "Connect"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(w.connected() && !w.busy(), JOB_MS);
    QVERIFY(named<QLabel>(w, "Link state")->text().startsWith("Open on"));
    QCOMPARE(named<QLabel>(w, "Firmware")->text(), QString("firmware 2.00"));
    QCOMPARE(named<QLabel>(w, "Access")->text(), QString("direct"));

    // Scan: exactly the emulated addresses.
    QTest::keyClick(&w, Qt::Key_F5);
    QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), JOB_MS);
    QCOMPARE(result->text(), QString("Scan done"));
    QCOMPARE(w.scanModel()->present(), QList<uint8_t>({0x50, 0x68}));
    QStringList cells;
    for (int r = 0; r < ScanModel::ROWS; ++r)
        for (int c = 0; c < ScanModel::COLUMNS; ++c)
            cells << w.scanModel()->index(r, c).data().toString();
    QCOMPARE(cells.count("--"), 0x77 - 0x08 + 1 - 2);
    QCOMPARE(cells.count(""), 0x08 + 0x08);
    shot(w, "scan");

    // Registers of 0x68, selected by a click on its cell.
    auto *grid = named<QTableView>(w, "Scan grid");
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(6, 8)).center());
    QCOMPARE(w.scanModel()->selected(), 0x68);
    QCOMPARE(named<QSpinBox>(w, "Register device address")->value(), 0x68);
    w.findChild<QTabWidget *>()->setCurrentIndex(1);
    QTest::keyClick(&w, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), JOB_MS);
    QVERIFY2(w.registerModel()->known(), qPrintable(result->text()));
    // Editing register 0x12 asks, writes and reads back.
    auto *regs = named<QTableView>(w, "Registers");
    whenModal([](QWidget *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        QVERIFY(box && box->text().contains("0xa5 to register 0x12"));
        box->button(QMessageBox::Yes)->click();
    });
    regs->edit(regs->model()->index(1, 2));
    auto *editor = regs->viewport()->findChild<QLineEdit *>();
    QVERIFY(editor);
    editor->selectAll();
    QTest::keyClicks(editor, "a5");
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!w.busy() && w.registerModel()->value(0x12) == 0xa5, JOB_MS);
    QVERIFY(w.registerModel()->changed(0x12));
    // Refreshed, a register that the device changes is highlighted.
    named<QSpinBox>(w, "Refresh interval")->setValue(100);
    named<QCheckBox>(w, "Refresh registers")->setChecked(true);
    sim.process.write("reg 0x68 0x05 0x42\n");
    QTRY_VERIFY_WITH_TIMEOUT(w.registerModel()->value(0x05) == 0x42, JOB_MS);
    QVERIFY(w.registerModel()->changed(0x05));
    QVERIFY(regs->model()->index(0, 5).data(Qt::BackgroundRole).isValid());
    shot(w, "registers");
    named<QCheckBox>(w, "Refresh registers")->setChecked(false);
    QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), JOB_MS);
    QVERIFY(activate(w));

    // The EEPROM at 0x50, selected by a click, read with Ctrl+R.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(5, 0)).center());
    QCOMPARE(named<QSpinBox>(w, "EEPROM address")->value(), 0x50);
    QTest::keyClick(&w, Qt::Key_R, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), JOB_MS);
    QCOMPARE(result->text(), QString("Read 256 bytes from the 24c02 at 0x50"));
    QCOMPARE(w.hexModel()->bytes(), chip);
    QCOMPARE(w.hexModel()->differenceCount(), 0);

    // A file that differs in 3 bytes, opened with Ctrl+O: 3 highlighted.
    QByteArray file = chip;
    file[0x00] = 0x11;
    file[0x7f] = 0x22;
    file[0xff] = 0x33;
    const QString path = dir.filePath("image.bin");
    QVERIFY(writeFile(path, file));
    answerFileDialog(path);
    QTest::keyClick(&w, Qt::Key_O, Qt::ControlModifier);
    QVERIFY(activate(w));
    QCOMPARE(w.hexModel()->bytes(), file);
    QCOMPARE(w.hexModel()->differenceCount(), 3);
    QCOMPARE(highlightedBytes(*w.hexModel()), 3);
    QCOMPARE(named<QLabel>(w, "Differences")->text(), QString("3 bytes differ from the chip (highlighted)"));
    shot(w, "differences");

    // Write with Ctrl+W: the question names the range; then verified.
    whenModal([](QWidget *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        QVERIFY(box && box->text().contains("memory 0x0000..0x00ff of the 24c02 at 0x50"));
        box->button(QMessageBox::Yes)->click();
    });
    QTest::keyClick(&w, Qt::Key_W, Qt::ControlModifier);
    QVERIFY(activate(w));
    QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), JOB_MS);
    QVERIFY2(result->text().endsWith("verified"), qPrintable(result->text()));
    QCOMPARE(w.hexModel()->differenceCount(), 0);

    // Verify with Ctrl+E.
    QTest::keyClick(&w, Qt::Key_E, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), JOB_MS);
    QVERIFY2(result->text().startsWith("Verified"), qPrintable(result->text()));
    QVERIFY(w.logModel()->rowCount() > 0);
    shot(w, "verified");

    // Saved as Intel HEX with Ctrl+S: the file holds the chip's bytes.
    const QString saved = dir.filePath("saved.hex");
    answerFileDialog(saved);
    QTest::keyClick(&w, Qt::Key_S, Qt::ControlModifier);
    QVERIFY(activate(w));
    const QByteArray hexText = readFile(saved);
    const tools::Parsed<tools::SparseImage> parsed = tools::parseIntelHex(hexText.toStdString(), "saved.hex");
    QVERIFY(parsed && parsed->size() == 1);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(parsed->front().bytes.data()), 256), file);

    w.close();
    sim.stop();
    QCOMPARE(readFile(image), file);
}

// Closing the window while a 32 KiB write runs asks first; then the write
// stops after the page in flight, the window says what was written, and
// exactly those whole pages are on the chip.
void StudioE2eTest::closeDuringAWriteAsksThenEndsAfterThePage() {
    QTemporaryDir dir;
    const QString image = dir.filePath("eeprom.bin");
    Emulator sim({"--eeprom", "0x50:24c256:" + image});
    QVERIFY(!sim.device.isEmpty());
    QByteArray file(32768, '\0');
    for (int i = 0; i < file.size(); ++i)
        file[i] = static_cast<char>(i * 7 + i / 256);
    const QString path = dir.filePath("image.bin");
    QVERIFY(writeFile(path, file));

    MainWindow w(sim.device);
    showAndConnect(w);
    if (QTest::currentTestFailed())
        return;
    QLabel *result = named<QLabel>(w, "Last result");
    named<QComboBox>(w, "Chip type")->setCurrentText("24c256");
    QVERIFY(w.openImage(path));

    whenModal([](QWidget *dialog) { qobject_cast<QMessageBox *>(dialog)->button(QMessageBox::Yes)->click(); });
    QTest::keyClick(&w, Qt::Key_W, Qt::ControlModifier);
    QVERIFY(activate(w));
    QVERIFY(w.busy());
    // The window goes on working while the write runs.
    QTRY_VERIFY_WITH_TIMEOUT(w.logModel()->rowCount() > 16, JOB_MS);
    bool asked = false;
    whenModal([&asked](QWidget *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        asked = box && box->text().contains("after the transfer in flight");
        box->button(QMessageBox::Yes)->click();
    });
    w.close();
    QVERIFY(asked);
    QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), JOB_MS);
    const QRegularExpressionMatch m =
        QRegularExpression(
            R"(^Write cancelled: memory 0x0000\.\.0x([0-9a-f]{4}) of the 24c256 at 0x50 written \((\d+) of 32768 bytes\), not verified$)")
            .match(result->text());
    QVERIFY2(m.hasMatch(), qPrintable(result->text()));
    const int written = m.captured(2).toInt();
    QCOMPARE(m.captured(1).toInt(nullptr, 16), written - 1);
    QCOMPARE(written % 64, 0);  // whole pages
    QVERIFY(written < file.size());
    sim.stop();
    const QByteArray saved = readFile(image);
    QCOMPARE(saved.left(written), file.left(written));
    QVERIFY(saved.mid(written, 64) != file.mid(written, 64));
}

// The library's own diagnosis of a failed open, in the window.
void StudioE2eTest::openFailureShowsTheDiagnosis() {
    QTemporaryDir dir;
    const QString missing = dir.filePath("no-such-port");
    MainWindow w(missing);
    w.show();
    QVERIFY(activate(w));
    QString shown;
    acknowledgeNextMessage(shown);
    QTest::mouseClick(named<QPushButton>(w, "Connect"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty() && !w.busy(), JOB_MS);
    QVERIFY(!w.connected());
    QVERIFY2(shown.startsWith("Cannot open " + missing + ": "), qPrintable(shown));
    QVERIFY2(shown.contains(missing + " does not exist; serial ports here:"), qPrintable(shown));
    QCOMPARE(named<QLabel>(w, "Link state")->text(), QString("Closed"));
}

// An adapter that never answers: Cancel ends the open's wait for the
// handshake at once, instead of after the library's 10 s.
void StudioE2eTest::cancelEndsAnOpenThatIsNotAnswered() {
    Emulator sim({"--silent"});
    QVERIFY(!sim.device.isEmpty());
    MainWindow w(sim.device);
    w.show();
    QVERIFY(activate(w));
    QString shown;
    acknowledgeNextMessage(shown);
    QTest::mouseClick(named<QPushButton>(w, "Connect"), Qt::LeftButton);
    QVERIFY(w.busy());
    QTest::qWait(300);
    QTest::mouseClick(named<QPushButton>(w, "Cancel"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty() && !w.busy(), JOB_MS);
    QCOMPARE(shown, "Opening " + sim.device + " was cancelled");
    QVERIFY(!w.connected());
}

// Esc during a scan at the line's own pace: it stops after the address in
// flight, and the rest of the grid stays unprobed.
void StudioE2eTest::cancelStopsAScanHalfway() {
    Emulator sim({"--eeprom", "0x50:24c02"}, true);
    QVERIFY(!sim.device.isEmpty());
    MainWindow w(sim.device);
    showAndConnect(w);
    if (QTest::currentTestFailed())
        return;
    QTest::keyClick(&w, Qt::Key_F5);
    QTRY_VERIFY_WITH_TIMEOUT(w.scanModel()->cell(0x08) == ScanModel::Cell::Absent, JOB_MS);
    QTest::keyClick(&w, Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), JOB_MS);
    QLabel *result = named<QLabel>(w, "Last result");
    QVERIFY2(result->text().startsWith("Scan cancelled after 0x"), qPrintable(result->text()));
    QCOMPARE(w.scanModel()->cell(0x77), ScanModel::Cell::Waiting);
    QVERIFY(w.connected());
}

// The adapter gone during the session: the scan ends with the failure,
// not a grid of dashes, and the window shows the link closed.
void StudioE2eTest::adapterThatVanishes() {
    Emulator sim({"--eeprom", "0x50:24c02"});
    QVERIFY(!sim.device.isEmpty());
    MainWindow w(sim.device);
    showAndConnect(w);
    if (QTest::currentTestFailed())
        return;
    sim.process.kill();
    sim.process.waitForFinished(5000);
    QTest::keyClick(&w, Qt::Key_F5);
    QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), 3 * JOB_MS);
    QLabel *result = named<QLabel>(w, "Last result");
    // The program's diagnosis: "No answer from the adapter on ...", or after
    // an earlier session's answer "Scanning at 0x08: the adapter on ... answered, then".
    QVERIFY2(result->text().contains("the adapter on " + sim.device, Qt::CaseInsensitive), qPrintable(result->text()));
    QVERIFY(w.scanModel()->present().isEmpty());
    QVERIFY(!w.connected());
    QCOMPARE(named<QLabel>(w, "Link state")->text(), QString("Closed"));
}

// Through a buslinkd that holds the adapter: the status bar says so, and
// the bus answers as directly.
void StudioE2eTest::aDaemonsPortSaysSo() {
    QTemporaryDir dir;
    Emulator sim({"--regs", "0x48"});
    QVERIFY(!sim.device.isEmpty());
    const QString socket = dir.filePath("d.sock");
    QProcess daemon;
    daemon.setProcessChannelMode(QProcess::ForwardedChannels);
    daemon.start(QStringLiteral(BUSLINKD), {"--port", sim.device, "--socket", socket, "--foreground"});
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(socket).exists(), JOB_MS);
    {
        MainWindow w("unix:" + socket);
        showAndConnect(w);
        QCOMPARE(named<QLabel>(w, "Access")->text(), QString("through the daemon"));
        QTest::keyClick(&w, Qt::Key_F5);
        QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), JOB_MS);
        QCOMPARE(w.scanModel()->present(), QList<uint8_t>({0x48}));
    }
    daemon.terminate();
    QVERIFY(daemon.waitForFinished(JOB_MS));
    QCOMPARE(daemon.exitCode(), 0);
}

QTEST_MAIN(StudioE2eTest)
#include "studio_e2e_test.moc"
