// In-memory stand-in for the serial port link: the test feeds the bytes the
// adapter "sends" and reads back what the library wrote, with the clock time
// of each byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace memport {

struct WrittenByte {
    uint64_t atMs;  // CLKNowMs() when written
    uint8_t byte;
};

void Reset();                                  // closed, nothing queued, nothing written
void Feed(const std::vector<uint8_t> &bytes);  // queued for PORTReadByte
size_t Pending();                              // bytes not yet read by the library
std::vector<uint8_t> TakeWritten();            // bytes written since the last call
const std::vector<WrittenByte> &History();     // every byte written since Reset
void FailNextOpen();
void StickReadable(bool on);  // the descriptor polls readable with no byte to read, as a hung-up device's does
// The port's first read takes every waiting byte, which its descriptor then
// no longer shows, as the real port's read-ahead does.
void ReadAhead(bool on);
bool IsOpen();

}  // namespace memport
