// The main dialog: its template, its commands, and the write and verify procedures.
#include "memverifyDlg.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>

uint8_t DataBuffer[MEMORY_MAX];
uint8_t RxBuffer[MEMORY_MAX];
uint8_t TxBuffer[2 + MEMORY_MAX];
QString StatusText;
QString VerifyStatusText;

namespace {

// What the dialog writes and verifies: the first 256 bytes of a 24C02 at 0xAE.
constexpr uint8_t DEVICE_SLAVE_ADDR = 0xAE;
constexpr uint8_t DEVICE_ADDR_SIZE = 1;
constexpr uint32_t DEVICE_MEM_ADDR = 0;
constexpr uint32_t DEVICE_COUNT = 256;
constexpr uint32_t DEVICE_PAGE_SIZE = 8;

// A refused address (a memory still busy with its write cycle) or a lost
// arbitration is worth another try; everything else is final.
constexpr int MAX_ATTEMPTS = 10;
constexpr std::chrono::milliseconds RETRY_PAUSE{100};

enum class ControlKind { DefPushButton, PushButton, Edit, Static, GroupBox };

struct DialogItem {
    int Id;
    ControlKind Kind;
    const char *Text;
    int X, Y, Cx, Cy;  // dialog units
};

// Dialog template 102, in template order.
constexpr int DIALOG_CX = 320, DIALOG_CY = 170;
const DialogItem Template102[] = {
    {IDOK, ControlKind::DefPushButton, "OK", 260, 7, 50, 14},
    {IDCANCEL, ControlKind::PushButton, "Cancel", 260, 23, 50, 14},
    {IDC_OPEN_LINK, ControlKind::PushButton, "Open Vantik Link", 20, 20, 85, 15},
    {IDC_WRITE_MEMORY, ControlKind::PushButton, "Write Memory", 20, 66, 85, 15},
    {IDC_VERIFY_MEMORY, ControlKind::PushButton, "Verify Memory", 20, 89, 85, 15},
    {IDC_CLOSE_LINK, ControlKind::PushButton, "Close Vantik Link", 20, 112, 85, 15},
    {IDC_VERIFY_STATUS, ControlKind::Edit, "", 165, 89, 35, 15},
    {IDC_STATIC, ControlKind::Static, "Verify Status:", 115, 92, 45, 8},
    {IDC_STATUS, ControlKind::Edit, "", 45, 140, 255, 15},
    {IDC_STATIC, ControlKind::Static, "Status:", 20, 143, 25, 10},
    {IDC_FILL_00, ControlKind::PushButton, "Fill Memory Buffer (0x00)", 20, 43, 85, 15},
    {IDC_FILL_55, ControlKind::PushButton, "Fill Memory Buffer (0x55)", 115, 43, 85, 15},
    {IDC_STATIC, ControlKind::Static, "I2C Bus Memory Device Write/Verify Application", 10, 5, 165, 10},
    {IDC_STATIC, ControlKind::GroupBox, "Default Parameters", 210, 55, 105, 50},
    {IDC_STATIC, ControlKind::Static, "Using Vantik on COM1", 220, 70, 80, 10},
    {IDC_STATIC, ControlKind::Static, "See Source Code for detalls.", 220, 90, 90, 10},
};

// Command table: a click of the button runs its handler.
struct Command {
    int Id;
    void (CMemverifyDlg::*Handler)();
};
const Command CommandTable[] = {
    {IDC_OPEN_LINK, &CMemverifyDlg::OnOpenLink},         {IDC_FILL_00, &CMemverifyDlg::OnFillBuffer00},
    {IDC_FILL_55, &CMemverifyDlg::OnFillBuffer55},       {IDC_WRITE_MEMORY, &CMemverifyDlg::OnWriteMemory},
    {IDC_VERIFY_MEMORY, &CMemverifyDlg::OnVerifyMemory}, {IDC_CLOSE_LINK, &CMemverifyDlg::OnCloseLink},
};

// The link parameters of the program: the adapter on COM1, no log file.
I2CLinkParams AppLinkParams() {
    I2CLinkParams p{};
    p.ComPortNo = 1;
    p.WmMsgNo = 0;
    p.CallBack = nullptr;
    p.LogFilePath = "log.txt";
    p.LogLevel = 0;
    p.LogRewindLines = 1000;
    p.HostSlaveAddr = 0xFE;
    p.BusTimeOut = 1000;
    p.MasterBitRate = 2;
    p.MasterRxBufSize = 0x4000;
    p.MasterTxBufSize = 0x4001;
    p.MasterArbRetry = 0;
    p.SlaveRxGCEnable = 0;
    p.SlaveRxBufSize = 100;
    p.SlaveTxBufSize = 0;
    return p;
}

int MulDiv(int value, int numerator, int denominator) { return (value * numerator + denominator / 2) / denominator; }

// The platform's default sans-serif face at 8 points.
QFont DialogFont() {
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(8);
    return f;
}

// Icon 128: a memory chip with a tick.
QIcon LoadProgramIcon() {
    QIcon icon;
    for (int size : {16, 32}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size / 32.0, size / 32.0);
        p.setPen(QPen(QColor(90, 90, 90), 2));
        for (int y = 8; y <= 24; y += 5) {
            p.drawLine(1, y, 6, y);
            p.drawLine(26, y, 31, y);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 40, 48));
        p.drawRoundedRect(QRectF(5, 3, 22, 26), 2, 2);
        p.setPen(QPen(QColor(80, 220, 90), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(10, 16), QPointF(14.5, 21), QPointF(22, 10)}));
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

