/*
 * Implements the PORT functions on in-memory queues. Feed puts bytes in rx, PORTReadByte takes
 * them out, and written bytes land in both written and history. The descriptor handed out by
 * PORTFd must follow rx, so the functions that change rx end in SyncReadiness. With read-ahead on,
 * bytes pass through ahead, where the descriptor does not show them and only PORTRxAhead tells of
 * them.
 */
#include "memport.h"

#include <cstring>
#include <deque>
#include <utility>

#include "clock.h"
#include "platform.h"
#include "port.h"

namespace {

struct MemPort {
    bool open = false;
    bool failOpen = false;
    bool lastOpenFailed = false;
    std::deque<uint8_t> rx;
    bool readAhead = false;
    std::deque<uint8_t> ahead;  // read ahead from rx, not yet taken
    std::vector<uint8_t> written;
    std::vector<memport::WrittenByte> history;
};

MemPort Mem;

// Readable while bytes wait, as a serial port's descriptor is. Made once and
// kept for the process, so that Reset leaves no watch on a closed descriptor.
struct Readiness {
    ReadySignal Signal;
    bool Stuck = false;  // readable whether bytes wait or not
};

Readiness &Ready() {
    static Readiness r;
    return r;
}

void SyncReadiness() {
    Readiness &r = Ready();
    // Only rx counts here: bytes in ahead leave the signal clear, unless Stuck holds it set.
    r.Signal.Set(!Mem.rx.empty() || r.Stuck);
}

void Put(uint8_t b) {
    Mem.written.push_back(b);
    Mem.history.push_back({CLKNowMs(), b});
}

}  // namespace

namespace memport {

void Reset() {
    // Stuck lives outside Mem and survives this, so a test that set it must call
    // StickReadable(false).
    Mem = MemPort{};
    SyncReadiness();
}
void Feed(const std::vector<uint8_t> &bytes) {
    Mem.rx.insert(Mem.rx.end(), bytes.begin(), bytes.end());
    SyncReadiness();
}
size_t Pending() { return Mem.rx.size() + Mem.ahead.size(); }
// Empties written but not history, which keeps its entries until Reset.
std::vector<uint8_t> TakeWritten() { return std::exchange(Mem.written, {}); }
const std::vector<WrittenByte> &History() { return Mem.history; }
void FailNextOpen() { Mem.failOpen = true; }
void StickReadable(bool on) {
    Ready().Stuck = on;
    SyncReadiness();
}
void ReadAhead(bool on) { Mem.readAhead = on; }
bool IsOpen() { return Mem.open; }

}  // namespace memport

int PORTOpen(MSGWnd, int32_t, int32_t, uint8_t, const char *, const char *) {
    // The request is used up by this attempt, while lastOpenFailed keeps the outcome for
    // PORTOpenFailure until the next one.
    Mem.lastOpenFailed = std::exchange(Mem.failOpen, false);
    if (Mem.lastOpenFailed)
        return 0;
    Mem.open = true;
    return 1;
}

const PortOpenFailure &PORTOpenFailure() {
    static PortOpenFailure failure;
    failure.Kind = Mem.lastOpenFailed ? PortFailure::Other : PortFailure::None;
    return failure;
}

void PORTClose() {
    Mem.open = false;
    // Bytes read ahead are lost with the port, but those still in rx wait for the next open.
    Mem.ahead.clear();
}

int PORTReadByte(uint8_t *dest) {
    if (!Mem.open)
        return 0;
    // Refills only when ahead is empty, which keeps the bytes in order. With 3 bytes waiting, the
    // first read returns one, leaves PORTRxAhead at 2 and clears the signal.
    if (Mem.readAhead && Mem.ahead.empty()) {
        Mem.ahead.assign(Mem.rx.begin(), Mem.rx.end());
        Mem.rx.clear();
    }
    std::deque<uint8_t> &from = Mem.ahead.empty() ? Mem.rx : Mem.ahead;
    if (from.empty())
        return 0;
    *dest = from.front();
    from.pop_front();
    SyncReadiness();
    return 1;
}

uint32_t PORTRxAhead() { return Mem.open ? static_cast<uint32_t>(Mem.ahead.size()) : 0; }

int PORTFd() { return Mem.open ? Ready().Signal.Handle() : -1; }

uint32_t PORTWriteBlock(uint32_t count, const uint8_t *bytes) {
    if (Mem.open)
        for (uint32_t i = 0; i < count; i++)
            Put(bytes[i]);
    // Returns 0 on a closed port as well, where the bytes are dropped unrecorded.
    return 0;
}

uint32_t PORTWriteBlock(const char *text) {
    return PORTWriteBlock(static_cast<uint32_t>(std::strlen(text)), reinterpret_cast<const uint8_t *>(text));
}

uint32_t PORTWriteBytes(uint32_t count, const uint8_t *bytes) { return PORTWriteBlock(count, bytes); }

uint32_t PORTWriteByte(uint32_t byte) {
    if (Mem.open)
        Put(static_cast<uint8_t>(byte));
    return 0;
}
