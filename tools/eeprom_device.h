// I2C EEPROMs of the 24Cxx family: the address and page arithmetic that
// page writes and block reads need. The chip table itself (eeprom_types.h)
// is shared with the soak and the benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "eeprom_types.h"

namespace tools {

using EepromType = eeprom::Type;

// The 8-bit device address that reaches memAddr: on one-address-byte chips
// the bits above 8 go into the device address, above its bit 0.
uint8_t deviceAddress8(const EepromType &type, uint8_t base8, uint32_t memAddr);

// A register or memory address as count (1 or 2) bytes, high byte first,
// and the largest address that count bytes hold.
std::vector<uint8_t> registerBytes(uint32_t reg, uint8_t count);
constexpr uint32_t maxRegister(uint8_t count) { return count == 1 ? 0xFF : 0xFFFF; }

// The address bytes for memAddr, high byte first.
std::vector<uint8_t> memoryAddressBytes(const EepromType &type, uint32_t memAddr);

// How many of remaining bytes from memAddr fit before the next boundary of
// size unit (a page for writes, a read block for reads).
uint32_t bytesToBoundary(uint32_t memAddr, uint32_t remaining, uint32_t unit);

// The start addresses (multiples of the page size) of the pages in which
// read, the bytes from memory address offset on, differs from expected.
std::vector<uint32_t> differingPages(const EepromType &type, uint32_t offset, const std::vector<uint8_t> &read,
                                     const std::vector<uint8_t> &expected);

// The memory range an eeprom command works on: from --offset (default 0)
// for --len bytes, else for the size of the file (write, verify; fileSize
// given) or up to the end of the memory (read).
struct EepromRange {
    uint32_t offset;
    uint32_t length;
};
Parsed<EepromRange> eepromRange(const EepromType &type, const std::optional<std::string> &offsetText,
                                const std::optional<std::string> &lengthText, std::optional<uint64_t> fileSize,
                                const std::string &fileName);

// The part of range inside the page that starts at memory address page.
EepromRange pageInRange(const EepromType &type, uint32_t page, const EepromRange &range);

// Where a page write of message (the address bytes for memAddr, then data)
// lands when the line loses one of its address bytes that is 0x00: the
// line's 8-bit sum does not show a lost 0x00, so the chip takes the next
// byte as address and the rest as data, and writes them into another page.
// The start of that page, or nothing when no address byte is 0x00 or no data
// byte would be written.
std::optional<uint32_t> strayPage(const EepromType &type, uint32_t memAddr, const std::vector<uint8_t> &message);

// The bytes outside range that the page writes of data (the bytes of range)
// would overwrite so: parts of pages, in address order, none twice.
std::vector<EepromRange> strayRanges(const EepromType &type, const EepromRange &range,
                                     const std::vector<uint8_t> &data);

// ranges sorted by address, overlapping or touching ones joined.
std::vector<EepromRange> joinRanges(std::vector<EepromRange> ranges);
// The chip's memory outside ranges, in address order.
std::vector<EepromRange> rangesOutside(const EepromType &type, const std::vector<EepromRange> &ranges);

// Empty when base8 suits the chip, else the error: chips that take memory
// address bits from the device address need those bits clear.
std::string checkEepromAddress(const EepromType &type, uint8_t base8);

}  // namespace tools
