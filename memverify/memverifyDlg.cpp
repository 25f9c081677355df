// The main dialog under Qt: template 102 built from its table, the buttons
// routed to the commands, the fields shown in the two edit controls.
#include "memverifyDlg.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>

#include "VantikQt.h"

namespace {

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
    const QRect frame = MapDialogRect(QRect(0, 0, MEMVERIFY_DIALOG_CX, MEMVERIFY_DIALOG_CY), font());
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
        connect(qobject_cast<QPushButton *>(GetDlgItem(c.Id)), &QPushButton::clicked, this,
                [this, handler = c.Handler] { (this->*handler)(); });
}

void CMemverifyDlg::OnInitDialog() {
    setWindowIcon(m_hIcon);
    InitFields();
    m_Controls.front()->setFocus();
}

uintptr_t CMemverifyDlg::ModuleInstance() const { return reinterpret_cast<uintptr_t>(QCoreApplication::instance()); }

QWidget *CMemverifyDlg::GetDlgItem(int id) const {
    for (QWidget *w : m_Controls) {
        if (id != IDC_STATIC && w->property("controlId").toInt() == id)
            return w;
    }
    return nullptr;
}

void CMemverifyDlg::UpdateData(bool saveAndValidate) {
    if (saveAndValidate) {
        m_VerifyStatus = m_VerifyStatusEdit->text().toStdString();
        m_Status = m_StatusEdit->text().toStdString();
        return;
    }
    m_VerifyStatusEdit->setText(QString::fromStdString(m_VerifyStatus));
    m_StatusEdit->setText(QString::fromStdString(m_Status));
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
