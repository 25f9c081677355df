// The studio's window.
#include "MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "HexModel.h"
#include "LogModel.h"
#include "RegisterModel.h"
#include "ScanModel.h"
#include "Texts.h"
#include "eeprom_types.h"
#include "files.h"
#include "ihex.h"

namespace {

// i2cdetect's default range.
constexpr int SCAN_FIRST = 0x08;
// Both ends are probed. The text in buildScanPanel spells the range out again, so a change here
// needs the same change there.
constexpr int SCAN_LAST = 0x77;
// The starting value of three address boxes: registers, EEPROM and log filter.
constexpr int DEFAULT_EEPROM = 0x50;
// The longest Intel HEX file read: a 24c512's 64 KiB take about 180 KiB.
constexpr uint64_t MAX_HEX_BYTES = 4u << 20;

// Makes a box for a 7-bit address, shown in hexadecimal: value 80 appears as 0x50. The prefix is
// display text, so value() gives the plain number. The box has no parent here; the layout that
// takes it in gives it one.
QSpinBox *addressBox(int value, const QString &name) {
    auto *box = new QSpinBox;
    box->setRange(0x00, 0x7F);
    box->setDisplayIntegerBase(16);
    box->setPrefix(QStringLiteral("0x"));
    box->setValue(value);
    box->setAccessibleName(name);
    return box;
}

// Makes a view that sizes rows and columns to their contents; the scan and log panels replace
// parts of that sizing afterwards. setModel() does not take ownership: the models belong to the
// window.
QTableView *tableView(QAbstractItemModel *model, const QString &name) {
    auto *view = new QTableView;
    view->setModel(model);
    view->setAccessibleName(name);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    view->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    return view;
}

// For text shown to the user: 1 gives "1 byte", 256 gives "256 bytes", and 0 takes the plural too.
QString byteCount(int n) { return n == 1 ? QObject::tr("1 byte") : QObject::tr("%1 bytes").arg(n); }

}  // namespace

// The models are children of the window, but the worker gets no parent, because Qt refuses to move
// an object that has one to another thread. It is deleted when the thread finishes instead.
MainWindow::MainWindow(const QString &port, QWidget *parent)
    : QMainWindow(parent), worker(new BusWorker), scan(new ScanModel(this)), registers(new RegisterModel(this)),
      hex(new HexModel(this)), log(new LogModel(this)) {
    // These types travel as signal arguments between the worker's thread and this one. A queued
    // signal stores copies of its arguments, for which Qt must know the types.
    qRegisterMetaType<LogEntry>();
    qRegisterMetaType<BusLineStats>();
    qRegisterMetaType<LinkChoice>();
    setWindowTitle(tr("buslink studio"));
    setWindowIcon(QIcon::fromTheme(QStringLiteral("buslink-studio")));

    // Widgets are made in the order of the layout, which the tab order follows.
    QWidget *bar = buildConnectBar();
    // The order of the pages matters: startScan shows page 0, and the EEPROM methods show page 2,
    // by number.
    tabs = new QTabWidget;
    tabs->setAccessibleName(tr("Panels"));
    tabs->addTab(buildScanPanel(), tr("&Scan"));
    tabs->addTab(buildRegisterPanel(), tr("&Registers"));
    tabs->addTab(buildEepromPanel(), tr("&EEPROM"));

    auto *splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(tabs);
    splitter->addWidget(buildLogPanel());
    // Height gained by enlarging the window is shared 3 to 1 between the panels and the log.
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);

    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->addWidget(bar);
    layout->addWidget(splitter, 1);
    setCentralWidget(central);

    buildStatusBar();
    buildMenus();
    fillPorts(port);
    // Gives the hex view its first size. The panel picks its default chip before it connects the
    // box's signal, so nothing has called this yet. It needs the EEPROM panel's widgets, which
    // exist by now.
    chipChanged();

    // From here on, jobs queued to the worker run in its thread, and its signals come back to the
    // window as queued events. Deleting it on finished lets its destructor run in that thread too.
    worker->moveToThread(&thread);
    connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    connectWorker();
    thread.start();
    // Sets the first enabled states. It touches widgets of the panels and actions of the menus, so
    // it comes after all of them are built.
    updateActions();
    resize(900, 760);
}

MainWindow::~MainWindow() {
    // A job still under way stops at its next step; the link closes with the worker.
    BusWorker::cancel();
    // quit() takes effect once the running job has returned to the thread's event loop. wait()
    // holds the destructor until then, because destroying a QThread that still runs aborts the
    // program.
    thread.quit();
    thread.wait();
}

