// A tap on the serial line between a host and the adapter emulator, for the
// benchmarks. It relays every byte at once, so the line keeps the emulator's
// pace, and counts what crossed: the bytes of each direction, and from the
// data frames what the adapter's bus did (bytes clocked, EEPROM write cycles
// started, addresses not acknowledged). A job's line limit is then computed
// from what was actually exchanged, whatever the host's program did: its
// bytes one after the other (the line carries one direction at a time), and
// the waits for the adapter that no byte on the line covered. Meant for a
// line without faults: a frame sent twice would be counted twice.
#ifndef BUSLINK_BENCH_LINE_TAP_H
#define BUSLINK_BENCH_LINE_TAP_H

#include <time.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Line time of a byte: a start bit, 8 data bits and a stop bit at 19200 bit/s.
inline constexpr double LINE_BYTE_S = 10.0 / 19200;

struct LineCounts {
    uint64_t hostBytes = 0;     // host to adapter
    uint64_t adapterBytes = 0;  // adapter to host
    uint64_t busBytes = 0;      // bytes clocked on the I2C bus, addresses included
    uint64_t writeCycles = 0;   // writes with data beyond the memory address that ended with a stop
    uint64_t nacks = 0;         // addresses not acknowledged (an EEPROM busy with its write cycle)
    uint32_t busHz = 100000;    // the bus clock of the bit rate the host opened with
    // How far the line's own clock stood forward, beyond its bytes, where
    // the adapter could not have answered yet (see LineTap).
    double waits = 0;

    LineCounts since(const LineCounts &earlier) const;
    // Both directions one after the other, as the line carries them.
    double lineSeconds() const { return static_cast<double>(hostBytes + adapterBytes) * LINE_BYTE_S; }
    // The line limit: the line's bytes, and the waits that no byte covered.
    double limitSeconds() const { return lineSeconds() + waits; }
};

// Reads data frames out of one direction of the line: SOF, a body with
// escaped bytes, EOF.
class FrameReader {
public:
    // Takes the next byte; true when it completed a frame whose checksum
    // holds, whose data bytes (without the checksum) are then in data().
    bool feed(uint8_t b);
    const std::vector<uint8_t> &data() const { return body; }
    // Bytes the frame took on the line, SOF, escapes and EOF included.
    size_t lineLength() const { return raw; }

private:
    bool inFrame = false;
    bool escaped = false;
    std::vector<uint8_t> body;
    size_t raw = 0;
};

// The line limit is a lower bound of the job's time: a clock that runs a
// byte time for each byte, in the order the bytes crossed, and stands
// forward only where the adapter had to wait, as the emulator does: an answer
// starts no sooner than the bus time after the command's last byte (a read's
// answer frames each when the bus has read their bytes), and an EEPROM in its
// write cycle acknowledges its address no sooner than the cycle's end. Where
// the line carried bytes meanwhile (the adapter's ACK, the next command, busy
// retries) the wait is hidden and adds nothing.
class LineTap {
public:
    // memoryAddressBytes: how many bytes of a write to the EEPROM are its
    // memory address, so that a write of only those starts no write cycle;
    // writeCycleS: the EEPROM's write cycle after each such write's stop.
    LineTap(uint32_t memoryAddressBytes, double writeCycleS)
        : addressBytes(memoryAddressBytes), writeCycle(writeCycleS) {}
    ~LineTap();
    LineTap(const LineTap &) = delete;
    LineTap &operator=(const LineTap &) = delete;

    // Opens the emulator's device and a pseudo-terminal for the host, and
    // starts relaying. False when either cannot be opened.
    bool start(const std::string &adapterDevice);
    // The device the host opens.
    const char *devicePath() const { return name; }
    LineCounts counts() const;
    // The counts and the CLOCK_MONOTONIC time at which the adapter's answer
    // to the last open (HA_OPEN_RSP) went through; false before any.
    bool opened(LineCounts *at, double *when) const;

private:
    // The master command that the adapter answers next.
    struct Command {
        bool owed = false;        // its answer has not come yet, or not all of it
        bool starts = false;      // it addresses a chip, which must be out of its write cycle
        uint8_t address = 0;      // the chip's 8-bit write address
        double end = 0;           // the line clock at its last byte
        uint64_t headBytes = 0;   // bus bytes before the first byte read
        uint64_t busBytes = 0;    // bus bytes of the whole command
        uint64_t readBytes = 0;   // bytes read that answer frames have brought so far
        bool writeCycle = false;  // it ends a write with data: a write cycle starts at its stop
    };

    void Run();
    bool Pass(int from, int to, bool fromHost);
    void HostFrame(const std::vector<uint8_t> &m);
    void AdapterFrame(const std::vector<uint8_t> &m, size_t lineLength);
    void Acknowledged();
    void Answered(size_t lineLength, uint64_t busBytesBefore);
    double BusSeconds(uint64_t bytes) const;

    uint32_t addressBytes;
    double writeCycle;
    int adapter = -1, host = -1, hostSide = -1;
    int wake[2] = {-1, -1};
    char name[128] = {};
    std::thread relay;

    mutable std::mutex guard;  // the fields below, shared with the relay thread
    LineCounts total;
    FrameReader fromHost, fromAdapter;
    Command command;
    uint8_t heldAddress = 0;    // the chip of the transfer a continuation goes on with
    uint64_t messageBytes = 0;  // bytes of the write message under way
    double freeAt[128] = {};    // line clock at which each 7-bit address's chip ends its write cycle
    bool openSeen = false;
    LineCounts atOpen;
    double openTime = 0;
};

double Seconds(clockid_t clock);

}  // namespace bench

#endif
