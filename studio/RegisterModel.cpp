// The register table.
#include "RegisterModel.h"

#include <QBrush>
#include <QColor>

#include "Texts.h"

// Keeps the last known byte of each register with a bit telling whether it changed, and serves
// both to a table as bytes or words. Full reads enter through setAll and single read-backs through
// setRegister; both compare with the stored byte before replacing it. data and setData turn a cell
// into a register through registerAt, so the chosen view alters the layout and not the stored
// bytes.
RegisterModel::RegisterModel(QObject *parent) : QAbstractTableModel(parent) {}

void RegisterModel::clear() {
    values.fill('\0');
    valuesKnown = false;
    changes.reset();
    allChanged();
}

void RegisterModel::setAll(const QByteArray &read) {
    changes.reset();
    // Compares before the bytes are replaced below. After clear() valuesKnown is false, so the
    // next read marks nothing.
    for (int r = 0; r < REGISTERS && r < read.size(); ++r)
        changes[static_cast<size_t>(r)] = valuesKnown && read[r] != values[r];
    // Swaps at most 256 bytes for as many, so values keeps its length and register indexes stay
    // valid.
    values.replace(0, qMin<qsizetype>(read.size(), REGISTERS), read.left(REGISTERS));
    valuesKnown = true;
    allChanged();
}

void RegisterModel::setRegister(int reg, uint8_t value) {
    if (reg < 0 || reg >= REGISTERS)
        return;
    changes[static_cast<size_t>(reg)] = values[reg] != static_cast<char>(value);
    values[reg] = static_cast<char>(value);
    allChanged();
}

void RegisterModel::setView(View view) {
    // Going from bytes to words cuts the columns from 16 to 8, which dataChanged cannot announce;
    // the reset makes views ask for the dimensions again.
    beginResetModel();
    shown = view;
    endResetModel();
}

void RegisterModel::allChanged() { emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1)); }

int RegisterModel::registerAt(const QModelIndex &index) const {
    // Row 2, column 3 is register 0x23 as bytes (2 * 16 + 3) but 0x26 as words ((2 * 8 + 3) * 2).
    return (index.row() * columnCount() + index.column()) * width();
}

int RegisterModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : 16; }

int RegisterModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : 16 / width(); }

QVariant RegisterModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid())
        return {};
    const int reg = registerAt(index);
    const bool marked = changed(reg) || (width() == 2 && changed(reg + 1));
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: {
        if (!valuesKnown)
            return width() == 1 ? QStringLiteral("..") : QStringLiteral("....");
        if (shown == View::Bytes)
            return QStringLiteral("%1").arg(value(reg), 2, 16, QLatin1Char('0'));
        const unsigned low = shown == View::WordsLittleEndian ? value(reg) : value(reg + 1);
        const unsigned high = shown == View::WordsLittleEndian ? value(reg + 1) : value(reg);
        return QStringLiteral("%1").arg(high << 8 | low, 4, 16, QLatin1Char('0'));
    }
    case Qt::BackgroundRole:
        return marked ? QVariant(QBrush(QColor(0xff, 0xe0, 0x66))) : QVariant();
    case Qt::ToolTipRole:
        return tr("register 0x%1%2").arg(reg, 2, 16, QLatin1Char('0')).arg(marked ? tr(", changed") : QString());
    case Qt::TextAlignmentRole:
        return Qt::AlignCenter;
    default:
        return {};
    }
}

QVariant RegisterModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return QString::number(section * width(), 16);
    return QStringLiteral("%1").arg(section * 16, 2, 16, QLatin1Char('0'));
}

Qt::ItemFlags RegisterModel::flags(const QModelIndex &index) const {
    const Qt::ItemFlags base = QAbstractTableModel::flags(index);
    return shown == View::Bytes && valuesKnown ? base | Qt::ItemIsEditable : base;
}

bool RegisterModel::setData(const QModelIndex &index, const QVariant &value, int role) {
    // flags() rules out words and unread values, so a cell that passes stands for exactly one
    // register.
    if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable))
        return false;
    const std::optional<uint8_t> byte = studio::hexByte(value);
    if (!byte)
        return false;
    emit writeRequested(registerAt(index), *byte);
    return false;  // the value shown is the one read back
}
