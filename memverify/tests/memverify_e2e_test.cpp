// The whole program against the adapter emulator on a pseudo-terminal:
// clicking the dialog's buttons and reading its two edit controls.
// With MEMVERIFY_SCREENSHOT=<file.png> the dialog after a passing verify is saved there.
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "DlgDriver.h"

namespace {

// One vantik-sim process; COM1 points at its device while it runs.
class Emulator {
public:
    explicit Emulator(const QStringList &options) {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(VANTIK_SIM), options);
        if (!process.waitForStarted(5000))
            return;
        while (!process.canReadLine() && process.waitForReadyRead(5000)) {
        }
        device = QString::fromLocal8Bit(process.readLine()).trimmed();
        qputenv("BUSLINK_COM1", device.toLocal8Bit());
    }
    ~Emulator() { Stop(); }

    bool Running() const { return !device.isEmpty(); }

    // SIGTERM: the emulator saves its EEPROM images and exits.
    void Stop() {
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

// A 24C02 at 0xAE for an emulator started with Options(); the emulator
// saves the chip's contents into Image when it stops.
struct Eeprom {
    QTemporaryDir Dir;
    QString Image = Dir.filePath("eeprom.bin");

    QStringList Options() const { return {"--no-pace", "--eeprom", "0x57:24C02:" + Image}; }
    // What the emulator saved at its last stop.
    QByteArray Saved() const {
        QFile f(Image);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

const QString PASS_TEXT = QStringLiteral("Slave Address (0xAE) Memory Address (0x00...0xFF) <VERIFIED>");

}  // namespace

class MemverifyE2eTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { CVantik().Close(); }

    // Must run first: it needs a library that has never opened a link.
    void beforeOpen();
    void openTwiceThenFillWriteVerifyAndClose();
    void countingPatternRightAfterStart();
    void deviceThatNeverAcknowledges();
    void silentAdapter();
    void closeDuringAnOpenEndsItsWait();
    void wireSpeedOverAPacedLine();
};

// The library refuses both, and says for the verify that it tests the
// adapter's firmware version first.
void MemverifyE2eTest::beforeOpen() {
    Emulator sim({"--no-pace"});
    QVERIFY(sim.Running());
    CMemverifyDlg dlg;
    dlg.show();
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Vantik Link Closed"));
    QCOMPARE(Text(dlg, IDC_VERIFY_STATUS), QString());

    Click(dlg, IDC_WRITE_MEMORY);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Link Not Open"));
    QCOMPARE(Text(dlg, IDC_VERIFY_STATUS), QString());
    Click(dlg, IDC_VERIFY_MEMORY);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Requires Vantik Firmware Upgrade"));
    QCOMPARE(Text(dlg, IDC_VERIFY_STATUS), QString("READ?"));
}

void MemverifyE2eTest::openTwiceThenFillWriteVerifyAndClose() {
    const Eeprom eeprom;
    Emulator sim(eeprom.Options());
    QVERIFY(sim.Running());
    CMemverifyDlg dlg;
    dlg.show();

    Click(dlg, IDC_OPEN_LINK);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Link Open Successful"));
    Click(dlg, IDC_OPEN_LINK);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Link Already Open"));

    Click(dlg, IDC_FILL_55);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Memory Buffer Fill Complete (0x55)."));
    Click(dlg, IDC_WRITE_MEMORY);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("I2C Master Tx Complete"));
    Click(dlg, IDC_VERIFY_MEMORY);
    QCOMPARE(Text(dlg, IDC_STATUS), PASS_TEXT);
    QCOMPARE(Text(dlg, IDC_VERIFY_STATUS), QString("PASS"));
    if (const QByteArray shot = qgetenv("MEMVERIFY_SCREENSHOT"); !shot.isEmpty())
        QVERIFY(dlg.grab().save(QString::fromLocal8Bit(shot)));

    Click(dlg, IDC_FILL_00);
    QCOMPARE(Text(dlg, IDC_VERIFY_STATUS), QString());
    Click(dlg, IDC_VERIFY_MEMORY);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Slave Address (0xAE) Memory Address (00): 55 != 00 <ERROR>"));
    QCOMPARE(Text(dlg, IDC_VERIFY_STATUS), QString("FAIL"));

    for (int i = 0; i < 2; ++i) {
        Click(dlg, IDC_CLOSE_LINK);
        QCOMPARE(Text(dlg, IDC_STATUS), QString("Link Not Open"));
        QCOMPARE(Text(dlg, IDC_VERIFY_STATUS), QString("FAIL"));
    }
    sim.Stop();
    QCOMPARE(eeprom.Saved(), QByteArray(256, 0x55));
}

void MemverifyE2eTest::countingPatternRightAfterStart() {
    const Eeprom eeprom;
    Emulator sim(eeprom.Options());
    QVERIFY(sim.Running());
    CMemverifyDlg dlg;
    dlg.show();

    Click(dlg, IDC_OPEN_LINK);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Link Open Successful"));
    Click(dlg, IDC_WRITE_MEMORY);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("I2C Master Tx Complete"));
    Click(dlg, IDC_VERIFY_MEMORY);
    QCOMPARE(Text(dlg, IDC_VERIFY_STATUS), QString("PASS"));
    Click(dlg, IDC_CLOSE_LINK);
    sim.Stop();
    QCOMPARE(eeprom.Saved(), Counting(256));
}

