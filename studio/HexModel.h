// An EEPROM's bytes as a hex editor shows them: a row per 16 bytes with its
// offset, the bytes in hex and as ASCII. It holds two images: the one shown
// (what a write sends: read from the chip, opened from a file or edited)
// and what the chip was last seen to hold. Bytes where the two differ are
// highlighted and counted.
#pragma once

#include <QAbstractTableModel>
#include <QByteArray>

class HexModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr int BYTES_PER_ROW = 16;
    static constexpr int ASCII_COLUMN = BYTES_PER_ROW;

    explicit HexModel(QObject *parent = nullptr);

    // A memory of size bytes, all 0xFF (an erased chip), the chip unknown.
    void reset(int size);
    int size() const { return static_cast<int>(image.size()); }

    // What the chip holds, as read or verified. When nothing was opened or
    // edited, it is shown too.
    void setChip(const QByteArray &bytes);
    bool chipKnown() const { return !chip.isEmpty(); }
    const QByteArray &chipBytes() const { return chip; }

    // The image to show and write (a file's bytes), over what is shown so far
    // from memory address offset on; bytes past the memory are dropped.
    void setImage(const QByteArray &bytes, int offset = 0);
    const QByteArray &bytes() const { return image; }
    // True once an image was opened or a byte edited.
    bool edited() const { return changed; }

    bool differs(int memAddr) const;
    int differenceCount() const { return differences; }

    // The memory address of a hex cell; -1 for the ASCII column.
    static int memoryAddress(const QModelIndex &index);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    // Takes a byte in hex ("3f", "0x3F") for a hex cell.
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

signals:
    void differencesChanged(int count);

private:
    QByteArray image;      // shown and written
    QByteArray chip;       // last read from the chip; empty while unknown
    bool changed = false;  // image opened or edited since the last reset
    int differences = 0;   // bytes where image and chip differ
    void recount();
    void allChanged();
};
