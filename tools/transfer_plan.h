// The i2ctransfer message grammar (w2@0x50 0x00 0x10 r16) and its mapping
// onto the library's master operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "args.h"

namespace tools {

// One message of a transfer: a start (or repeated start), the address, and
// length bytes written or read. The last message ends with a stop.
struct TransferMessage {
    bool read = false;
    uint8_t addr8 = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data;  // write messages: the bytes to write
    std::string text;           // the descriptor as given, for messages
};

// Parses descriptors and their data bytes. A message without @ADDR goes to
// the address of the message before it. A data value followed by '=', '+'
// or '-' fills the rest of its message with that value, counting up or down.
Parsed<std::vector<TransferMessage>> parseTransfer(const std::vector<std::string> &args, bool eightBit);

// How errors name the message at index: "message 2 'r4'" for index 1.
std::string messageName(size_t index, const std::string &text);

enum class StepKind { Write, Read, WriteRead };

// One library operation. Address 0xFF continues the message of the step
// before it (a part of a message longer than the library's buffer).
struct TransferStep {
    StepKind kind = StepKind::Write;
    uint8_t addr8 = 0;
    std::vector<uint8_t> data;  // Write, WriteRead
    uint32_t rxLength = 0;      // Read, WriteRead
    bool nack = false;          // Read: do not acknowledge the last byte
    bool stop = false;
    size_t message = 0;  // index of the message this step belongs to (the read one for WriteRead)
};

struct TransferLimits {
    uint32_t maxTx;  // bytes one write operation takes (MasterTxBufSize)
    uint32_t maxRx;  // bytes one read operation takes (MasterRxBufSize, at most 65535)
    bool firmware2;  // adapter firmware 2.00 or later: combined write-then-read and repeated-start reads
};

// The operations for a transfer as the library plans them (BusPlanTransfer),
// or the error that says why the adapter cannot do it.
Parsed<std::vector<TransferStep>> planTransfer(const std::vector<TransferMessage> &messages,
                                               const TransferLimits &limits);

}  // namespace tools
