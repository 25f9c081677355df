// The scan grid as i2cdetect lays it out: 8 rows of 16 7-bit addresses,
// row n holding 0xn0..0xnf. A cell is blank outside the scanned range,
// empty until probed, "--" when nothing answered and the address in hex
// when a device did.
#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <array>
#include <cstdint>

class ScanModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum class Cell : uint8_t { Outside, Waiting, Absent, Present };
    static constexpr int ROWS = 8;
    static constexpr int COLUMNS = 16;

    explicit ScanModel(QObject *parent = nullptr);

    // Starts a scan of first..last (7-bit, both included): those cells wait,
    // the others are outside.
    void begin(uint8_t first, uint8_t last);
    // What probing addr7 showed.
    void setProbed(uint8_t addr7, bool present);
    Cell cell(uint8_t addr7) const { return cells[addr7]; }
    QList<uint8_t> present() const;

    // The address the other panels work on; -1 for none.
    void select(int addr7);
    int selected() const { return selection; }

    static uint8_t addressAt(const QModelIndex &index) {
        return static_cast<uint8_t>(index.row() * COLUMNS + index.column());
    }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::array<Cell, ROWS * COLUMNS> cells{};  // by 7-bit address
    int selection = -1;                        // selected 7-bit address, or -1
    void changed(uint8_t addr7);
};
