// The adapter's end of the serial line, as its UART sees it at 19200 bit/s:
// a byte from the host is in once its stop bit has arrived, one line time
// after the byte before it; a byte to the host leaves bit by bit and is at
// the host one line time after it started, the next one starting then. No
// I/O and no clock of its own: the caller passes the time in nanoseconds.
#ifndef VANTIKSIM_PACER_H
#define VANTIKSIM_PACER_H

#include <cstddef>
#include <cstdint>
#include <deque>

namespace vantiksim {

// A start bit, 8 data bits and a stop bit at 19200 bit/s: 520.833 us.
inline constexpr uint64_t LINE_BYTE_NS = 10ull * 1000000000ull / 19200;

class LinePacer {
public:
    // byteNs 0: no pacing, every byte is through at once.
    explicit LinePacer(uint64_t byteNs) : byteNs(byteNs) {}

    // Host to adapter. A byte the host wrote, first seen at nowNs.
    void hostWrote(uint8_t b, uint64_t nowNs);
    // Bytes waiting to be received (the line is busy with them).
    size_t receiving() const { return st.rx.size(); }
    // The next byte whose stop bit is in by nowNs, and when it came in.
    bool received(uint64_t nowNs, uint8_t *b, uint64_t *atNs);

    // Adapter to host. Starts b at fromNs, or when the byte before it has
    // gone if that is later. Only while nothing is on the wire.
    void send(uint8_t b, uint64_t fromNs);
    bool sending() const { return st.txBusy; }
    // The byte on the wire, once it is at the host by nowNs, and when it got
    // there; the wire is free from then on.
    bool sent(uint64_t nowNs, uint8_t *b, uint64_t *atNs);

    // The earliest time at which received() or sent() has a byte; UINT64_MAX
    // for none.
    uint64_t nextDueNs() const;
    // The host went away: the byte on its way to it is lost.
    void dropSending() { st.txBusy = false; }

private:
    struct Arrival {
        uint8_t byte;
        uint64_t seenNs;  // when the host's write was seen
    };
    uint64_t byteNs;  // line time of one byte
    struct State {
        std::deque<Arrival> rx;  // host bytes on their way in, in order
        uint64_t rxFreeNs = 0;   // the stop bit of the last received byte
        bool txBusy = false;     // a byte is on the wire to the host
        uint8_t txByte = 0;      // that byte
        uint64_t txDoneNs = 0;   // when its stop bit is at the host
    } st;
    uint64_t rxDueNs() const;
};

}  // namespace vantiksim

#endif