// Bytes up to the end of the page that holds address a, at most remaining.
uint32_t PageChunk(uint32_t a, uint32_t remaining, uint32_t pageSize) {
    return std::min(remaining, pageSize - a % pageSize);
}

// Puts the memory address as 1 byte (its low 8 bits) or as 2 bytes (high
// first); returns how many.
uint32_t PutAddress(uint8_t *out, uint8_t addrSize, uint32_t a) {
    if (addrSize == 2) {
        out[0] = static_cast<uint8_t>(a >> 8);
        out[1] = static_cast<uint8_t>(a);
        return 2;
    }
    out[0] = static_cast<uint8_t>(a);
    return 1;
}

struct ArgumentCheck {
    bool Failed;
    QString Text;
};

// The text of the first failed check, or a null text.
template <size_t N>
QString FirstFailure(const ArgumentCheck (&checks)[N]) {
    for (const ArgumentCheck &c : checks) {
        if (c.Failed)
            return c.Text;
    }
    return {};
}

template <typename Send>
uint32_t SendWithRetries(Send send) {
    uint32_t result = 0;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        result = send();
        if (result != I2C_SLAVE_NACK && result != I2C_ARB_LOSS)
            break;
        // Blocks the user-interface thread on purpose: no message is handled
        // during the pause, as no other command should start between tries.
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
    return result;
}

}  // namespace

CMemverifyDlg::CMemverifyDlg(QWidget *parent) : QDialog(parent), m_hIcon(LoadProgramIcon()) {
    m_hWnd = VantikAttach(this);
    CreateControls();
    OnInitDialog();
}

// The average width of the letters A..Z and a..z, rounded as the template's
// own platform rounds it, and the character height. The font's nominal
// average width (xAvgCharWidth) runs narrower than real text in wide faces
// such as DejaVu Sans, and the templates' texts would then be cut off.
QSize CMemverifyDlg::DialogBaseUnits(const QFont &font) {
    const QFontMetrics fm(font);
    const int letters = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return QSize((letters / 26 + 1) / 2, fm.height());
}

QRect CMemverifyDlg::MapDialogRect(const QRect &units, const QFont &font) {
    const QSize base = DialogBaseUnits(font);
    const int baseX = base.width();
    const int baseY = base.height();
    return QRect(MulDiv(units.x(), baseX, 4), MulDiv(units.y(), baseY, 8), MulDiv(units.width(), baseX, 4),
                 MulDiv(units.height(), baseY, 8));
}

