/*
 * Drives the emulator's device from the host side, one byte at a time. Bytes read go through the
 * receiver, which next() polls until a whole item is there; the other reading methods are built on
 * it. The handshake has to come before the first command, because it sets both ACK characters from
 * which later ones are derived. There are no retries: an unexpected item or a timeout ends the
 * step as failed.
 */
#include "hostline.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "vantiksim.h"

namespace vantiksim {

// Fields that do not apply stay zero or empty, so items from next() can be compared with ==
// against ones built here.
LineItem ack(uint8_t c) { return LineItem{LineEvent::Ack, c, {}}; }
LineItem frame(const Bytes &data) { return LineItem{LineEvent::Frame, 0, data}; }
LineItem single(LineEvent kind) { return LineItem{kind, 0, {}}; }

std::string describe(const std::optional<LineItem> &item) {
    if (!item)
        return "nothing";
    switch (item->kind) {
    case LineEvent::Ack:
        return std::string("ACK '") + char(item->ch) + "'";
    case LineEvent::Nack:
        return "NACK";
    case LineEvent::Rack:
        return "RACK";
    case LineEvent::Init:
        return "INIT";
    case LineEvent::Frame: {
        std::string s = "frame";
        // Room for a space, two hex digits and the terminating NUL.
        char buf[4];
        for (uint8_t b : item->data) {
            std::snprintf(buf, sizeof buf, " %02X", b);
            s += buf;
        }
        return s;
    }
    default:
        return "broken frame";
    }
}

HostLine::HostLine(const std::string &devicePath) {
    // Non-blocking, so that read returns at once and next() can keep its own deadline with poll.
    // If opening fails, fd stays negative and ok() reports it.
    fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);  // no flow control: a stray XON/XOFF shows up as a byte
    tcsetattr(fd, TCSANOW, &tio);
}

HostLine::~HostLine() {
    if (fd >= 0)
        close(fd);
}

void HostLine::send(const Bytes &bytes) {
    size_t done = 0;
    // A non-blocking write may take only part of the bytes, so done marks where the next one goes
    // on.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

std::optional<LineItem> HostLine::next(int timeoutMs) {
    // Fixed once, so bytes that complete no item do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        uint8_t b;
        if (::read(fd, &b, 1) == 1) {
            if (byteTimes != nullptr)
                byteTimes->push_back(std::chrono::steady_clock::now());
            const LineEvent e = rx.push(b);
            if (e == LineEvent::Ack)
                return ack(rx.lastChar());
            if (e == LineEvent::Frame)
                return frame(Bytes(rx.data(), rx.data() + rx.size()));
            if (e != LineEvent::None)
                return single(e);
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than a millisecond rounds down to zero and counts as over; a negative value must
        // not reach poll, which would then wait without limit.
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
    }
}

bool HostLine::handshake() {
    send({0x1B, 0x1B, 0x1B, INIT});
    if (next() != ack('+') || next() != single(LineEvent::Init))
        return false;
    send({'+'});
    hostAck = '+';
    adapterAck = '+';
    return true;
}

bool HostLine::command(const Bytes &data) {
    sendFrame(data);
    // The adapter's character moves on for each accepted command. adapterAck is updated only on a
    // match, so a failed command leaves it as it was.
    const uint8_t expected = nextAckChar(adapterAck);
    if (next() != ack(expected))
        return false;
    adapterAck = expected;
    return true;
}

void HostLine::ackFrame() {
    hostAck = nextAckChar(hostAck);
    send({hostAck});
}

std::optional<Bytes> HostLine::reply(int timeoutMs) {
    const std::optional<LineItem> item = next(timeoutMs);
    if (!item || item->kind != LineEvent::Frame)
        return std::nullopt;
    ackFrame();
    return item->data;
}

std::optional<Bytes> HostLine::transact(const Bytes &data) {
    if (!command(data))
        return std::nullopt;
    return reply();
}

std::optional<Bytes> HostLine::open(uint8_t logLevel, uint8_t gcEnable) {
    // Own address 0x70, bus timeout 1000 ms, bit rate 1, slave buffer 512.
    return transact({CMD_OPEN, 0x70, 0x03, 0xE8, 0x01, gcEnable, logLevel, 0x02, 0x00});
}

}  // namespace vantiksim
