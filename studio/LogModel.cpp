// The transaction log's model.
#include "LogModel.h"

#include <QColor>

#include <buslink/bus.h>

namespace {

// Holds the logged transfers in order of arrival and shows those that pass an address filter. A
// table row is a position in shown, which in turn holds an index into entries, so the two lists
// must change together and inside the model's notifications. field() makes the cell texts, which
// the table, the copied text and parts of the CSV share.
QString hexBytes(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex(' ')); }

// A CSV field, quoted when it holds a separator, a quote or a line break.
QString csvField(const QString &text) {
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')))
        return text;
    QString quoted = text;
    // Quotes inside are doubled before the outer pair is added: a"b becomes "a""b".
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

LogModel::LogModel(QObject *parent) : QAbstractTableModel(parent) {}

void LogModel::append(const LogEntry &entry) {
    // Dropping a quarter at once makes the costly reset rare, where removing one entry would
    // repeat it on each append. The removal shifts all indices, so shown is rebuilt within the
    // same reset.
    if (entries.size() >= MAX_ENTRIES) {
        beginResetModel();
        entries.remove(0, MAX_ENTRIES / 4);
        rebuild();
        endResetModel();
    }
    // Kept even when the filter hides it, so a later setFilter() can bring it up.
    entries.append(entry);
    if (!passes(entry))
        return;
    // The view must be told before shown grows; the new row's number is the current size.
    beginInsertRows({}, static_cast<int>(shown.size()), static_cast<int>(shown.size()));
    shown.append(static_cast<int>(entries.size() - 1));
    endInsertRows();
}

void LogModel::clear() {
    beginResetModel();
    entries.clear();
    shown.clear();
    endResetModel();
}

void LogModel::setFilter(int addr7) {
    beginResetModel();
    // Values outside 0..0x7F are all stored as -1.
    only = addr7 >= 0 && addr7 < 0x80 ? addr7 : -1;
    rebuild();
    endResetModel();
}

// Changes the row count without telling the view, so callers wrap it in a model reset.
void LogModel::rebuild() {
    shown.clear();
    for (int i = 0; i < entries.size(); ++i)
        if (passes(entries[i]))
            shown.append(i);
}

QString LogModel::field(const LogEntry &e, int column) const {
    switch (column) {
    case Time:
        return e.time.toString(QStringLiteral("HH:mm:ss.zzz"));
    case Address:
        // Drops the lowest bit, so 0xA0 and 0xA1 both show as 0x50.
        return QStringLiteral("0x%1").arg(e.addr8 >> 1, 2, 16, QLatin1Char('0'));
    case Direction:
        if (e.reads)
            return e.written.isEmpty() ? tr("read") : tr("write, read");
        return tr("write");
    case Bytes: {
        QString text;
        // A write without data, such as a scan's probe, still gets its W: mark, so the cell is not
        // blank.
        if (!e.written.isEmpty() || !e.reads)
            text = tr("W: %1").arg(hexBytes(e.written));
        if (e.reads)
            text += (text.isEmpty() ? QString() : QStringLiteral("  ")) + tr("R: %1").arg(hexBytes(e.read));
        return text;
    }
    case Outcome: {
        // Codes without a name give null and are shown in hex.
        const char *name = BusCodeName(e.code);
        return name ? QString::fromLatin1(name) : QStringLiteral("0x%1").arg(e.code, 3, 16, QLatin1Char('0'));
    }
    case Duration:
        // Dividing by 1000.0 keeps the fraction: 1234 us shows as 1.2 ms.
        return QStringLiteral("%1 ms").arg(e.durationUs / 1000.0, 0, 'f', 1);
    default:
        return {};
    }
}

QString LogModel::text(const QList<int> &rows) const {
    QString out;
    const auto line = [&](int row) {
        QStringList fields;
        for (int c = 0; c < COLUMNS; ++c)
            fields << field(entry(row), c);
        out += fields.join(QLatin1Char('\t')) + QLatin1Char('\n');
    };
    // No rows given means all shown rows. The loop after it then has nothing to do, so no else is
    // needed.
    if (rows.isEmpty())
        for (int r = 0; r < shown.size(); ++r)
            line(r);
    // Keeps the caller's order and skips rows that no longer exist, for instance after a clear.
    for (const int r : rows)
        if (r >= 0 && r < shown.size())
            line(r);
    return out;
}

QString LogModel::csv() const {
    // Raw fields, so that a spreadsheet gets numbers and plain hex.
    QString out = QStringLiteral("time,address,direction,written,read,outcome,duration_us\n");
    // Goes through shown, so the export follows the filter.
    for (const int i : shown) {
        const LogEntry &e = entries[i];
        const QStringList fields = {e.time.toString(Qt::ISODateWithMs),
                                    field(e, Address),
                                    field(e, Direction),
                                    hexBytes(e.written),
                                    hexBytes(e.read),
                                    field(e, Outcome),
                                    QString::number(e.durationUs)};
        QStringList quoted;
        for (const QString &f : fields)
            quoted << csvField(f);
        out += quoted.join(QLatin1Char(',')) + QLatin1Char('\n');
    }
    return out;
}

int LogModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown.size());
}

int LogModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : COLUMNS; }

QVariant LogModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= shown.size())
        return {};
    if (role == Qt::DisplayRole)
        return field(entry(index.row()), index.column());
    if (role == Qt::ForegroundRole && index.column() == Outcome && entry(index.row()).code != BUS_OK)
        return QColor(0xb0, 0x00, 0x20);
    return {};
}

QVariant LogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return {};
    // Indexed by column number, so the order must match the column constants. The names are only
    // marked here and translated when asked for.
    static const char *const NAMES[] = {QT_TR_NOOP("Time"),  QT_TR_NOOP("Address"), QT_TR_NOOP("Direction"),
                                        QT_TR_NOOP("Bytes"), QT_TR_NOOP("Outcome"), QT_TR_NOOP("Duration")};
    return section >= 0 && section < COLUMNS ? tr(NAMES[section]) : QVariant();
}
