// The buslink program's link, on the library's blocking calls (bus.h): one
// open handle per process, used from one thread only (the program's main
// thread, the studio's worker), with the program's interrupt flag, its
// reopening of a failed link and what the diagnostic log shows of the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "args.h"
#include <buslink/bus.h>

namespace tools::link {

// The common options' settings and what only some commands change.
struct Settings : LinkOptions {
    uint8_t ownAddress8 = 0xFE;  // the adapter's own slave address
    bool generalCall = false;    // receive general call messages as slave
};

// The longest single read or write, and the longest slave reply.
constexpr uint32_t MASTER_BUF_SIZE = BUS_BUFFER_SIZE;
constexpr uint32_t SLAVE_RX_BUF_SIZE = BUS_BUFFER_SIZE;
constexpr uint32_t MAX_SLAVE_REPLY = BUS_BUFFER_SIZE;

// The first firmware version (2.00) with the combined write-then-read and
// reads that another message may follow.
constexpr uint32_t FIRMWARE_2 = 200;

enum class Outcome {
    Done,         // the call did what was asked
    Refused,      // the library refused the call: code is its result
    Failed,       // the library notified another outcome: code is that event
    Timeout,      // nothing was notified before the call's limit
    Interrupted,  // Ctrl-C (or SIGTERM) arrived
};

struct Result {
    Outcome outcome = Outcome::Done;
    uint32_t code = 0;
    bool ok() const { return outcome == Outcome::Done; }
};

// The outcome of a bus.h result code.
Result fromCode(uint32_t code);

// SIGINT and SIGTERM set a flag that the program looks at between calls: a
// call under way is finished first, so that a page write is never cut in
// two. The program then closes the link and reports how far it got.
void installInterruptHandler();
bool interrupted();
// The flag raised or lowered by the program itself (a window's Cancel).
void setInterrupted(bool on);

// One master call as the link made it, for a program's transaction log.
struct Transfer {
    std::chrono::system_clock::time_point start;
    std::chrono::microseconds duration{0};
    uint8_t addr8 = 0;
    std::vector<uint8_t> written;  // the bytes sent (empty for a read alone)
    bool reads = false;            // a read followed (or was the call)
    std::vector<uint8_t> read;     // the bytes read, when it succeeded
    uint32_t code = 0;             // the bus.h result
};
// Told after each write, read and write-read on the thread that made it;
// an empty function (the default) tells nobody.
void setObserver(std::function<void(const Transfer &)> observer);

// Opens the link (on the device path, or the COM number) and waits for the
// adapter's answer. Interrupted when Ctrl-C came during the open.
Result open(const Settings &settings);
// Closes the link if it is open; safe to call at any time.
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
               result.code == I2C_ERR_OP_IN_PROGRESS || result.code == I2C_ERR_IN_PROGRESS ||
               result.code == BUS_ERR_HANDLE;
    case Outcome::Failed:
        return result.code == I2C_NOT_RESPONDING || result.code == I2C_ERR_NOT_ACCEPTED;
    case Outcome::Done:
    case Outcome::Interrupted:
        break;
    }
    return false;
}

// What this run has seen of the line, for telling a noisy line from an
// absent adapter: the library's line counts of every session so far, taken
// at each close.
struct LineReport {
    unsigned checksumErrors = 0;  // frames from the adapter that arrived garbled
    unsigned resends = 0;         // frames sent again after a NACK or an old ACK character
    unsigned notAcked = 0;        // sends given up after the adapter answered every try with a NACK
    unsigned reopens = 0;         // opens after a failure
    bool answered = false;        // an open completed in this run
    bool counted = false;         // a session's counts were taken
    bool noisy() const { return checksumErrors + resends + notAcked > 0; }
};
LineReport lineReport();
// The library's line counts of the open session (zeros when none is open).
BusLineStats lineStats();
// The session's count of signs of a poor line (garbled frames, resends,
// NACKs, resynchronisations, repeats): when it stays the same across reads
// that disagree, the line did not cause the difference.
uint64_t lineTroubles();
bool isOpen();
uint32_t firmwareVersion();  // 200 = 2.00; 0 before open
// The receive mode of the last open: I2C_RX_WIRE or I2C_RX_TICK.
uint32_t receiveMode();
// BUS_ACCESS_DIRECT, or BUS_ACCESS_DAEMON when a buslinkd holds the adapter.
uint32_t access();

// Master write of data with a stop (may be empty: an address-only write).
Result write(uint8_t addr8, const std::vector<uint8_t> &data);
// Master read of length bytes with a stop, appended to out.
Result read(uint8_t addr8, uint32_t length, std::vector<uint8_t> &out);
// Write, repeated start, read of rxLength bytes appended to out, stop.
Result writeRead(uint8_t addr8, const std::vector<uint8_t> &tx, uint32_t rxLength, std::vector<uint8_t> &out);
// Messages joined by repeated starts (BusTransfer); failedMessage receives
// the index of the message that failed.
Result transfer(std::vector<BusMessage> &messages, uint32_t &failedMessage);

// Copies the library's status record.
I2CLinkParams status();

// Slave side: what another master did.
struct SlaveEvent {
    uint32_t event = 0;  // I2C_SLAVE_RX_MSG or I2C_SLAVE_TX_REQUEST
    uint32_t info = 0;   // I2C_SLAVE_RX_MSG: the adapter's information byte
    std::vector<uint8_t> data;
};
// Waits up to timeoutMs for a slave event; Timeout when none came.
Result waitSlave(int timeoutMs, SlaveEvent &event);
// The bytes the next (or the waiting) reader gets.
Result slaveReply(const std::vector<uint8_t> &data);

}  // namespace tools::link
