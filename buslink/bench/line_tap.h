// A tap on the serial line between a host and the adapter emulator, for the
// benchmarks. It relays every byte at once, so the line keeps the emulator's
// pace, and counts what crossed: the bytes of each direction, and from the
// data frames what the adapter's bus did (bytes clocked, EEPROM write cycles
// started, addresses not acknowledged). A job's line limit is then computed
// from what was actually exchanged, whatever the host's program did. Meant
// for a line without faults: a frame sent twice would be counted twice.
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
    uint64_t busCommands = 0;   // master commands on the bus: a start and a stop each
    uint64_t writeCycles = 0;   // writes with data beyond the memory address that ended with a stop
    uint64_t nacks = 0;         // addresses not acknowledged (an EEPROM busy with its write cycle)
    uint32_t busHz = 100000;    // the bus clock of the bit rate the host opened with

    LineCounts since(const LineCounts &earlier) const;
    // Both directions one after the other, as if the line were one wire.
    double lineSeconds() const { return static_cast<double>(hostBytes + adapterBytes) * LINE_BYTE_S; }
    // 9 clocks a byte and 2 a command, as the emulator's bus.
    double busSeconds() const { return static_cast<double>(busBytes * 9 + busCommands * 2) / busHz; }
    // The line's own limit: the bytes exchanged, the bus time and the write cycles.
    double limitSeconds(double writeCycleS) const {
        return lineSeconds() + busSeconds() + static_cast<double>(writeCycles) * writeCycleS;
    }
};

// Reads data frames out of one direction of the line: SOF, a body with
// escaped bytes, EOF.
class FrameReader {
public:
    // Takes the next byte; true when it completed a frame whose checksum
    // holds, whose data bytes (without the checksum) are then in data().
    bool feed(uint8_t b);
    const std::vector<uint8_t> &data() const { return body; }

private:
    bool inFrame = false;
    bool escaped = false;
    std::vector<uint8_t> body;
};

class LineTap {
public:
    // memoryAddressBytes: how many bytes of a write to the EEPROM are its
    // memory address, so that a write of only those starts no write cycle.
    explicit LineTap(uint32_t memoryAddressBytes) : addressBytes(memoryAddressBytes) {}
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
    void Run();
    bool Pass(int from, int to, bool fromHost);
    void HostFrame(const std::vector<uint8_t> &m);
    void AdapterFrame(const std::vector<uint8_t> &m);

    uint32_t addressBytes;
    int adapter = -1, host = -1, hostSide = -1;
    int wake[2] = {-1, -1};
    char name[128] = {};
    std::thread relay;

    mutable std::mutex guard;  // the fields below, shared with the relay thread
    LineCounts total;
    FrameReader fromHost, fromAdapter;
    LineCounts last;            // what the last master command added, undone when it is not acknowledged
    uint64_t messageBytes = 0;  // bytes of the write message under way
    bool openSeen = false;
    LineCounts atOpen;
    double openTime = 0;
};

double Seconds(clockid_t clock);

}  // namespace bench

#endif
