// Line codec of the adapter: frame characters, byte stuffing, checksum, and
// the receiver that turns line bytes into line events.
#ifndef VANTIKSIM_CODEC_H
#define VANTIKSIM_CODEC_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantiksim {

inline constexpr uint8_t FRAME_SOF = 0x5B;  // '['
inline constexpr uint8_t FRAME_EOF = 0x5D;  // ']'
inline constexpr uint8_t ESCAPE = 0x24;     // '$': next byte is the complement of a reserved one
inline constexpr uint8_t INIT = 0x49;       // 'I'
inline constexpr uint8_t NACK = 0x4E;       // 'N'
inline constexpr uint8_t RACK = 0x52;       // 'R'
inline constexpr uint8_t RESET_ESC = 0x1B;  // three in a row reset the adapter
inline constexpr uint8_t XON = 0x11;
inline constexpr uint8_t XOFF = 0x13;

inline constexpr size_t MAX_DATA = 18;  // data bytes in one frame
inline constexpr size_t MAX_BODY = 19;  // data bytes plus checksum

bool isReserved(uint8_t b);
// The ACK character that acknowledges the next data frame: '0' after '+'
// or '1' (and after '-'), '1' after '0'.
uint8_t nextAckChar(uint8_t current);
// Two's complement of the 8-bit sum: data plus checksum sum to 0.
uint8_t checksum(const uint8_t *data, size_t n);
// SOF, the stuffed data and checksum, EOF.
std::vector<uint8_t> encodeFrame(const uint8_t *data, size_t n);
inline std::vector<uint8_t> encodeFrame(const std::vector<uint8_t> &data) {
    return encodeFrame(data.data(), data.size());
}

enum class LineEvent {
    None,  // byte consumed, nothing complete
    Ack,   // an ACK character (see Receiver::lastChar)
    Nack,
    Rack,
    Init,
    Xon,
    Xoff,
    Reset,  // the third ESC in a row
    Frame,  // a data frame with a good checksum (see Receiver::data)
    BadChecksum,
    NullFrame,  // EOF without SOF, or fewer than two body bytes
};

// The byte table of the line. Frame characters take effect wherever they
// stand, even inside a frame; bytes beyond the 19th body byte are dropped
// unseen, so every index stays in bounds.
class Receiver {
public:
    LineEvent push(uint8_t b);
    void reset();
    // A fault on request: the next 0x00 body byte (as un-stuffed) is lost
    // unseen, once; with onlyType, only one of a frame whose first body byte
    // (its message type) is onlyType. The frame's sum does not change, so
    // the frame passes.
    void loseNextZero(uint8_t onlyType = 0) {
        st.loseZero = true;
        st.loseZeroType = onlyType;
    }
    uint64_t zerosLost() const { return st.zerosLost; }
    uint8_t lastChar() const { return st.lastChar; }
    const uint8_t *data() const { return st.RxData; }
    size_t size() const { return st.rxLen; }

private:
    struct State {
        uint32_t rxPos = 0;                // 0 outside a frame, else 1 + body bytes stored (<= 20)
        uint8_t rxSum = 0;                 // sum of the stored body bytes
        bool rxEscape = false;             // the next ordinary byte is to be complemented
        uint8_t rxRaw[MAX_BODY + 1] = {};  // body bytes at positions 1..19
        uint8_t RxData[MAX_DATA] = {};     // data of the last good frame
        size_t rxLen = 0;                  // its length, 1..18
        uint8_t escRun = 0;                // ESC bytes in a row, towards a reset
        uint8_t lastChar = 0;              // the ACK character of the last Ack event
        bool loseZero = false;             // the next 0x00 body byte is to be lost
        uint8_t loseZeroType = 0;          // ... in a frame of this message type; 0 = any
        uint64_t zerosLost = 0;            // body bytes lost so far
    } st;
    LineEvent endOfFrame();
    void store(uint8_t b);
};

}  // namespace vantiksim

#endif
