// The chips on the simulated bus: 24C-series EEPROMs and register files,
// told apart by data in one table, with page and address arithmetic as
// small pure functions and one device model for all of them.
#ifndef VANTIKSIM_CHIP_H
#define VANTIKSIM_CHIP_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantiksim {

struct ChipType {
    const char *name;
    uint32_t size;      // bytes of memory (registers of a register file)
    uint8_t addrBytes;  // memory address bytes after the device address (the register pointer)
    uint32_t pageSize;  // bytes one write can hold before it rolls over
    bool pageWrite;     // true: bytes latched, stored at the stop, then a write cycle (an EEPROM);
                        // false: each byte stored as it arrives (a register file)
    uint8_t erased;     // contents before anything was written
};

// An EEPROM type by name (case-insensitive, e.g. "24C64"); nullptr for an
// unknown name or one that is no EEPROM.
const ChipType *findEeprom(std::string_view name);
// The EEPROM types' names for a message: "24c01, 24c02, ... or 24c512".
std::string eepromNames();
// 256 registers of 8 bits behind an 8-bit register pointer that wraps from
// 0xFF to 0x00: the model of most sensors, I/O expanders and clocks.
const ChipType &registerFile();

// First address of the page that holds addr.
constexpr uint32_t pageStart(uint32_t addr, uint32_t pageSize) { return addr - addr % pageSize; }
// Where the byte after addr goes in a page write: a write that runs past the
// end of a page rolls over to the start of the same page.
constexpr uint32_t nextWriteAddr(uint32_t addr, uint32_t pageSize) {
    return pageStart(addr, pageSize) + (addr + 1) % pageSize;
}
// Bytes from addr up to the end of its page, addr included.
constexpr uint32_t bytesToPageEnd(uint32_t addr, uint32_t pageSize) { return pageSize - addr % pageSize; }
// Where a sequential read goes on: it rolls over at the end of the memory.
constexpr uint32_t nextReadAddr(uint32_t addr, uint32_t size) { return (addr + 1) % size; }
// How many consecutive device addresses a chip answers: a chip with more
// memory than its address bytes reach takes the memory address bits above
// them from the device address (the 24C04, 24C08 and 24C16: 2, 4 or 8
// addresses, one 256-byte block each); every other chip answers one.
constexpr uint32_t deviceAddresses(const ChipType &type) {
    const uint32_t reach = 1u << (8 * type.addrBytes);
    return type.size > reach ? type.size / reach : 1;
}
// The memory address that a write's address bytes (addrLatch) name on the
// block of the chip that the device address selected.
constexpr uint32_t memoryAddress(const ChipType &type, uint32_t block, uint32_t addrLatch) {
    return (block << (8 * type.addrBytes) | addrLatch) % type.size;
}

// One chip as a bus slave. Times are microseconds of the caller's clock.
class Chip {
public:
    Chip(const ChipType &type, uint64_t writeCycleUs);

    // Address phase of a (repeated) start at the chip's block-th device
    // address (0 for a chip that answers one). False (no acknowledge) while
    // the write cycle of the last page write runs. A repeated start abandons
    // a page write that no stop has ended. The block counts only for the
    // address bytes of a write: a read goes on from the address counter, as
    // the datasheets' current address read does.
    bool start(bool read, uint64_t nowUs, uint32_t block);
    // A byte written by the master: address bytes first, then data.
    void write(uint8_t b);
    // The byte at the address counter; the counter moves on.
    uint8_t read();
    // A stop. After a page write of at least one data byte the page is
    // written and the device is busy for its write cycle.
    void stop(uint64_t nowUs);
    // The bus moved on to another device without a stop: a page write is
    // not stored.
    void release();

    const ChipType &type() const { return kind; }
    std::vector<uint8_t> &memory() { return st.mem; }
    const std::vector<uint8_t> &memory() const { return st.mem; }

private:
    const ChipType &kind;
    uint64_t cycleUs;  // write cycle: most 24C-series datasheets give 5 ms maximum
    struct State {
        std::vector<uint8_t> mem;    // the memory, erased
        uint32_t counter = 0;        // internal address counter (register pointer)
        bool active = false;         // addressed since the last stop
        bool writing = false;        // the current transfer is a write
        uint32_t block = 0;          // which of the chip's device addresses the transfer used
        uint8_t addrSeen = 0;        // address bytes received in this write
        uint32_t addrLatch = 0;      // the memory address being received
        std::vector<uint8_t> page;   // latched data of a page write
        std::vector<bool> pageUsed;  // which page positions the write touched
        uint32_t pageBase = 0;       // first address of the latched page
        uint32_t dataCount = 0;      // data bytes in this write
        uint64_t busyUntilUs = 0;    // end of the running write cycle
    } st;
    void abandonWrite();
};

}  // namespace vantiksim

#endif
