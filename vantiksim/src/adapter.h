// The adapter: the line protocol (reset, INIT, ACK characters, acknowledged
// frames with resends, flow control) and the adapter messages on top of the
// simulated bus. No threads and no clock of its own: the caller passes the
// time in microseconds, so that everything here runs the same under test.
#ifndef VANTIKSIM_ADAPTER_H
#define VANTIKSIM_ADAPTER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "bus.h"
#include "codec.h"
#include "vantiksim.h"

namespace vantiksim {

// Silence after a data frame before the adapter asks with RACK, and the
// interval of its further attempts.
inline constexpr uint64_t RESEND_US = 1000000;
// How long the adapter waits for the host's '+' to its own INIT.
inline constexpr uint64_t INIT_ANSWER_US = 1000000;
// Messages waiting for the host beyond this are dropped (a 64 KiB read is
// about 3900 messages).
inline constexpr size_t MAX_QUEUED = 8192;

const char *messageName(uint8_t type);                // "CMD_OPEN", ...; "unknown" otherwise
std::string hexBytes(const uint8_t *data, size_t n);  // "11 AF 00"

class Adapter {
public:
    using TraceFn = std::function<void(const std::string &)>;
    enum class ReadStatus { Failed, Pending, Done };

    Adapter(Bus &bus, unsigned firmware, bool pace, TraceFn trace);

    // One byte from the host, in at nowUs (its stop bit).
    void receive(uint8_t b, uint64_t nowUs);
    // Runs the timers: RACK after silence, the wait for the INIT answer,
    // messages held back by bus timing.
    void tick(uint64_t nowUs);
    // The next byte for the line; false when there is none, XOFF holds it or
    // the adapter is stalled.
    bool popOutput(uint8_t *b);
    bool outputReady() const;
    // Earliest time at which tick() has something to do (the end of a
    // stall); UINT64_MAX for none.
    uint64_t nextDeadline(uint64_t nowUs) const;
    // The host closed the port: whatever waited for it is dropped.
    void lineClosed(uint64_t nowUs);

    // The firmware hangs from nowUs for forUs. Meanwhile it takes nothing
    // from its receive buffer (receive() and lineClosed() keep what comes,
    // in order), puts no byte on the line and runs no timers. The first call
    // with a time at or after the end resumes it as a hung firmware resumes:
    // first the timers that came due (a frame left unacknowledged gets its
    // RACK), then what waited in the buffer, all at the stall's end, as
    // the UART took it in already. A stall during a stall moves its end to
    // the later of the two and is not counted again.
    void stall(uint64_t nowUs, uint64_t forUs);

    void setFirmware(unsigned version) { dev.firmware = version; }
    bool injectMasterFault(uint8_t haType);

    // The external master. A write to the adapter's own address becomes
    // slave receive messages; other addresses go to the bus.
    bool externalWrite(uint8_t addr8, const std::vector<uint8_t> &bytes, uint64_t nowUs);
    // A read from the adapter's own address stays Pending until the host has
    // served it with CMD_SLAVE_TX; other addresses are read at once.
    ReadStatus externalReadBegin(uint8_t addr8, size_t n, uint64_t nowUs);
    ReadStatus externalReadStatus() const { return slave.status; }
    const std::vector<uint8_t> &externalReadBytes() const { return slave.got; }
    // Ends the read; a pending one is abandoned and fails.
    void externalReadEnd();

    Simulator::Stats stats() const {
        Simulator::Stats s = counts;
        s.hostZerosDropped = rx.zerosLost();
        return s;
    }
    // The receiver loses the next 0x00 body byte from the host, once; with
    // onlyType, the next one in a command of that message type.
    void loseNextBodyZero(uint8_t onlyType = 0) { rx.loseNextZero(onlyType); }
    uint8_t hostSlaveAddr() const { return dev.hostSlaveAddr; }

private:
    struct OutMsg {
        std::vector<uint8_t> bytes;
        uint64_t notBeforeUs = 0;  // bus timing: not framed before this
        bool sentBefore = false;   // a new attempt counts as a resend
    };
    struct Command;
    static const Command *findCommand(uint8_t type);

