// The hex editor's model.
#include "HexModel.h"

#include <QBrush>
#include <QColor>

#include "Texts.h"

// Keeps the image being edited and the bytes last seen on the chip side by side, and presents the
// image as rows of hex cells with a text column. reset() sets the memory size, and later changes
// overwrite bytes without altering it. Chip bytes flow into the image only until something is
// opened or edited. After each change recount() compares the two again and signals a new total.
HexModel::HexModel(QObject *parent) : QAbstractTableModel(parent) {}

void HexModel::reset(int size) {
    beginResetModel();
    image = QByteArray(size, '\xFF');
    chip.clear();
    changed = false;
    endResetModel();
    // With the chip unknown the count falls to 0. It is signalled after the reset has ended, so
    // listeners see a finished model.
    recount();
}

void HexModel::setChip(const QByteArray &bytes) {
    // May be shorter than the image, as after verifying a short file; the addresses past its end
    // then count as unknown, not as different.
    chip = bytes.left(image.size());
    if (!changed)
        image.replace(0, chip.size(), chip);
    allChanged();
}

void HexModel::setImage(const QByteArray &bytes, int offset) {
    if (offset < 0 || offset >= image.size())
        return;
    // Cut to what fits, so replacing keeps the size: 10 bytes at offset 250 of 256 leave 6.
    const QByteArray part = bytes.left(image.size() - offset);
    image.replace(offset, part.size(), part);
    changed = true;
    allChanged();
}

bool HexModel::differs(int memAddr) const {
    return memAddr >= 0 && memAddr < chip.size() && memAddr < image.size() && chip[memAddr] != image[memAddr];
}

void HexModel::recount() {
    int n = 0;
    for (int i = 0; i < image.size(); ++i)
        n += differs(i) ? 1 : 0;
    const bool news = n != differences;
    // Stored before the signal, so a slot that asks differenceCount() gets the new number.
    differences = n;
    if (news)
        emit differencesChanged(n);
}

void HexModel::allChanged() {
    // An empty model has no last row, and its corner index would be invalid.
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    recount();
}

int HexModel::memoryAddress(const QModelIndex &index) {
    if (!index.isValid() || index.column() >= BYTES_PER_ROW)
        return -1;
    // Row 2, column 3 gives 35, or 0x23. The result can lie past the end in a short last row, so
    // callers check it against the size.
    return index.row() * BYTES_PER_ROW + index.column();
}

int HexModel::rowCount(const QModelIndex &parent) const {
    // Rounds up, so 20 bytes take (20 + 15) / 16 = 2 rows.
    return parent.isValid() ? 0 : static_cast<int>((image.size() + BYTES_PER_ROW - 1) / BYTES_PER_ROW);
}

int HexModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : BYTES_PER_ROW + 1; }

QVariant HexModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid())
        return {};
    if (index.column() == ASCII_COLUMN) {
        if (role != Qt::DisplayRole)
            return {};
        QString text;
        const int from = index.row() * BYTES_PER_ROW;
        for (int i = from; i < from + BYTES_PER_ROW && i < image.size(); ++i) {
            const auto c = static_cast<unsigned char>(image[i]);
            // Only 0x20 to 0x7E are shown as characters; the rest become dots.
            text += c >= 0x20 && c < 0x7F ? QChar(c) : QChar('.');
        }
        return text;
    }
    const int at = memoryAddress(index);
    if (at >= image.size())
        return {};
    const auto value = static_cast<unsigned char>(image[at]);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0'));
    case Qt::BackgroundRole:
        return differs(at) ? QVariant(QBrush(QColor(0xff, 0xc9, 0x7a))) : QVariant();
    case Qt::ToolTipRole:
        if (differs(at))
            return tr("0x%1: 0x%2 here, the chip holds 0x%3")
                .arg(at, 4, 16, QLatin1Char('0'))
                .arg(value, 2, 16, QLatin1Char('0'))
                .arg(static_cast<unsigned char>(chip[at]), 2, 16, QLatin1Char('0'));
        return QStringLiteral("0x%1").arg(at, 4, 16, QLatin1Char('0'));
    case Qt::TextAlignmentRole:
        return Qt::AlignCenter;
    default:
        return {};
    }
}

QVariant HexModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return {};
    // Row 2 is headed 0020, the address of its first byte.
    if (orientation == Qt::Vertical)
        return QStringLiteral("%1").arg(section * BYTES_PER_ROW, 4, 16, QLatin1Char('0'));
    return section == ASCII_COLUMN ? tr("ASCII") : QString::number(section, 16);
}

Qt::ItemFlags HexModel::flags(const QModelIndex &index) const {
    const Qt::ItemFlags base = QAbstractTableModel::flags(index);
    const int at = memoryAddress(index);
    return at >= 0 && at < image.size() ? base | Qt::ItemIsEditable : base;
}

bool HexModel::setData(const QModelIndex &index, const QVariant &value, int role) {
    const int at = memoryAddress(index);
    if (role != Qt::EditRole || at < 0 || at >= image.size())
        return false;
    const std::optional<uint8_t> byte = studio::hexByte(value);
    if (!byte)
        return false;
    image[at] = static_cast<char>(*byte);
    // Set even when the same value was typed; from then on setChip() leaves the image alone.
    changed = true;
    emit dataChanged(index, index);
    // The row's text cell shows the same byte, so it has to be redrawn too.
    const QModelIndex ascii = this->index(index.row(), ASCII_COLUMN);
    emit dataChanged(ascii, ascii);
    recount();
    return true;
}
