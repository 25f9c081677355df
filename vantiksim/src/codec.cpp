/*
 * Builds stuffed frames for sending and takes received ones apart. encodeFrame does the sending
 * side in one call. On the receiving side, Receiver::push is fed one line byte at a time: control
 * characters act at once, other bytes go through store into the raw buffer and running sum, and
 * the end character has endOfFrame judge what was gathered. Everything the receiver remembers sits
 * in st, so replacing st is a full restart.
 */
#include "codec.h"

#include <algorithm>
#include <array>

namespace vantiksim {

namespace {

// The thirteen values that never travel unstuffed inside a frame body: the
// frame characters, the escape itself, the reset ESC and XON/XOFF.
constexpr std::array<uint8_t, 13> RESERVED = {
    0x11, 0x13, 0x1B, 0x24, 0x2B, 0x2D, 0x30, 0x31, 0x49, 0x4E, 0x52, 0x5B, 0x5D,
};

}  // namespace

bool isReserved(uint8_t b) { return std::find(RESERVED.begin(), RESERVED.end(), b) != RESERVED.end(); }

uint8_t nextAckChar(uint8_t current) { return current == '0' ? '1' : '0'; }

uint8_t checksum(const uint8_t *data, size_t n) {
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
    return static_cast<uint8_t>(-sum);
}

std::vector<uint8_t> encodeFrame(const uint8_t *data, size_t n) {
    std::vector<uint8_t> out;
    out.reserve(2 * (n + 1) + 2);
    auto put = [&out](uint8_t b) {
        if (isReserved(b)) {
            out.push_back(ESCAPE);
            // Every reserved value is below 0x80, so its complement has the top bit set and is not
            // reserved itself: 0x5B travels as 0x24 0xA4.
            out.push_back(static_cast<uint8_t>(~b));
        } else {
            out.push_back(b);
        }
    };
    out.push_back(FRAME_SOF);
    for (size_t i = 0; i < n; ++i)
        put(data[i]);
    put(checksum(data, n));
    out.push_back(FRAME_EOF);
    return out;
}

// A reset of the line keeps the fault switch and its count: they belong to
// the test, not to the adapter.
void Receiver::reset() {
    const bool loseZero = st.loseZero;
    const uint8_t loseZeroType = st.loseZeroType;
    const uint64_t zerosLost = st.zerosLost;
    st = State{};
    st.loseZero = loseZero;
    st.loseZeroType = loseZeroType;
    st.zerosLost = zerosLost;
}

void Receiver::store(uint8_t b) {
    if (st.rxEscape) {
        st.rxEscape = false;
        b = static_cast<uint8_t>(~b);
    }
    // A requested type can be compared only once the first body byte is stored, at rxPos 2, so
    // that byte itself is not lost when a type is set.
    const bool typeMatches = st.loseZeroType == 0 || (st.rxPos >= 2 && st.rxRaw[1] == st.loseZeroType);
    if (st.rxPos >= 1 && st.rxPos <= MAX_BODY && b == 0x00 && st.loseZero && typeMatches) {
        st.loseZero = false;
        ++st.zerosLost;
        return;
    }
    if (st.rxPos >= 1 && st.rxPos <= MAX_BODY) {
        st.rxRaw[st.rxPos] = b;
        st.rxSum = static_cast<uint8_t>(st.rxSum + b);
        ++st.rxPos;
    }
}

LineEvent Receiver::endOfFrame() {
    const uint32_t pos = st.rxPos;
    st.rxPos = 0;
    // The zero test comes first because pos is unsigned and pos - 1 would wrap. SOF alone gives 1
    // and one body byte gives 2; both are null frames.
    if (pos == 0 || pos - 1 < 2)
        return LineEvent::NullFrame;
    if (st.rxSum != 0)
        return LineEvent::BadChecksum;
    // SOF's position and the checksum are not data: a full body leaves pos at 20, so 18 bytes are
    // copied, exactly MAX_DATA.
    st.rxLen = pos - 2;
    std::copy(st.rxRaw + 1, st.rxRaw + 1 + st.rxLen, st.RxData);
    return LineEvent::Frame;
}

LineEvent Receiver::push(uint8_t b) {
    // Flow control may fall between the ESCs of a reset without breaking it.
    if (b == RESET_ESC) {
        if (++st.escRun < 3)
            return LineEvent::None;
        reset();
        return LineEvent::Reset;
    }
    if (b != XON && b != XOFF)
        st.escRun = 0;
    switch (b) {
    case XON:
        return LineEvent::Xon;
    case XOFF:
        return LineEvent::Xoff;
    case ESCAPE:
        st.rxEscape = true;
        return LineEvent::None;
    case '+':
    case '-':
    case '0':
    case '1':
        st.lastChar = b;
        return LineEvent::Ack;
    case INIT:
        st.rxEscape = false;
        return LineEvent::Init;
    case NACK:
        return LineEvent::Nack;
    case RACK:
        return LineEvent::Rack;
    case FRAME_SOF:
        st.rxEscape = false;
        st.rxSum = 0;
        st.rxPos = 1;
        return LineEvent::None;
    case FRAME_EOF:
        return endOfFrame();
    default:
        store(b);
        return LineEvent::None;
    }
}

}  // namespace vantiksim