QWidget *MainWindow::buildConnectBar() {
    auto *box = new QGroupBox(tr("Link"));
    portBox = new QComboBox;
    portBox->setEditable(true);
    portBox->setMinimumContentsLength(24);
    portBox->setAccessibleName(tr("Port"));
    portBox->setToolTip(tr("A listed port, or any name: COM1..COM9, 1..9, a path, or a name under /dev"));
    bitRateBox = new QComboBox;
    // The second argument is the item's data, which toggleLink reads back with currentData(); the
    // text can be translated or reworded without changing what the worker gets.
    bitRateBox->addItem(tr("1 (slow)"), 1);
    bitRateBox->addItem(tr("2 (fast)"), 2);
    bitRateBox->setCurrentIndex(1);
    bitRateBox->setAccessibleName(tr("Bit rate"));
    busTimeoutBox = new QSpinBox;
    busTimeoutBox->setRange(0, 65535);
    busTimeoutBox->setValue(1000);
    busTimeoutBox->setSuffix(tr(" ms"));
    busTimeoutBox->setAccessibleName(tr("Bus timeout"));
    receiveBox = new QComboBox;
    receiveBox->addItem(tr("as bytes arrive"), false);
    receiveBox->addItem(tr("tick-paced"), true);
    receiveBox->setAccessibleName(tr("Receive mode"));
    connectButton = new QPushButton(tr("&Connect"));
    connectButton->setAccessibleName(tr("Connect"));
    connect(connectButton, &QPushButton::clicked, this, &MainWindow::toggleLink);

    auto *layout = new QHBoxLayout(box);
    // Adds a label and its widget in call order. The buddy makes the label's Alt key move the
    // focus to the widget, which has no key of its own.
    const auto labelled = [&](const QString &text, QWidget *w) {
        auto *label = new QLabel(text);
        label->setBuddy(w);
        layout->addWidget(label);
        layout->addWidget(w);
    };
    labelled(tr("&Port:"), portBox);
    labelled(tr("&Bit rate:"), bitRateBox);
    labelled(tr("Bus &timeout:"), busTimeoutBox);
    labelled(tr("Recei&ve:"), receiveBox);
    layout->addStretch();
    layout->addWidget(connectButton);
    return box;
}

// Fills the list in two calls, the first for the number of ports and the second for the ports
// themselves.
void MainWindow::fillPorts(const QString &given) {
    uint32_t count = 0;
    BusListPorts(nullptr, 0, &count);
    std::vector<BusPortInfo> ports(count);
    if (count)
        BusListPorts(ports.data(), count, &count);
    // A port can come or go between the two calls, so both limits count: with room for 2 and a
    // count that has become 3, the loop stops at 2.
    for (uint32_t i = 0; i < count && i < ports.size(); ++i)
        portBox->addItem(QString::fromLocal8Bit(ports[i].Device));
    // A port given by the caller wins even when it is not in the list. Otherwise the first listed
    // port stays selected, and COM1 is just a starting text for an empty list.
    if (!given.isEmpty())
        portBox->setEditText(given);
    else if (portBox->count() == 0)
        portBox->setEditText(QStringLiteral("COM1"));
}

QWidget *MainWindow::buildScanPanel() {
    auto *panel = new QWidget;
    scanButton = new QPushButton(tr("Sc&an bus"));
    scanButton->setAccessibleName(tr("Scan bus"));
    connect(scanButton, &QPushButton::clicked, this, &MainWindow::startScan);
    scanView = tableView(scan, tr("Scan grid"));
    // Replaces the content sizing from tableView, so the grid fills the width of the panel.
    scanView->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    scanView->setSelectionMode(QAbstractItemView::SingleSelection);
    scanView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(scanView, &QTableView::clicked, this,
            [this](const QModelIndex &index) { selectAddress(ScanModel::addressAt(index)); });
    auto *layout = new QVBoxLayout(panel);
    auto *row = new QHBoxLayout;
    row->addWidget(scanButton);
    row->addWidget(new QLabel(tr("Probes 0x08..0x77 as i2cdetect does: a one-byte read at 0x30..0x37 and "
                                 "0x50..0x5f, an address-only write elsewhere. Click an address to select it.")),
                   1);
    layout->addLayout(row);
    layout->addWidget(scanView, 1);
    return panel;
}

QWidget *MainWindow::buildRegisterPanel() {
    auto *panel = new QWidget;
    registerAddress = addressBox(DEFAULT_EEPROM, tr("Register device address"));
    // The values in the table belong to the device at the former address, so they go as soon as
    // the address changes.
    connect(registerAddress, &QSpinBox::valueChanged, this, [this] { registers->clear(); });
    registerReadButton = new QPushButton(tr("Rea&d registers"));
    registerReadButton->setAccessibleName(tr("Read registers"));
    connect(registerReadButton, &QPushButton::clicked, this, &MainWindow::readRegisterTable);
    registerViewBox = new QComboBox;
    registerViewBox->addItem(tr("Bytes"));
    registerViewBox->addItem(tr("Words, little-endian"));
    registerViewBox->addItem(tr("Words, big-endian"));
    registerViewBox->setAccessibleName(tr("Register view"));
    // The index is cast straight to RegisterModel::View, so the items above must stay in the order
    // of that enum.
    connect(registerViewBox, &QComboBox::currentIndexChanged, this,
            [this](int i) { registers->setView(static_cast<RegisterModel::View>(i)); });
    refreshBox = new QCheckBox(tr("Re&fresh every"));
    refreshBox->setAccessibleName(tr("Refresh registers"));
    refreshInterval = new QSpinBox;
    refreshInterval->setRange(100, 60000);
    refreshInterval->setValue(1000);
    refreshInterval->setSingleStep(100);
    refreshInterval->setSuffix(tr(" ms"));
    refreshInterval->setAccessibleName(tr("Refresh interval"));
    refreshTimer = new QTimer(this);
    // A tick that finds a job running is dropped, not queued, so slow reads do not pile up. At an
    // interval of 100 ms, a read that takes 250 ms lets the ticks at 100 and 200 ms pass and the
    // one at 300 ms starts the next read.
    connect(refreshTimer, &QTimer::timeout, this, [this] {
        if (!jobRunning && linkOpen)
            readRegisterTable();
    });
    // Serves both the check box and the interval box, whose differing arguments it leaves out.
    // start() on a running timer begins again with the new interval; changing the interval while
    // the box is unchecked leaves the timer stopped.
    const auto setRefresh = [this] {
        if (refreshBox->isChecked())
            refreshTimer->start(refreshInterval->value());
        else
            refreshTimer->stop();
    };
    connect(refreshBox, &QCheckBox::toggled, this, setRefresh);
    connect(refreshInterval, &QSpinBox::valueChanged, this, setRefresh);
    registerView = tableView(registers, tr("Registers"));
    // An edited cell arrives here as a request, and askWriteRegister puts the question to the user
    // before it queues the write.
    connect(registers, &RegisterModel::writeRequested, this, &MainWindow::askWriteRegister);

    auto *row = new QHBoxLayout;
    auto *label = new QLabel(tr("Add&ress:"));
    label->setBuddy(registerAddress);
    row->addWidget(label);
    row->addWidget(registerAddress);
    row->addWidget(registerReadButton);
    row->addWidget(registerViewBox);
    row->addWidget(refreshBox);
    row->addWidget(refreshInterval);
    row->addStretch();
    auto *layout = new QVBoxLayout(panel);
    layout->addLayout(row);
    layout->addWidget(registerView, 1);
    layout->addWidget(new QLabel(tr("Registers that changed at the last read are highlighted. Edit a byte to "
                                    "write it; it is read back.")));
    return panel;
}

