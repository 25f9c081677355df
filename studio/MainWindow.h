// The studio's window: the connect bar, the Scan, Registers and EEPROM
// panels, the transaction log and the status bar. Bus work is handed to the
// worker thread (BusWorker) one job at a time; while a job runs the window
// stays responsive, shows its progress and offers Cancel.
#pragma once

#include <QMainWindow>
#include <QThread>
#include <functional>

#include "BusWorker.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableView;
class QTimer;
class HexModel;
class LogModel;
class RegisterModel;
class ScanModel;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(const QString &port = {}, QWidget *parent = nullptr);
    ~MainWindow() override;

    // For tests and for the panels' own checks.
    bool busy() const { return jobRunning; }
    bool connected() const { return linkOpen; }
    ScanModel *scanModel() const { return scan; }
    HexModel *hexModel() const { return hex; }
    RegisterModel *registerModel() const { return registers; }
    LogModel *logModel() const { return log; }

    // Opens an EEPROM image (raw or Intel HEX by its extension) into the hex view.
    bool openImage(const QString &path);
    // Saves the hex view's bytes (raw, or Intel HEX by the extension).
    bool saveImage(const QString &path);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // The worker and its thread.
    QThread thread;
    BusWorker *worker;
    bool jobRunning = false;
    bool linkOpen = false;
    bool closeWhenIdle = false;  // the window closes once the job under way ends
    int shownChip = -1;          // the chip type the hex view was made for
    std::function<void(bool)> onJobEnd;

    // Models.
    ScanModel *scan;
    RegisterModel *registers;
    HexModel *hex;
    LogModel *log;

    // Connect bar.
    QComboBox *portBox;
    QComboBox *bitRateBox;
    QSpinBox *busTimeoutBox;
    QComboBox *receiveBox;
    QPushButton *connectButton;

    // Panels.
    QTabWidget *tabs;
    QTableView *scanView;
    QPushButton *scanButton;
    QSpinBox *registerAddress;
    QComboBox *registerViewBox;
    QCheckBox *refreshBox;
    QSpinBox *refreshInterval;
    QTimer *refreshTimer;
    QPushButton *registerReadButton;
    QTableView *registerView;
    QComboBox *chipBox;
    QSpinBox *eepromAddress;
    QTableView *hexView;
    QLabel *differenceLabel;
    QPushButton *eepromReadButton, *eepromWriteButton, *eepromVerifyButton, *openButton, *saveButton;
    QTableView *logView;
    QSpinBox *logFilterAddress;
    QCheckBox *logFilterBox;

    // Status bar.
    QLabel *linkLabel;
    QLabel *firmwareLabel;
    QLabel *accessLabel;
    QLabel *lineLabel;
    QLabel *messageLabel;
    QProgressBar *progressBar;
    QPushButton *cancelButton;

    // Actions with menu entries and shortcuts.
    QAction *connectAction, *disconnectAction, *scanAction, *readAction, *writeAction, *verifyAction, *openAction,
        *saveAction, *readRegistersAction, *cancelAction, *copyLogAction, *exportLogAction;

    QWidget *buildConnectBar();
    QWidget *buildScanPanel();
    QWidget *buildRegisterPanel();
    QWidget *buildEepromPanel();
    QWidget *buildLogPanel();
    void buildStatusBar();
    void buildMenus();
    void connectWorker();
    void fillPorts(const QString &given);

    // Hands a job to the worker; done runs at its end with its result.
    void run(std::function<void()> job, std::function<void(bool)> done = {});
    void jobFinished(bool ok, const QString &message);
    void updateActions();
    void showMessage(const QString &text, bool ok);

    void toggleLink();
    void startScan();
    void readRegisterTable();
    void askWriteRegister(int reg, int value);
    // Runs job(worker, chip type, address) on the EEPROM panel's chip.
    void runOnChip(std::function<void(BusWorker *, int type, int addr7)> job);
    void readChip();
    void writeChip();
    void verifyChip();
    void openFile();
    void saveFile();
    void chipChanged();
    void selectAddress(int addr7);
    void copyLog();
    void exportLog();
    void updateDifferences(int count);
    int chipType() const;
};
