// Synchronous use of the library for the buslink program: each call starts
// one library operation and pumps the thread's message queue (waiting in the
// kernel) until the library notifies its outcome, a deadline passes or the
// user interrupts. One link per process, used from the main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "args.h"
#include <buslink/buslink.h>

namespace tools::link {

// The common options' settings and what only some commands change.
struct Settings : LinkOptions {
    uint8_t ownAddress8 = 0xFE;  // the adapter's own slave address
    bool generalCall = false;    // receive general call messages as slave
    uint32_t slaveTxBufSize = 512;
};

// Buffer sizes the program opens the link with: the largest single read and
// write operation.
constexpr uint32_t MASTER_BUF_SIZE = 4096;
constexpr uint32_t SLAVE_RX_BUF_SIZE = 4096;

// The first firmware version (2.00) with the combined write-then-read and
// reads that another message may follow.
constexpr uint32_t FIRMWARE_2 = 200;
// The longest write that the combined write-then-read command carries.
constexpr uint32_t MAX_COMBINED_WRITE = 12;

enum class Outcome {
    Done,         // the expected completion was notified
    Refused,      // the library refused the call: code is its result
    Failed,       // the library notified another outcome: code is that event
    Timeout,      // nothing was notified before the deadline
    Interrupted,  // Ctrl-C (or SIGTERM) arrived
};

struct Result {
    Outcome outcome = Outcome::Done;
    uint32_t code = 0;
    bool ok() const { return outcome == Outcome::Done; }
};

// SIGINT and SIGTERM set a flag that every wait checks; the program then
// closes the link and reports how far it got.
void installInterruptHandler();
bool interrupted();

// Opens the link (setting BUSLINK_COMn first when the port asks for it) and
// waits for the adapter's answer.
Result open(const Settings &settings);
// Closes the link if it is open or opening; safe to call at any time.
void close();
// Closes the link and opens it again with the settings of the last open.
// The log that the open truncates is kept: at the final close the earlier
// sessions go back in front of the last one.
Result reopen();
// True for the failures after which only a new open helps: the library gave
// up on the adapter, no outcome came in time, the link was torn down or its
// frames were not taken.
inline bool needsReopen(const Result &result) {
    switch (result.outcome) {
    case Outcome::Timeout:
        return true;
    case Outcome::Refused:
        return result.code == I2C_ERR_NOT_ACCEPTED || result.code == I2C_ERR_NOT_OPEN ||
               result.code == I2C_ERR_OP_IN_PROGRESS || result.code == I2C_ERR_IN_PROGRESS;
    case Outcome::Failed:
        return result.code == I2C_NOT_RESPONDING || result.code == I2C_ERR_NOT_ACCEPTED;
    case Outcome::Done:
    case Outcome::Interrupted:
        break;
    }
    return false;
}

// What this run has seen of the line, for telling a noisy line from an
// absent adapter. The counts come from the diagnostic log (--log; checksum
// errors need level 3) of every session so far, taken at each close.
struct LineReport {
    unsigned checksumErrors = 0;  // frames from the adapter that arrived garbled
    unsigned resends = 0;         // frames sent again, resynchronisations
    unsigned notAcked = 0;        // sends given up after the adapter answered every try with a NACK
    unsigned reopens = 0;         // opens after a failure
    bool answered = false;        // an open completed in this run
    bool logged = false;          // a log was read back
    bool noisy() const { return checksumErrors + resends + notAcked > 0; }
};
LineReport lineReport();
bool isOpen();
uint32_t firmwareVersion();  // 200 = 2.00; 0 before open

// Master write of data (may be empty: an address-only write).
Result write(uint8_t addr8, const std::vector<uint8_t> &data, bool stop);
// Master read of length bytes, appended to out. nack: do not acknowledge the
// last byte. addr8 0xFF continues a read that ended without stop.
Result read(uint8_t addr8, uint32_t length, bool nack, bool stop, std::vector<uint8_t> &out);
// Write then repeated start and read: one combined command where the
// firmware has it and tx is at most MAX_COMBINED_WRITE bytes, else a write
// without stop and a read.
Result writeRead(uint8_t addr8, const std::vector<uint8_t> &tx, uint32_t rxLength, bool stop,
                 std::vector<uint8_t> &out);

// Copies the library's status record.
I2CLinkParams status();

// Slave side: waits up to timeoutMs for a slave event (I2C_SLAVE_RX_MSG,
// I2C_SLAVE_TX_REQUEST, ...) and returns it, or 0 on timeout or interrupt.
// A notified I2C_NOT_RESPONDING is returned as well.
uint32_t waitSlaveEvent(int timeoutMs);

// Keeps the library running for ms without waiting for anything.
void pumpFor(int ms);

}  // namespace tools::link