QWidget *MainWindow::buildEepromPanel() {
    auto *panel = new QWidget;
    chipBox = new QComboBox;
    // The items follow the order of eeprom::TYPES, which makes the box's index an index into that
    // table. chipType() and its callers depend on this, so the list must not be sorted or
    // filtered.
    for (const eeprom::Type &t : eeprom::TYPES)
        chipBox->addItem(QString::fromLatin1(t.name));
    // Set before the signal is connected: chipChanged would use differenceLabel, which is made
    // further down.
    chipBox->setCurrentText(QStringLiteral("24c02"));
    chipBox->setAccessibleName(tr("Chip type"));
    connect(chipBox, &QComboBox::currentIndexChanged, this, &MainWindow::chipChanged);
    eepromAddress = addressBox(DEFAULT_EEPROM, tr("EEPROM address"));
    eepromReadButton = new QPushButton(tr("Read"));
    openButton = new QPushButton(tr("Open file..."));
    eepromWriteButton = new QPushButton(tr("Write"));
    eepromVerifyButton = new QPushButton(tr("Verify"));
    saveButton = new QPushButton(tr("Save as..."));
    // The accessible name is the button's text without the dots: "Save as..." becomes "Save as".
    // text() returns a copy, so the visible text keeps them.
    for (QPushButton *b : {eepromReadButton, eepromWriteButton, eepromVerifyButton, openButton, saveButton})
        b->setAccessibleName(b->text().remove(QLatin1String("...")));
    connect(eepromReadButton, &QPushButton::clicked, this, &MainWindow::readChip);
    connect(eepromWriteButton, &QPushButton::clicked, this, &MainWindow::writeChip);
    connect(eepromVerifyButton, &QPushButton::clicked, this, &MainWindow::verifyChip);
    connect(openButton, &QPushButton::clicked, this, &MainWindow::openFile);
    connect(saveButton, &QPushButton::clicked, this, &MainWindow::saveFile);
    hexView = tableView(hex, tr("EEPROM contents"));
    differenceLabel = new QLabel;
    differenceLabel->setAccessibleName(tr("Differences"));
    // Keeps the label in step with edits between jobs; after a job or an opened file the label is
    // also refreshed directly.
    connect(hex, &HexModel::differencesChanged, this, &MainWindow::updateDifferences);

    auto *row = new QHBoxLayout;
    auto *chipLabel = new QLabel(tr("C&hip:"));
    chipLabel->setBuddy(chipBox);
    auto *addressLabel = new QLabel(tr("Addre&ss:"));
    addressLabel->setBuddy(eepromAddress);
    row->addWidget(chipLabel);
    row->addWidget(chipBox);
    row->addWidget(addressLabel);
    row->addWidget(eepromAddress);
    for (QPushButton *b : {eepromReadButton, openButton, eepromWriteButton, eepromVerifyButton, saveButton})
        row->addWidget(b);
    row->addStretch();
    auto *layout = new QVBoxLayout(panel);
    layout->addLayout(row);
    layout->addWidget(hexView, 1);
    layout->addWidget(differenceLabel);
    return panel;
}

