// A device's 256 registers as a 16x16 table, or as 128 16-bit words in
// either byte order. Registers whose value changed at the last read are
// marked. Editing a cell changes nothing here: it asks (writeRequested) for
// the byte to be written, and the value read back comes in with setRegister.
#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <bitset>

class RegisterModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr int REGISTERS = 256;
    enum class View { Bytes, WordsLittleEndian, WordsBigEndian };

    explicit RegisterModel(QObject *parent = nullptr);

    // Forgets every value (another device).
    void clear();
    // All 256 registers as just read; those that differ from the read before are marked.
    void setAll(const QByteArray &values);
    // One register as read back after a write.
    void setRegister(int reg, uint8_t value);
    bool known() const { return valuesKnown; }
    bool changed(int reg) const { return reg >= 0 && reg < REGISTERS && changes[static_cast<size_t>(reg)]; }
    int changedCount() const { return static_cast<int>(changes.count()); }
    uint8_t value(int reg) const { return static_cast<uint8_t>(values[reg]); }

    void setView(View view);
    View view() const { return shown; }
    // The first register a cell shows.
    int registerAt(const QModelIndex &index) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

signals:
    void writeRequested(int reg, int value);

private:
    QByteArray values = QByteArray(REGISTERS, '\0');
    bool valuesKnown = false;
    std::bitset<REGISTERS> changes;  // differed from the read before
    View shown = View::Bytes;
    int width() const { return shown == View::Bytes ? 1 : 2; }
    void allChanged();
};