// No device at 0xAE: each of the ten attempts is refused, 100 ms apart.
void MemverifyE2eTest::deviceThatNeverAcknowledges() {
    Emulator sim({"--no-pace", "--eeprom", "0x50:24C02"});
    QVERIFY(sim.Running());
    CMemverifyDlg dlg;
    dlg.show();
    Click(dlg, IDC_OPEN_LINK);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Link Open Successful"));

    QElapsedTimer clock;
    clock.start();
    Click(dlg, IDC_WRITE_MEMORY);
    QVERIFY(clock.elapsed() >= 1000);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Slave Not Aknowledging"));
    QCOMPARE(Text(dlg, IDC_VERIFY_STATUS), QString());

    clock.restart();
    Click(dlg, IDC_VERIFY_MEMORY);
    QVERIFY(clock.elapsed() >= 1000);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Slave Not Aknowledging"));
    QCOMPARE(Text(dlg, IDC_VERIFY_STATUS), QString("READ?"));
}

// The library gives up on a silent adapter after its handshake attempts.
void MemverifyE2eTest::silentAdapter() {
    Emulator sim({"--no-pace", "--silent"});
    QVERIFY(sim.Running());
    CMemverifyDlg dlg;
    dlg.show();
    Click(dlg, IDC_OPEN_LINK);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Not Responding. Check ComPort, Power..."));
    Click(dlg, IDC_WRITE_MEMORY);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Link Not Open"));
}

// A close clicked while the open waits ends that wait: the library notifies
// nothing after it, so otherwise only the wait's quiet limit would end it,
// with "Not Responding". The link opens again afterwards.
void MemverifyE2eTest::closeDuringAnOpenEndsItsWait() {
    Emulator sim({"--no-pace", "--silent"});
    QVERIFY(sim.Running());
    CMemverifyDlg dlg;
    dlg.show();
    QStringList seen;
    QTimer::singleShot(300, &dlg, [&] {
        seen << Text(dlg, IDC_STATUS);
        Click(dlg, IDC_CLOSE_LINK);
    });
    Click(dlg, IDC_OPEN_LINK);
    QCOMPARE(seen, QStringList{"Attempting to Open Vantik Link. Please Wait"});
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Link Not Open"));

    Emulator good({"--no-pace"});
    QVERIFY(good.Running());
    Click(dlg, IDC_OPEN_LINK);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Link Open Successful"));
}

// --wire-speed: the library reads the port as bytes arrive, through the same
// queue notifier, against an emulator that paces the line as an adapter does.
void MemverifyE2eTest::wireSpeedOverAPacedLine() {
    const Eeprom eeprom;
    Emulator sim({"--eeprom", "0x57:24C02:" + eeprom.Image});
    QVERIFY(sim.Running());
    QCOMPARE(CVantik::SetReceiveMode(I2C_RX_WIRE), 0u);
    CMemverifyDlg dlg;
    dlg.show();
    Click(dlg, IDC_OPEN_LINK);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("Link Open Successful"));
    QCOMPARE(CVantik::SetReceiveMode(I2C_RX_TICK), I2C_ERR_ALREADY_OPEN);  // holds for the open link
    Click(dlg, IDC_WRITE_MEMORY);
    QCOMPARE(Text(dlg, IDC_STATUS), QString("I2C Master Tx Complete"));
    Click(dlg, IDC_VERIFY_MEMORY);
    QCOMPARE(Text(dlg, IDC_STATUS), PASS_TEXT);
    Click(dlg, IDC_CLOSE_LINK);
    QCOMPARE(CVantik::SetReceiveMode(I2C_RX_TICK), 0u);
    sim.Stop();
    QCOMPARE(eeprom.Saved(), Counting(256));
}

QTEST_MAIN(MemverifyE2eTest)
#include "memverify_e2e_test.moc"