QWidget *MainWindow::buildLogPanel() {
    auto *box = new QGroupBox(tr("Transaction log"));
    logFilterBox = new QCheckBox(tr("Only address"));
    logFilterBox->setAccessibleName(tr("Filter log by address"));
    logFilterAddress = addressBox(DEFAULT_EEPROM, tr("Log filter address"));
    // Passes -1 while the box is unchecked, so a change of address then leaves all lines shown.
    // With the box checked, a click in the scan grid also moves the filter, since selectAddress
    // sets this address too.
    const auto setFilter = [this] { log->setFilter(logFilterBox->isChecked() ? logFilterAddress->value() : -1); };
    connect(logFilterBox, &QCheckBox::toggled, this, setFilter);
    connect(logFilterAddress, &QSpinBox::valueChanged, this, setFilter);
    auto *copyButton = new QPushButton(tr("Copy"));
    copyButton->setAccessibleName(tr("Copy log"));
    connect(copyButton, &QPushButton::clicked, this, &MainWindow::copyLog);
    auto *exportButton = new QPushButton(tr("Export CSV..."));
    exportButton->setAccessibleName(tr("Export log as CSV"));
    connect(exportButton, &QPushButton::clicked, this, &MainWindow::exportLog);
    auto *clearButton = new QPushButton(tr("Clear"));
    clearButton->setAccessibleName(tr("Clear log"));
    connect(clearButton, &QPushButton::clicked, log, &LogModel::clear);

    logView = tableView(log, tr("Transaction log"));
    // Whole rows are selected because copyLog asks for selectedRows(), which reports just the rows
    // with every column selected.
    logView->setSelectionBehavior(QAbstractItemView::SelectRows);
    logView->verticalHeader()->hide();
    // One line per transfer: long byte lists are cut, not wrapped.
    logView->setWordWrap(false);
    // Rows of a fixed height need no measuring as lines come in, which matters in a log that may
    // hold tens of thousands of them.
    logView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    logView->horizontalHeader()->setSectionResizeMode(LogModel::Bytes, QHeaderView::Stretch);
    // Follows the newest line, whatever part of the log was in view before.
    connect(log, &QAbstractItemModel::rowsInserted, logView, &QTableView::scrollToBottom);

    auto *row = new QHBoxLayout;
    row->addWidget(logFilterBox);
    row->addWidget(logFilterAddress);
    row->addStretch();
    row->addWidget(copyButton);
    row->addWidget(exportButton);
    row->addWidget(clearButton);
    auto *layout = new QVBoxLayout(box);
    layout->addLayout(row);
    layout->addWidget(logView, 1);
    return box;
}

void MainWindow::buildStatusBar() {
    linkLabel = new QLabel;
    linkLabel->setAccessibleName(tr("Link state"));
    firmwareLabel = new QLabel;
    firmwareLabel->setAccessibleName(tr("Firmware"));
    accessLabel = new QLabel;
    accessLabel->setAccessibleName(tr("Access"));
    lineLabel = new QLabel;
    lineLabel->setAccessibleName(tr("Line statistics"));
    messageLabel = new QLabel;
    messageLabel->setAccessibleName(tr("Last result"));
    messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    progressBar = new QProgressBar;
    progressBar->setAccessibleName(tr("Progress"));
    progressBar->setMaximumWidth(180);
    // Progress bar and Cancel button show just while a job runs: run() shows them and jobFinished
    // hides them.
    progressBar->hide();
    cancelButton = new QPushButton(tr("Cancel"));
    cancelButton->setAccessibleName(tr("Cancel"));
    cancelButton->hide();
    // Called directly in this thread and not queued to the worker: the worker's event loop is busy
    // with the job, so a queued call would wait until there was nothing left to cancel.
    connect(cancelButton, &QPushButton::clicked, this, [] { BusWorker::cancel(); });
    statusBar()->addWidget(linkLabel);
    statusBar()->addWidget(firmwareLabel);
    statusBar()->addWidget(accessLabel);
    statusBar()->addWidget(lineLabel);
    statusBar()->addWidget(messageLabel, 1);
    // Permanent widgets sit at the right end, where temporary status messages do not cover them.
    statusBar()->addPermanentWidget(progressBar);
    statusBar()->addPermanentWidget(cancelButton);
    linkLabel->setText(tr("Closed"));
}

