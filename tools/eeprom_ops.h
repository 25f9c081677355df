// Page writes and block reads of a 24Cxx EEPROM over the link, with the
// acknowledge polling that a chip's write cycle needs, reads that are kept
// only when they agree, and a link that is opened again when it fails.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "agreed_read.h"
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
    bool unsettled = false;  // the reads of the block at done kept disagreeing (result is then meaningless)
    bool cleanLine = false;  // unsettled while the line showed no error: the chip is not the type it was taken for
    unsigned reopens = 0;    // times the link was opened again
    unsigned rereads = 0;    // block reads beyond the one or two that settle a block at once
    bool ok() const { return result.ok() && !unsettled; }
};

// What an operation does when the link fails under it (a failure that
// link::needsReopen names) or a block's reads keep disagreeing: open the
// link again and go on from the first piece not yet done.
struct LinkRecovery {
    unsigned retries = 3;  // reopenings in a row without a piece done in between
    // Told before each reopening: the run so far with the failure, the
    // memory address the work goes on from and the count of reopenings in a
    // row (1 to retries).
    std::function<void(const EepromRun &failed, uint32_t resumeAt, unsigned attempt)> onReopen;
};

// Bytes one read operation asks for; reads start on multiples of it. The
// one-address-byte chips change device address every 256 bytes; on the
// others a longer block spreads the command's round trip over more data.
uint32_t eepromReadBlock(const EepromType &type);

// Writes data from memory address offset on, page by page.
EepromRun eepromWrite(const EepromTarget &target, uint32_t offset, const std::vector<uint8_t> &data,
                      const LinkRecovery &recovery, Progress *progress);
// Writes again the parts of range that lie in the given pages, from bytes
// (which holds all of range): pages that read back wrong, or that a
// misplaced write changed. Stops at the first page that fails; failedPage
// is then the page it was. done counts the bytes written again.
EepromRun eepromRewritePages(const EepromTarget &target, const EepromRange &range, const std::vector<uint8_t> &bytes,
                             const std::vector<uint32_t> &pages, const LinkRecovery &recovery, Progress *progress,
                             uint32_t *failedPage);
// Reads length bytes from offset on, appending them to out. A block counts
// as read when two reads of it agree or, when expected is given (the bytes
// the range should hold), as soon as one read equals its part of expected.
// After MAX_BLOCK_READS reads without that the link is opened again (as
// for a failure) and the block read afresh; the run ends unsettled when the
// retries are used up. Reads that disagree while the line's counts show no
// error are no fault of the line: the run ends unsettled at once, with
// cleanLine set, and no reopening.
EepromRun eepromRead(const EepromTarget &target, uint32_t offset, uint32_t length, const std::vector<uint8_t> *expected,
                     std::vector<uint8_t> &out, const LinkRecovery &recovery, Progress *progress);
// Waits until the chip acknowledges again after its last write cycle.
link::Result eepromWaitReady(const EepromTarget &target);

// A run of differing bytes: index of its first byte and its length.
struct DifferingRange {
    uint32_t first;
    uint32_t length;
};

struct Comparison {
    uint32_t differing = 0;              // bytes that differ
    uint32_t first = 0;                  // index of the first of them
    std::vector<DifferingRange> ranges;  // every run of differing bytes, in order
};
Comparison compareBytes(const std::vector<uint8_t> &read, const std::vector<uint8_t> &expected);

}  // namespace tools
