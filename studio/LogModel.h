// The transaction log: each master call on its own line, decoded (time,
// address, direction and bytes, outcome code name, duration), filtered by
// address, copied as text or exported as CSV.
#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <cstdint>

struct LogEntry {
    QDateTime time;         // when the call began
    uint8_t addr8 = 0;      // 8-bit address
    QByteArray written;     // bytes sent
    bool reads = false;     // the call read (after the bytes sent, if any)
    QByteArray read;        // bytes read, when the call succeeded
    uint32_t code = 0;      // the bus.h result
    qint64 durationUs = 0;  // how long the call took
};
Q_DECLARE_METATYPE(LogEntry)

class LogModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { Time, Address, Direction, Bytes, Outcome, Duration, COLUMNS };
    // Lines kept: the oldest quarter goes when the log reaches it.
    static constexpr int MAX_ENTRIES = 100000;

    explicit LogModel(QObject *parent = nullptr);

    void append(const LogEntry &entry);
    void clear();
    // Shows only the lines of 7-bit address addr7; -1 shows all.
    void setFilter(int addr7);
    int filter() const { return only; }
    const LogEntry &entry(int row) const { return entries[shown[row]]; }

    // The lines shown (rows, or all when empty), tab-separated, for the clipboard.
    QString text(const QList<int> &rows = {}) const;
    // The lines shown as CSV with a header line.
    QString csv() const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QList<LogEntry> entries;
    QList<int> shown;  // indexes into entries of the lines the filter lets through
    int only = -1;     // the filter's 7-bit address, or -1
    bool passes(const LogEntry &e) const { return only < 0 || e.addr8 >> 1 == only; }
    void rebuild();
    QString field(const LogEntry &e, int column) const;
};