// Builds the dialog from template 102: caption, font, size, and every control
// in template order, so that Qt's focus chain follows the template.
void CMemverifyDlg::CreateControls() {
    setWindowTitle(QStringLiteral("memverify"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFont(DialogFont());
    const QRect frame = MapDialogRect(QRect(0, 0, DIALOG_CX, DIALOG_CY), font());
    setFixedSize(frame.size());
    move(frame.topLeft());

    for (const DialogItem &item : Template102) {
        const QString text = QString::fromLatin1(item.Text);
        QWidget *w = nullptr;
        switch (item.Kind) {
        case ControlKind::DefPushButton:
        case ControlKind::PushButton: {
            auto *b = new QPushButton(text, this);
            b->setDefault(item.Kind == ControlKind::DefPushButton);
            w = b;
            break;
        }
        case ControlKind::Edit:
            w = new QLineEdit(this);
            break;
        case ControlKind::Static: {
            auto *l = new QLabel(text, this);
            l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            l->setWordWrap(true);
            w = l;
            break;
        }
        case ControlKind::GroupBox:
            w = new QGroupBox(text, this);
            break;
        }
        w->setProperty("controlId", item.Id);
        w->setGeometry(MapDialogRect(QRect(item.X, item.Y, item.Cx, item.Cy), font()));
        m_Controls.push_back(w);
    }

    m_VerifyStatusEdit = qobject_cast<QLineEdit *>(GetDlgItem(IDC_VERIFY_STATUS));
    m_StatusEdit = qobject_cast<QLineEdit *>(GetDlgItem(IDC_STATUS));
    connect(qobject_cast<QPushButton *>(GetDlgItem(IDOK)), &QPushButton::clicked, this, &CMemverifyDlg::accept);
    connect(qobject_cast<QPushButton *>(GetDlgItem(IDCANCEL)), &QPushButton::clicked, this, &CMemverifyDlg::reject);
    for (const Command &c : CommandTable)
        connect(qobject_cast<QPushButton *>(GetDlgItem(c.Id)), &QPushButton::clicked, this, c.Handler);
}

void CMemverifyDlg::OnInitDialog() {
    setWindowIcon(m_hIcon);
    m_VerifyStatus.clear();
    m_Status = QStringLiteral("Vantik Link Closed");
    UpdateData(false);
    for (uint32_t i = 0; i < MEMORY_MAX; ++i)
        DataBuffer[i] = static_cast<uint8_t>(i % 256);
    m_Controls.front()->setFocus();
}

QWidget *CMemverifyDlg::GetDlgItem(int id) const {
    for (QWidget *w : m_Controls) {
        if (id != IDC_STATIC && w->property("controlId").toInt() == id)
            return w;
    }
    return nullptr;
}

void CMemverifyDlg::UpdateData(bool saveAndValidate) {
    if (saveAndValidate) {
        m_VerifyStatus = m_VerifyStatusEdit->text();
        m_Status = m_StatusEdit->text();
        return;
    }
    m_VerifyStatusEdit->setText(m_VerifyStatus);
    m_StatusEdit->setText(m_Status);
    // A text longer than its field shows from its start.
    m_VerifyStatusEdit->setCursorPosition(0);
    m_StatusEdit->setCursorPosition(0);
    // Shown now, not when the command returns to the event loop.
    m_VerifyStatusEdit->repaint();
    m_StatusEdit->repaint();
}

void CMemverifyDlg::accept() {
    UpdateData(true);
    QDialog::accept();
}

// Minimised, the dialog draws its icon centred; otherwise Qt paints.
void CMemverifyDlg::paintEvent(QPaintEvent *event) {
    if (!isMinimized()) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    const int cx = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
    const int cy = cx;
    m_hIcon.paint(&p, (width() - cx + 1) / 2, (height() - cy + 1) / 2, cx, cy);
}

void CMemverifyDlg::OnOpenLink() {
    m_VerifyStatus.clear();
    m_Status = QStringLiteral("Attempting to Open Vantik Link. Please Wait");
    UpdateData(false);
    const I2CLinkParams params = AppLinkParams();
    const uint32_t r = m_Vantik.Open(m_hWnd, reinterpret_cast<uintptr_t>(QCoreApplication::instance()), params);
    m_Status = QString::fromLatin1(CVantik::EventText(r));
    UpdateData(false);
}

void CMemverifyDlg::FillBuffer(uint8_t value, const char *doneText) {
    m_VerifyStatus.clear();
    m_Status.clear();
    UpdateData(false);
    std::memset(DataBuffer, value, sizeof DataBuffer);
    m_Status = QString::fromLatin1(doneText);
    UpdateData(false);
}

void CMemverifyDlg::OnFillBuffer00() { FillBuffer(0x00, "Memory Buffer Fill Complete (0x00)."); }

void CMemverifyDlg::OnFillBuffer55() { FillBuffer(0x55, "Memory Buffer Fill Complete (0x55)."); }

void CMemverifyDlg::OnWriteMemory() {
    m_VerifyStatus.clear();
    m_Status = QStringLiteral("Memory Write in Progress. Please Wait");
    UpdateData(false);
    WriteMemory(DEVICE_SLAVE_ADDR, DEVICE_ADDR_SIZE, DEVICE_MEM_ADDR, DataBuffer, DEVICE_COUNT, DEVICE_PAGE_SIZE);
    m_VerifyStatus = VerifyStatusText;
    m_Status = StatusText;
    UpdateData(false);
}

void CMemverifyDlg::OnVerifyMemory() {
    m_VerifyStatus.clear();
    m_Status = QStringLiteral("Memory Verify in Progress. Please Wait");
    UpdateData(false);
    VerifyMemory(DEVICE_SLAVE_ADDR, DEVICE_ADDR_SIZE, DEVICE_MEM_ADDR, DataBuffer, DEVICE_COUNT);
    m_VerifyStatus = VerifyStatusText;
    m_Status = StatusText;
    UpdateData(false);
}

void CMemverifyDlg::OnCloseLink() {
    m_Status = QStringLiteral("Attempting to Close Link. Please Wait");
    UpdateData(false);
    const uint32_t r = m_Vantik.Close();
    m_Status = QString::fromLatin1(CVantik::EventText(r));
    UpdateData(false);
}

void CMemverifyDlg::WriteMemory(uint8_t SlaveAddr, uint8_t AddrSize, uint32_t MemAddr, const uint8_t *Data,
                                uint32_t Count, uint32_t PageSize) {
    StatusText.clear();
    VerifyStatusText.clear();
    const ArgumentCheck checks[] = {
        {AddrSize != 1 && AddrSize != 2, QStringLiteral("Destination Address Size OUT-OF-RANGE")},
        {AddrSize == 1 && MemAddr > 0xFF, QStringLiteral("Destination Address OUT-OF-RANGE")},
        {PageSize == 0, QStringLiteral("Invalid Memory Page Size Zero")},
        {PageSize > MEMORY_MAX, QStringLiteral("Invalid Memory Page Size > MEMORY_MAX")},
        {Count == 0, QStringLiteral("Number Of Bytes To Write = Zero")},
    };
    if (const QString failure = FirstFailure(checks); !failure.isNull()) {
        StatusText = failure;
        return;
    }

    uint32_t done = 0;
    uint32_t remaining = Count;
    uint32_t result = 0;
    while (remaining != 0) {
        const uint32_t a = MemAddr + done;
        const uint32_t n = PageChunk(a, remaining, PageSize);
        const uint32_t h = PutAddress(TxBuffer, AddrSize, a);
        std::memcpy(TxBuffer + h, Data + done, n);
        StatusText = QString::asprintf("Writing Slave Address (0x%02X) Memory Address (0x%02X...0x%02X)", SlaveAddr, a,
                                       a + n - 1);
        m_Status = StatusText;
        UpdateData(false);
        result = SendWithRetries([&] { return m_Vantik.MasterTx(SlaveAddr, TxBuffer, h + n, 1); });
        if (result != I2C_MASTER_TX_COMPLETE)
            break;
        done += n;
        remaining -= n;
    }
    StatusText = QString::fromLatin1(CVantik::EventText(result));
}

void CMemverifyDlg::VerifyMemory(uint8_t SlaveAddr, uint8_t AddrSize, uint32_t MemAddr, const uint8_t *Data,
                                 uint32_t Count) {
    StatusText.clear();
    VerifyStatusText.clear();
    // Unlike the write, the count's upper bound comes before its zero test.
    const ArgumentCheck checks[] = {
        {AddrSize != 1 && AddrSize != 2, QString::asprintf("AddressSize (%d) OUT-OF-RANGE", AddrSize)},
        {AddrSize == 1 && MemAddr > 0xFF, QString::asprintf("Address (0x%X) OUT-OF-RANGE", MemAddr)},
        {Count > MEMORY_MAX, QString::asprintf("BytesToVerify (%u) > Buffer Size", Count)},
        {Count == 0, QStringLiteral("BytesToVerify = Zero")},
    };
    if (const QString failure = FirstFailure(checks); !failure.isNull()) {
        StatusText = failure;
        return;
    }

    uint8_t address[2];
    const uint32_t h = PutAddress(address, AddrSize, MemAddr);
    const uint32_t result = SendWithRetries([&] { return m_Vantik.MasterTxRx(SlaveAddr, address, h, Count, 1); });
    StatusText = QString::fromLatin1(CVantik::EventText(result));
    if (result != I2C_MASTER_RX_COMPLETE) {
        VerifyStatusText = QStringLiteral("READ?");
        return;
    }
    const uint32_t got = m_Vantik.GetMasterRxMsg(Count, RxBuffer);
    if (got != Count) {
        VerifyStatusText = QStringLiteral("READ?");
        StatusText = QStringLiteral("MasterTxRx Read Incomplete");
        return;
    }
    const auto [read, expected] = std::mismatch(RxBuffer, RxBuffer + Count, Data);
    if (read == RxBuffer + Count) {
        VerifyStatusText = QStringLiteral("PASS");
        StatusText = QString::asprintf("Slave Address (0x%02X) Memory Address (0x%02X...0x%02X) <VERIFIED>", SlaveAddr,
                                       MemAddr, MemAddr + Count - 1);
        return;
    }
    VerifyStatusText = QStringLiteral("FAIL");
    StatusText = QString::asprintf("Slave Address (0x%02X) Memory Address (%02X): %02X != %02X <ERROR>", SlaveAddr,
                                   MemAddr + static_cast<uint32_t>(read - RxBuffer), *read, *expected);
}
