// Page writes and block reads of a 24Cxx EEPROM over the link, with the
// acknowledge polling that a chip's write cycle needs.
#pragma once

#include <cstdint>
#include <vector>

#include "eeprom_device.h"
#include "link.h"
#include "progress.h"

namespace tools {

struct EepromTarget {
    const EepromType *type;
    uint8_t base8;  // device address of memory 0
};

// How far an operation got: bytes done, and the result of the operation
// that ended it (Done when all went through).
struct EepromRun {
    uint32_t done = 0;
    link::Result result;
};

// Bytes one read operation asks for; reads start on multiples of it. The
// one-address-byte chips change device address every 256 bytes; on the
// others a longer block spreads the command's round trip over more data.
uint32_t eepromReadBlock(const EepromType &type);

// Writes data from memory address offset on, page by page.
EepromRun eepromWrite(const EepromTarget &target, uint32_t offset, const std::vector<uint8_t> &data,
                      Progress *progress);
// Reads length bytes from offset on, appending them to out.
EepromRun eepromRead(const EepromTarget &target, uint32_t offset, uint32_t length, std::vector<uint8_t> &out,
                     Progress *progress);
// Waits until the chip acknowledges again after its last write cycle.
link::Result eepromWaitReady(const EepromTarget &target);

struct Comparison {
    uint32_t differing = 0;  // bytes that differ
    uint32_t first = 0;      // index of the first of them
};
Comparison compareBytes(const std::vector<uint8_t> &read, const std::vector<uint8_t> &expected);

}  // namespace tools
