// Reads that are kept only when two copies agree: the line can garble a
// read, or deliver a frame twice, without its checksum showing it, so one
// read of a block proves nothing. eeprom read keeps every block this way,
// and get, dump and transfer do with --read-twice.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "link.h"

namespace tools {

// Reads of one block before it counts as unreadable.
constexpr unsigned MAX_BLOCK_READS = 6;

// Reads count bytes from offset from of the block on, appending them to out.
using PartReader = std::function<link::Result(uint32_t from, uint32_t count, std::vector<uint8_t> &out)>;

struct AgreedRead {
    link::Result result;     // of the read that failed; Failed with code 0 when unsettled
    bool unsettled = false;  // MAX_BLOCK_READS copies and no two agree
    unsigned copies = 0;     // reads of the block made
    bool ok() const { return result.ok() && !unsettled; }
};

// Reads the length bytes of a block until two copies agree or, when
// expected is given (length bytes the block should hold), until one equals
// it; appends the settled bytes to out. With split, the copies after the
// first are read in two parts, the second part first, each at a point of
// its own: for a memory or register file whose pointer moves on, where a
// read may start anywhere. A frame that reaches the host late or twice
// shifts the reads after it, and two whole reads after the same preceding
// read would carry the same shifted bytes and agree; split copies each
// follow a different read. Without split every copy is one whole read.
AgreedRead readAgreed(uint32_t length, const uint8_t *expected, bool split, const PartReader &read,
                      std::vector<uint8_t> &out);

}  // namespace tools