    struct LinkState {
        uint8_t adapterAck = '-';     // our ACK character: '-' until an INIT
        uint8_t lastRxAck = 0;        // the last ACK character from the host
        bool initAnswerWait = false;  // our INIT is out, the host's '+' not in yet
        uint64_t initAnswerDeadlineUs = 0;
        bool txInFlight = false;     // the front of txQueue is out, unacknowledged
        uint8_t txStartAck = 0;      // lastRxAck when it went out
        uint64_t txDeadlineUs = 0;   // silence until then brings a RACK
        bool outputPaused = false;   // XOFF seen, no XON yet
        std::deque<OutMsg> txQueue;  // messages for the host, in order
        std::deque<uint8_t> output;  // bytes for the line
    };
    struct DeviceState {
        unsigned firmware = 200;      // version reported by HA_OPEN_RSP
        uint8_t hostSlaveAddr = 0;    // own slave address; 0 = none until CMD_OPEN
        uint16_t busTimeOut = 0;      // ms, as the host sent it
        uint8_t masterBitRate = 1;    // 1 = 100 kbit/s, 2 = 400 kbit/s
        uint8_t slaveRxGCEnable = 0;  // non-zero: general calls reach the host
        uint8_t logLevel = 0;         // non-zero: HA_LOG texts are sent
        uint16_t slaveRxBufSize = 0;  // the host's slave receive buffer size
        uint8_t pendingFault = 0;     // answers the next master command instead
    };
    // What the UART took in during a stall: a byte, or the host's close.
    struct Held {
        bool close;
        uint8_t byte;
    };
    struct StallState {
        bool active = false;
        uint64_t fromUs = 0;    // when the firmware hung
        uint64_t untilUs = 0;   // when it goes on
        std::deque<Held> held;  // waiting for it, in the order they came
    };
    struct SlaveTxState {
        ReadStatus status = ReadStatus::Failed;  // of the last external read
        size_t want = 0;                         // bytes the external master reads
        std::vector<uint8_t> got;                // bytes it has read
    };

    Bus &bus;
    BusMaster master;    // the adapter as bus master
    BusMaster external;  // the other master on the bus
    bool pace;
    TraceFn traceFn;
    Receiver rx;
    LinkState link;
    DeviceState dev;
    SlaveTxState slave;
    StallState stalled;
    Simulator::Stats counts;

    void trace(const std::string &line);
    void hostError(const std::string &what);
    void emitChar(uint8_t c, const char *what);
    void emitAck();  // our current ACK character
    void emitFrame(OutMsg &m);
    bool stalledAt(uint64_t nowUs);
    void endStall();
    void take(uint8_t b, uint64_t nowUs);
    void runTimers(uint64_t nowUs);
    void closeLine();
    void onAck(uint8_t c, uint64_t nowUs);
    void onFrame(uint64_t nowUs);
    void onInit(uint64_t nowUs);
    bool sendable() const;
    void trySend(uint64_t nowUs);
    void resend(uint64_t nowUs);
    void clearDeviceState();
    void resetDevice();
    void queue(std::vector<uint8_t> bytes, uint64_t notBeforeUs = 0);
    void logText(const char *text);
    uint64_t busUs(size_t bytes) const;
    bool isOwnAddress(uint8_t addr8) const;
    void dropSlaveRequests();
    void endSlaveRead(ReadStatus result);

    void handleMessage(const uint8_t *m, size_t n, uint64_t nowUs);
    bool admitMaster(const Command &c);
    void writeChunk(const uint8_t *data, size_t k, bool stop, size_t extraBytes, uint64_t nowUs);
    void readBytes(uint16_t len, bool stop, size_t extraBytes, uint64_t nowUs);
    void answerNotHeld(const char *what);
    void answerNack(uint64_t nowUs);

    // Command handlers, reached through the command table.
    void cmdOpen(const uint8_t *m, size_t n, uint64_t nowUs);
    void cmdMasterTx(const uint8_t *m, size_t n, uint64_t nowUs);
    void cmdMasterTxMore(const uint8_t *m, size_t n, uint64_t nowUs);
    void cmdMasterRx(const uint8_t *m, size_t n, uint64_t nowUs);
    void cmdMasterTxRx(const uint8_t *m, size_t n, uint64_t nowUs);
    void cmdSlaveTx(const uint8_t *m, size_t n, uint64_t nowUs);
    void cmdClose(const uint8_t *m, size_t n, uint64_t nowUs);
    void cmdChangeSlaveAddr(const uint8_t *m, size_t n, uint64_t nowUs);
    void cmdChangeGcEnable(const uint8_t *m, size_t n, uint64_t nowUs);
};

}  // namespace vantiksim

#endif
