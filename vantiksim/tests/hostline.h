// A small host-side script for the emulator's tests: opens the device like
// a host does and speaks the line protocol by hand, so that every byte the
// emulator sends can be checked.
#ifndef VANTIKSIM_TESTS_HOSTLINE_H
#define VANTIKSIM_TESTS_HOSTLINE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec.h"

namespace vantiksim {

using Bytes = std::vector<uint8_t>;

struct LineItem {
    LineEvent kind;  // Ack, Nack, Rack, Init, Frame, BadChecksum or NullFrame
    uint8_t ch = 0;  // the ACK character
    Bytes data;      // the frame's data
    bool operator==(const LineItem &o) const { return kind == o.kind && ch == o.ch && data == o.data; }
};
std::string describe(const std::optional<LineItem> &item);

LineItem ack(uint8_t c);
LineItem frame(const Bytes &data);
LineItem single(LineEvent kind);

class HostLine {
public:
    explicit HostLine(const std::string &devicePath);
    ~HostLine();
    bool ok() const { return fd >= 0; }

    void send(const Bytes &bytes);
    void sendFrame(const Bytes &data) { send(encodeFrame(data)); }
    // The next thing the adapter sent, or nothing within timeoutMs.
    std::optional<LineItem> next(int timeoutMs = 2000);

    // Reset and INIT handshake; afterwards both sides stand at '+'.
    bool handshake();
    // Sends a command and expects the adapter's next ACK character for it.
    bool command(const Bytes &data);
    // Expects the next data frame and acknowledges it.
    std::optional<Bytes> reply(int timeoutMs = 2000);
    // command, then reply.
    std::optional<Bytes> transact(const Bytes &data);
    // Sends the host's next ACK character (acknowledges a received frame).
    void ackFrame();
    // CMD_OPEN as the library sends it, with own address 0x70; returns HA_OPEN_RSP.
    std::optional<Bytes> open(uint8_t logLevel = 0, uint8_t gcEnable = 0);

    uint8_t hostAck = '-';   // the host's ACK character
    uint8_t adapterAck = 0;  // the adapter's last ACK character
    // When set, the time each byte from the adapter was read is appended
    // (for the line's timing figures).
    std::vector<std::chrono::steady_clock::time_point> *byteTimes = nullptr;

private:
    int fd = -1;
    Receiver rx;
};

}  // namespace vantiksim

#endif