void MainWindow::buildMenus() {
    // Adds an entry with its shortcut. The slot's type is left open, so it takes a member function
    // of the window as well as a lambda; the window is the receiver in both cases.
    const auto action = [this](QMenu *menu, const QString &text, const QKeySequence &keys, auto slot) {
        QAction *a = menu->addAction(text);
        a->setShortcut(keys);
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    QMenu *file = menuBar()->addMenu(tr("&File"));
    openAction = action(file, tr("&Open image..."), QKeySequence(Qt::CTRL | Qt::Key_O), &MainWindow::openFile);
    saveAction = action(file, tr("&Save image as..."), QKeySequence(Qt::CTRL | Qt::Key_S), &MainWindow::saveFile);
    file->addSeparator();
    // Goes through closeEvent like the window's own close button, so a running job raises the
    // question there as well.
    action(file, tr("&Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), &QWidget::close);
    QMenu *bus = menuBar()->addMenu(tr("&Bus"));
    // Connect and Disconnect lead to the same toggle. updateActions enables at most one of them,
    // according to the state of the link, so each does what its text says.
    connectAction = action(bus, tr("&Connect"), QKeySequence(Qt::CTRL | Qt::Key_K), &MainWindow::toggleLink);
    disconnectAction =
        action(bus, tr("&Disconnect"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K), &MainWindow::toggleLink);
    scanAction = action(bus, tr("&Scan"), QKeySequence(Qt::Key_F5), &MainWindow::startScan);
    readRegistersAction = action(bus, tr("Read &registers"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R),
                                 &MainWindow::readRegisterTable);
    // Enabled just while a job runs. A disabled action does not respond to its shortcut, so Escape
    // triggers nothing here at other times.
    cancelAction = action(bus, tr("C&ancel"), QKeySequence(Qt::Key_Escape), [] { BusWorker::cancel(); });
    QMenu *chip = menuBar()->addMenu(tr("&EEPROM"));
    readAction = action(chip, tr("&Read"), QKeySequence(Qt::CTRL | Qt::Key_R), &MainWindow::readChip);
    writeAction = action(chip, tr("&Write..."), QKeySequence(Qt::CTRL | Qt::Key_W), &MainWindow::writeChip);
    verifyAction = action(chip, tr("&Verify"), QKeySequence(Qt::CTRL | Qt::Key_E), &MainWindow::verifyChip);
    QMenu *logMenu = menuBar()->addMenu(tr("&Log"));
    copyLogAction =
        action(logMenu, tr("&Copy lines"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), &MainWindow::copyLog);
    exportLogAction =
        action(logMenu, tr("&Export CSV..."), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E), &MainWindow::exportLog);
}

// Routes the worker's results to the window and the models. The signals are emitted in the
// worker's thread but handled in this one, so the handlers may touch widgets and members without a
// lock.
void MainWindow::connectWorker() {
    connect(worker, &BusWorker::finished, this, &MainWindow::jobFinished);
    connect(worker, &BusWorker::opened, this, [this](bool ok, const QString &message, uint firmware, bool viaDaemon) {
        // The handler does not refresh the buttons itself: jobFinished does that from linkOpen.
        // The worker must therefore emit opened, or closed, before finished; in the other order
        // the buttons would show the former state.
        linkOpen = ok;
        linkLabel->setText(ok ? tr("Open on %1").arg(portBox->currentText()) : tr("Closed"));
        // The number holds major * 100 + minor, and the minor part is padded to two digits: 123
        // shows as 1.23 and 105 as 1.05.
        firmwareLabel->setText(
            ok ? tr("firmware %1.%2").arg(firmware / 100).arg(firmware % 100, 2, 10, QLatin1Char('0')) : QString());
        accessLabel->setText(!ok ? QString() : viaDaemon ? tr("through the daemon") : tr("direct"));
        if (!ok)
            linkLabel->setText(tr("Closed"));
        Q_UNUSED(message);
    });
    connect(worker, &BusWorker::closed, this, [this] {
        linkOpen = false;
        linkLabel->setText(tr("Closed"));
        firmwareLabel->clear();
        accessLabel->clear();
    });
    connect(worker, &BusWorker::lineStatsChanged, this, [this](const BusLineStats &s) {
        lineLabel->setText(tr("checksum errors %1, resends %2").arg(s.ChecksumErrors).arg(s.FramesResent));
    });
    // A maximum above 0 ends the busy display that run() started. QProgressBar ignores a value
    // beyond its maximum, so done is capped: 300 of 256 shows as full. Both numbers are cast to
    // int and must fit in one. Qt replaces %p with the percentage.
    connect(worker, &BusWorker::progress, this, [this](qint64 done, qint64 total, const QString &label) {
        progressBar->setFormat(label + QStringLiteral(" %p%"));
        progressBar->setMaximum(static_cast<int>(total));
        progressBar->setValue(static_cast<int>(qMin(done, total)));
    });
    connect(worker, &BusWorker::transferred, log, &LogModel::append);
    connect(worker, &BusWorker::probed, scan, [this](int addr7, bool present) { scan->setProbed(addr7, present); });
    // The address box stays usable during a read. If a read of 0x50 ends after the box has moved
    // to 0x51, its values are dropped, so they do not appear under the wrong address.
    connect(worker, &BusWorker::registersRead, this, [this](int addr7, const QByteArray &values) {
        if (addr7 == registerAddress->value())
            registers->setAll(values);
    });
    connect(worker, &BusWorker::registerReadBack, this,
            [this](int reg, int value) { registers->setRegister(reg, static_cast<uint8_t>(value)); });
    connect(worker, &BusWorker::eepromRead, hex, &HexModel::setChip);
    connect(worker, &BusWorker::eepromChip, hex, &HexModel::setChip);
}

// The one way to start a job, and one runs at a time. The job runs in the worker's thread, so it
// must hold copies of its inputs and leave the widgets alone; done runs in this thread with the
// job's outcome. Each job must end in the worker's finished signal, or the window stays busy. A
// call made while a job runs is ignored, and its done is not called.
void MainWindow::run(std::function<void()> job, std::function<void(bool)> done) {
    if (jobRunning)
        return;
    jobRunning = true;
    onJobEnd = std::move(done);
    progressBar->setValue(0);
    progressBar->setMaximum(0);  // busy until the first report
    progressBar->show();
    cancelButton->show();
    updateActions();
    // Queued, so run() returns at once and the window keeps responding while the worker is busy.
    QMetaObject::invokeMethod(worker, std::move(job), Qt::QueuedConnection);
}

// Ends what run() began. The window is back in its idle state before done is called, because done
// may open a message box, and events go on being handled while that is open.
void MainWindow::jobFinished(bool ok, const QString &message) {
    jobRunning = false;
    progressBar->hide();
    cancelButton->hide();
    // Comes before done, since the callback in toggleLink takes its text from the message label.
    showMessage(message, ok);
    updateActions();
    // The callback is taken out of the member before it is called. A job started from within it,
    // or while its message box is open, can then store its own callback without this one clearing
    // it afterwards.
    if (const auto done = std::exchange(onJobEnd, {}))
        done(ok);
    // The user agreed to close while the job ran. With jobRunning now false, closeEvent accepts
    // without asking.
    if (closeWhenIdle)
        close();
}

// An empty style sheet brings back the normal colour after an error shown in red.
void MainWindow::showMessage(const QString &text, bool ok) {
    messageLabel->setText(text);
    messageLabel->setStyleSheet(ok ? QString() : QStringLiteral("color: #b00020"));
}

// Derives what the user can do from jobRunning and linkOpen, so it has to run after either
// changes. Bus work needs an open link and no job, the link settings need a closed link and no
// job, and files and the chip choice need just no job.
void MainWindow::updateActions() {
    const bool idle = !jobRunning;
    const bool bus = idle && linkOpen;
    connectButton->setText(linkOpen ? tr("Dis&connect") : tr("&Connect"));
    connectButton->setAccessibleName(linkOpen ? tr("Disconnect") : tr("Connect"));
    connectButton->setEnabled(idle);
    connectAction->setEnabled(idle && !linkOpen);
    disconnectAction->setEnabled(idle && linkOpen);
    // Locked while the link opens and as long as it is open, so the port box still names the port
    // in use when the opened handler shows it. The casts give the list a single element type.
    for (QWidget *w : {static_cast<QWidget *>(portBox), static_cast<QWidget *>(bitRateBox),
                       static_cast<QWidget *>(busTimeoutBox), static_cast<QWidget *>(receiveBox)})
        w->setEnabled(idle && !linkOpen);
    for (QAction *a : {scanAction, readAction, writeAction, verifyAction, readRegistersAction})
        a->setEnabled(bus);
    for (QPushButton *b : {scanButton, registerReadButton, eepromReadButton, eepromWriteButton, eepromVerifyButton})
        b->setEnabled(bus);
    // The chip type stays fixed during a job because it sets the size of the hex view, into which
    // the running job delivers its bytes.
    for (QWidget *w : {static_cast<QWidget *>(openButton), static_cast<QWidget *>(saveButton),
                       static_cast<QWidget *>(chipBox), static_cast<QWidget *>(eepromAddress)})
        w->setEnabled(idle);
    openAction->setEnabled(idle);
    saveAction->setEnabled(idle);
    cancelAction->setEnabled(jobRunning);
    // Editing a register means writing it, so cells open for editing just when a write could
    // start.
    registerView->setEditTriggers(bus ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed
                                      : QAbstractItemView::NoEditTriggers);
}

// Opens or closes the link, depending on linkOpen. That member changes when the worker reports
// back, not here.
void MainWindow::toggleLink() {
    if (jobRunning)
        return;
    if (linkOpen) {
        // Unchecking the box stops the timer, so a later connection does not start with automatic
        // reads.
        refreshBox->setChecked(false);
        run([w = worker] { w->close(); });
        return;
    }
    // The settings are read from the widgets here and passed by value, since the job runs in the
    // worker's thread.
    LinkChoice choice;
    choice.port = portBox->currentText();
    choice.bitRate = bitRateBox->currentData().toInt();
    choice.busTimeoutMs = busTimeoutBox->value();
    choice.tickPaced = receiveBox->currentData().toBool();
    linkLabel->setText(tr("Opening %1...").arg(choice.port));
    run([w = worker, choice] { w->open(choice); },
        [this](bool ok) {
            if (!ok)
                QMessageBox::warning(this, tr("Cannot connect"), messageLabel->text());
        });
}

void MainWindow::startScan() {
    if (jobRunning || !linkOpen)
        return;
    // Done after the check above, so a refused scan leaves the last result in the grid, and before
    // the job is queued, so the first probe result finds the grid ready.
    scan->begin(SCAN_FIRST, SCAN_LAST);
    tabs->setCurrentIndex(0);
    run([w = worker] { w->scan(SCAN_FIRST, SCAN_LAST); });
}

// Makes one address current in the register, EEPROM and log panels. Cells outside the scanned
// range are ignored. A job already running is not affected, as it holds its own copy of the
// address; the register table is cleared if its address changes.
void MainWindow::selectAddress(int addr7) {
    if (scan->cell(static_cast<uint8_t>(addr7)) == ScanModel::Cell::Outside)
        return;
    scan->select(addr7);
    registerAddress->setValue(addr7);
    eepromAddress->setValue(addr7);
    logFilterAddress->setValue(addr7);
    showMessage(tr("Selected 0x%1").arg(addr7, 2, 16, QLatin1Char('0')), true);
}

// Started by the button, the menu and the refresh timer alike.
void MainWindow::readRegisterTable() {
    if (jobRunning || !linkOpen)
        return;
    const int addr7 = registerAddress->value();
    run([w = worker, addr7] { w->readRegisters(addr7); },
        [this](bool ok) {
            // One failed read ends the automatic refresh; otherwise a device that does not answer
            // would bring up the same error at each interval.
            if (!ok)
                refreshBox->setChecked(false);
        });
}

void MainWindow::askWriteRegister(int reg, int value) {
    if (jobRunning || !linkOpen)
        return;
    // Read once, so the question and the write use the same address.
    const int addr7 = registerAddress->value();
    // No is the default button, so pressing Enter by habit writes nothing.
    const auto answer = QMessageBox::question(this, tr("Write register"),
                                              tr("Write 0x%1 to register 0x%2 of the device at 0x%3?")
                                                  .arg(value, 2, 16, QLatin1Char('0'))
                                                  .arg(reg, 2, 16, QLatin1Char('0'))
                                                  .arg(addr7, 2, 16, QLatin1Char('0')),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    run([w = worker, addr7, reg, value] { w->writeRegister(addr7, reg, value); });
}

// Also the index into eeprom::TYPES, as the box is filled in that order.
int MainWindow::chipType() const { return chipBox->currentIndex(); }

void MainWindow::chipChanged() {
    // Another size starts the view afresh: opened or edited bytes are not dropped unasked.
    if (shownChip >= 0 && hex->edited() &&
        QMessageBox::question(this, tr("Change the chip type"),
                              tr("The bytes opened or edited in the view are dropped. Change the chip type?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        // Puts the former type back after a No. Without the blocker, the change of index would
        // call this method again and ask the same question.
        const QSignalBlocker quiet(chipBox);
        chipBox->setCurrentIndex(shownChip);
        return;
    }
    // Remembers the type the view is laid out for, which is what a later No returns to. It is
    // negative until the first call, so nothing is asked at the start.
    shownChip = chipType();
    const eeprom::Type &type = eeprom::TYPES[static_cast<size_t>(shownChip)];
    hex->reset(static_cast<int>(type.size));
    updateDifferences(0);
}

// The count matters once the chip has been read. Before that there is nothing to compare with, and
// the text depends on whether the view holds opened or edited bytes.
void MainWindow::updateDifferences(int count) {
    if (!hex->chipKnown())
        differenceLabel->setText(hex->edited() ? tr("Not compared: read the chip to see the differences")
                                               : tr("The chip has not been read"));
    else if (count == 0)
        differenceLabel->setText(tr("Identical to the chip"));
    else
        differenceLabel->setText(tr("%1 differ from the chip (highlighted)").arg(byteCount(count)));
}

// Runs a job with the chip type and address as they stand at the call; both are copied before the
// job is queued. The label is refreshed on failure too, since a job that stopped early may already
// have delivered bytes of the chip.
void MainWindow::runOnChip(std::function<void(BusWorker *, int type, int addr7)> job) {
    tabs->setCurrentIndex(2);
    run([w = worker, job = std::move(job), type = chipType(), addr7 = eepromAddress->value()] { job(w, type, addr7); },
        [this](bool) { updateDifferences(hex->differenceCount()); });
}

void MainWindow::readChip() {
    if (jobRunning || !linkOpen)
        return;
    runOnChip([](BusWorker *w, int type, int addr7) { w->readEeprom(type, addr7); });
}

// Names the range, chip and address and asks before it overwrites anything. The whole memory is
// written, not just the bytes that differ.
void MainWindow::writeChip() {
    if (jobRunning || !linkOpen)
        return;
    tabs->setCurrentIndex(2);
    const eeprom::Type &type = eeprom::TYPES[static_cast<size_t>(chipType())];
    const int addr7 = eepromAddress->value();
    // The last address is one less than the size: 256 bytes give 0x0000..0x00ff.
    const QString what = tr("memory 0x0000..0x%1 of the %2 at 0x%3 (%4)")
                             .arg(type.size - 1, 4, 16, QLatin1Char('0'))
                             .arg(QString::fromLatin1(type.name))
                             .arg(addr7, 2, 16, QLatin1Char('0'))
                             .arg(byteCount(static_cast<int>(type.size)));
    QString detail =
        hex->chipKnown()
            ? tr("%1 of them differ from what the chip held at the last read.").arg(byteCount(hex->differenceCount()))
            : tr("The chip has not been read: what it holds now is lost.");
    const auto answer = QMessageBox::question(
        this, tr("Write EEPROM"),
        tr("Overwrite %1 with the bytes shown?\n%2\nThe chip is read back and verified.").arg(what, detail),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // The image is copied into the job when the user agrees. Edits made in the view while the
    // write runs do not reach it.
    runOnChip([image = hex->bytes()](BusWorker *w, int type, int addr7) { w->writeEeprom(type, addr7, image); });
}

void MainWindow::verifyChip() {
    if (jobRunning || !linkOpen)
        return;
    // Compares the chip with a copy of the bytes shown at this moment, and needs no question
    // because nothing is overwritten.
    runOnChip([image = hex->bytes()](BusWorker *w, int type, int addr7) { w->verifyEeprom(type, addr7, image); });
}

// Loads a file into the view without touching the chip. All checks come before the view is
// changed, so a file that is refused leaves the shown bytes as they were. Returns false after
// telling the user why.
bool MainWindow::openImage(const QString &path) {
    const std::string name = path.toStdString();
    const tools::Parsed<tools::ImageFormat> format = tools::imageFormat(std::nullopt, name);
    const eeprom::Type &type = eeprom::TYPES[static_cast<size_t>(chipType())];
    // The format follows from the file name. Whatever is not recognised as Intel HEX is read as
    // raw bytes.
    const bool hexFile = format && *format == tools::ImageFormat::IntelHex;
    tools::Failure failure;
    // A raw file may be read to one byte beyond the chip's size, 257 for a chip of 256, so that
    // one too large can be told from one that just fits. HEX text is longer than the bytes it
    // describes and has its own limit.
    const std::optional<tools::InputFile> input = tools::readInputFile(
        name, hexFile ? MAX_HEX_BYTES : type.size + 1, false, [] { return false; }, failure);
    QString error;
    tools::SparseImage image;
    if (!input) {
        error = studio::plainMessage(failure.message);
    } else if (hexFile) {
        const tools::Parsed<tools::SparseImage> parsed =
            tools::parseIntelHex(std::string(input->bytes.begin(), input->bytes.end()), name);
        // The check of the last run covers the whole image as long as the runs are in ascending
        // order. end() is one past the last byte: for a chip of 256 bytes, an end of 256 passes,
        // while 257 is refused and reported as address 0x0100. A file without data passes and
        // changes nothing.
        if (!parsed)
            error = studio::plainMessage(parsed.error);
        else if (!parsed->empty() && parsed->back().end() > type.size)
            error = tr("'%1' holds bytes up to memory address 0x%2, beyond the %3 of a %4")
                        .arg(path)
                        .arg(static_cast<qulonglong>(parsed->back().end() - 1), 4, 16, QLatin1Char('0'))
                        .arg(byteCount(static_cast<int>(type.size)), QString::fromLatin1(type.name));
        else
            image = *parsed;
    } else if (input->size > type.size) {
        error = tr("'%1' is larger than the %2 of a %3")
                    .arg(path, byteCount(static_cast<int>(type.size)), QString::fromLatin1(type.name));
    } else {
        // A raw file is one run from address 0. It may be shorter than the chip.
        image = {{0, input->bytes}};
    }
    if (!error.isEmpty()) {
        showMessage(error, false);
        QMessageBox::warning(this, tr("Cannot open the file"), error);
        return false;
    }
    // The bytes the file leaves out keep what is shown (the chip, once read).
    for (const tools::ImageRun &run : image)
        hex->setImage(
            QByteArray(reinterpret_cast<const char *>(run.bytes.data()), static_cast<qsizetype>(run.bytes.size())),
            static_cast<int>(run.offset));
    updateDifferences(hex->differenceCount());
    tabs->setCurrentIndex(2);
    showMessage(tr("Opened '%1' (%2)").arg(path, byteCount(static_cast<int>(tools::imageBytes(image)))), true);
    return true;
}

// Writes all the bytes in the view, whether they were read, opened or edited. The extension in
// path decides between raw bytes and Intel HEX. Returns false after telling the user what failed.
bool MainWindow::saveImage(const QString &path) {
    const std::string name = path.toStdString();
    const tools::Parsed<tools::ImageFormat> format = tools::imageFormat(std::nullopt, name);
    const QByteArray &bytes = hex->bytes();
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    // The HEX text replaces the raw bytes in data, so both formats go through the same output
    // steps below.
    if (format && *format == tools::ImageFormat::IntelHex) {
        const std::string text = tools::intelHexText({{0, data}});
        data.assign(text.begin(), text.end());
    }
    tools::OutputFile output([] { return false; });
    tools::Failure failure = output.open(name);
    // An empty message means success, so commit() is skipped when open() has failed and the first
    // failure is the one reported.
    if (failure.message.empty())
        failure = output.commit(data);
    if (!failure.message.empty()) {
        const QString error = studio::plainMessage(failure.message);
        showMessage(error, false);
        QMessageBox::warning(this, tr("Cannot save the file"), error);
        return false;
    }
    // Counts the bytes of memory, not the length of the file, which is greater for Intel HEX.
    showMessage(tr("Saved %1 to '%2'").arg(byteCount(static_cast<int>(bytes.size())), path), true);
    return true;
}

// Needs no link, but waits for a running job, which may be delivering bytes to the same view.
void MainWindow::openFile() {
    if (jobRunning)
        return;
    const QString path = QFileDialog::getOpenFileName(this, tr("Open EEPROM image"), {},
                                                      tr("EEPROM images (*.bin *.hex *.ihex *.ihx);;All files (*)"));
    if (!path.isEmpty())
        openImage(path);
}

void MainWindow::saveFile() {
    if (jobRunning)
        return;
    const QString raw = tr("Raw binary (*.bin)");
    // Goes in as the preselected filter and comes back as the chosen one. The name "dump" with the
    // HEX filter becomes "dump.hex", while "dump.hex" keeps its extension, and so its format,
    // under either filter.
    QString filter = raw;
    QString path =
        QFileDialog::getSaveFileName(this, tr("Save EEPROM image"), {}, raw + ";;" + tr("Intel HEX (*.hex)"), &filter);
    if (path.isEmpty())
        return;
    // The format follows the extension; a name without one gets the chosen filter's.
    if (QFileInfo(path).suffix().isEmpty())
        path += filter == raw ? QStringLiteral(".bin") : QStringLiteral(".hex");
    saveImage(path);
}

// With no row selected the list stays empty, which text() takes as all the lines shown.
void MainWindow::copyLog() {
    QList<int> rows;
    for (const QModelIndex &index : logView->selectionModel()->selectedRows())
        rows << index.row();
    // The selection lists rows in the order they were picked; sorting brings them back to the
    // order of the log.
    std::sort(rows.begin(), rows.end());
    QApplication::clipboard()->setText(log->text(rows));
}

// Writes the lines the filter lets through, whatever is selected. It works during a job as well,
// as it uses neither the bus nor the hex view.
void MainWindow::exportLog() {
    const QString path = QFileDialog::getSaveFileName(this, tr("Export transaction log"), {}, tr("CSV (*.csv)"));
    if (path.isEmpty())
        return;
    // Taken after the dialog has closed, so lines logged while it was open are included.
    const QByteArray text = log->csv().toUtf8();
    tools::OutputFile output([] { return false; });
    tools::Failure failure = output.open(path.toStdString());
    if (failure.message.empty())
        failure = output.commit({text.begin(), text.end()});
    showMessage(failure.message.empty() ? tr("Exported the log to '%1'").arg(path)
                                        : studio::plainMessage(failure.message),
                failure.message.empty());
}

// An idle window closes at once. During a job the user is asked, and after a Yes the window stays
// open until the job has stopped, when jobFinished closes it.
void MainWindow::closeEvent(QCloseEvent *event) {
    if (!jobRunning) {
        event->accept();
        return;
    }
    // Refused first, so the ways out below keep the window open unless they accept the event
    // again.
    event->ignore();
    // The user has already agreed and the job is stopping, so another attempt to close does not
    // repeat the question.
    if (closeWhenIdle)
        return;
    const auto answer = QMessageBox::question(
        this, tr("A bus operation is under way"),
        tr("Stop it after the transfer in flight and close the window? A write stops after the page in flight, "
           "unverified."),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    if (!jobRunning) {  // it ended while the question was open
        event->accept();
        return;
    }
    // jobFinished finds this flag once the cancelled job has reported its end, and calls close()
    // again.
    closeWhenIdle = true;
    BusWorker::cancel();
}
