// The scan grid.
#include "ScanModel.h"

#include <QBrush>
#include <QColor>

// Holds one state per 7-bit address and shows it as a grid cell. begin() resets the states for a
// new range, setProbed() fills them in one at a time, and present() collects the addresses that
// answered. The selection is kept apart from the states, so a new scan leaves it in place.
ScanModel::ScanModel(QObject *parent) : QAbstractTableModel(parent) { cells.fill(Cell::Outside); }

void ScanModel::begin(uint8_t first, uint8_t last) {
    for (size_t a = 0; a < cells.size(); ++a)
        cells[a] = a >= first && a <= last ? Cell::Waiting : Cell::Outside;
    emit dataChanged(index(0, 0), index(ROWS - 1, COLUMNS - 1));
}

void ScanModel::setProbed(uint8_t addr7, bool present) {
    // There are 128 cells while a uint8_t reaches 255, so 0x80 and above are dropped.
    if (addr7 >= cells.size())
        return;
    cells[addr7] = present ? Cell::Present : Cell::Absent;
    changed(addr7);
}

QList<uint8_t> ScanModel::present() const {
    QList<uint8_t> found;
    for (size_t a = 0; a < cells.size(); ++a)
        if (cells[a] == Cell::Present)
            found.append(static_cast<uint8_t>(a));
    return found;
}

void ScanModel::select(int addr7) {
    const int before = selection;
    // A number outside 0..127 clears the selection: 0x80 ends as -1, just like a negative one.
    selection = addr7 >= 0 && addr7 < static_cast<int>(cells.size()) ? addr7 : -1;
    // The cell that loses the selection needs a redraw as well, or views could go on showing its
    // highlight.
    if (before >= 0)
        changed(static_cast<uint8_t>(before));
    if (selection >= 0)
        changed(static_cast<uint8_t>(selection));
}

void ScanModel::changed(uint8_t addr7) {
    // The inverse of addressAt(): 0x57 is 87, so row 87 / 16 = 5 and column 87 % 16 = 7.
    const QModelIndex at = index(addr7 / COLUMNS, addr7 % COLUMNS);
    emit dataChanged(at, at);
}

int ScanModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : ROWS; }

int ScanModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : COLUMNS; }

QVariant ScanModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid())
        return {};
    const uint8_t addr7 = addressAt(index);
    const Cell c = cells[addr7];
    switch (role) {
    case Qt::DisplayRole:
        switch (c) {
        case Cell::Outside:
        case Cell::Waiting:
            return QString();
        case Cell::Absent:
            return QStringLiteral("--");
        case Cell::Present:
            return QStringLiteral("%1").arg(addr7, 2, 16, QLatin1Char('0'));
        }
        return {};
    case Qt::ToolTipRole:
    case Qt::AccessibleTextRole: {
        const QString address = QStringLiteral("0x%1").arg(addr7, 2, 16, QLatin1Char('0'));
        switch (c) {
        case Cell::Outside:
            return tr("%1: not scanned").arg(address);
        case Cell::Waiting:
            return tr("%1: waiting").arg(address);
        case Cell::Absent:
            return tr("%1: no answer").arg(address);
        case Cell::Present:
            return tr("%1: a device answered").arg(address);
        }
        return {};
    }
    case Qt::BackgroundRole:
        // Tested before the state, so a selected address that answered shows the selection colour
        // instead of the one for a device.
        if (addr7 == selection)
            return QBrush(QColor(0x9e, 0xc5, 0xfe));
        if (c == Cell::Present)
            return QBrush(QColor(0xb7, 0xe4, 0xc7));
        return {};
    case Qt::TextAlignmentRole:
        return Qt::AlignCenter;
    default:
        return {};
    }
}

QVariant ScanModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return QString::number(section, 16);
    return QStringLiteral("%1").arg(section * COLUMNS, 2, 16, QLatin1Char('0'));
}
