/*
 * Implements the data link's DL functions on one global record, which the fakedl functions prepare
 * and inspect. Calls from the layer above are logged there and answered with results chosen
 * beforehand. Deliver runs the other way: it stores a message and calls the callback that DLOpen
 * recorded, which may fetch it with DLGetRxData and release it with DLTxAck. Nothing is locked or
 * queued, so events run on the caller's stack.
 */
#include "fake_datalink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fakedl {
namespace {

struct Fake {
    std::vector<TxCall> txCalls;
    std::vector<std::string> journal;
    uint32_t nextTxResult = 0;
    uint32_t nextOpenResult = 0;
    const uint8_t *heldData = nullptr;  // the data link keeps the caller's pointer
    uint32_t heldLen = 0;
    DLLinkParams openParams{};
    std::string openDevice;
    PortOpenFailure portFailure;
    MSGWnd openWnd = nullptr;
    uintptr_t openReserved = 0;
    Bytes rx;
    bool rxPending = false;
    bool takenAgain = false;
    std::vector<std::string> told;
};

Fake F;

// Hands out the chosen result and puts 0 back, which limits a chosen failure to one call.
uint32_t Take(uint32_t &next) {
    uint32_t rc = next;
    next = 0;
    return rc;
}

}  // namespace

// Also drops the registered callback, so Raise does nothing until the next DLOpen.
void Reset() { F = Fake{}; }

void Forget() {
    F.txCalls.clear();
    F.journal.clear();
}
void FailNextTxData(uint32_t code) { F.nextTxResult = code; }
void FailNextOpen(uint32_t code) { F.nextOpenResult = code; }
void SetPortFailure(const PortOpenFailure &failure) { F.portFailure = failure; }
const std::vector<TxCall> &TxCalls() { return F.txCalls; }

std::vector<Bytes> Accepted() {
    std::vector<Bytes> frames;
    for (const TxCall &c : F.txCalls)
        if (c.result == 0)
            frames.push_back(c.bytes);
    return frames;
}

// Reads through the caller's own pointer at this moment, so a buffer changed after DLTxData shows
// its new bytes. That buffer must still exist.
Bytes Held() { return F.heldData ? Bytes(F.heldData, F.heldData + F.heldLen) : Bytes{}; }
const std::vector<std::string> &Journal() { return F.journal; }
void Note(const std::string &entry) { F.journal.push_back(entry); }
int Count(const std::string &entry) { return static_cast<int>(std::ranges::count(F.journal, entry)); }
const DLLinkParams &OpenParams() { return F.openParams; }
std::string OpenDevice() { return F.openDevice; }
MSGWnd OpenWnd() { return F.openWnd; }
uintptr_t OpenReserved() { return F.openReserved; }

void Raise(uint32_t event) {
    if (F.openParams.CallBack != nullptr)
        F.openParams.CallBack(event);
}

void Deliver(const Bytes &message) {
    // The message is in place before the event, since the callback may read and acknowledge it
    // before Raise returns. A message still pending is replaced.
    F.rx = message;
    F.rxPending = true;
    Raise(DL_EV_RX_DATA);
}

bool RxPending() { return F.rxPending; }

void TakenAgain(bool on) { F.takenAgain = on; }

const std::vector<std::string> &Told() { return F.told; }

}  // namespace fakedl

using fakedl::F;

uint32_t DLOpen(MSGWnd wnd, uintptr_t reserved, const DLLinkParams *params) {
    F.journal.push_back("open");
    F.openWnd = wnd;
    F.openReserved = reserved;
    // The record is kept even when the chosen result is a failure, so Raise reaches this callback
    // then too.
    F.openParams = *params;
    F.openDevice = params->DevicePath != nullptr ? params->DevicePath : "";
    F.openParams.DevicePath = nullptr;  // read during the call only
    return fakedl::Take(F.nextOpenResult);
}

void DLClose() { F.journal.push_back("close"); }

const PortOpenFailure &DLPortFailure() { return F.portFailure; }

void DLGetLineStats(DLLineStats *dest) { *dest = DLLineStats{}; }

uint32_t DLTxData(uint32_t length, const uint8_t *data) {
    F.journal.push_back("tx");
    uint32_t rc = fakedl::Take(F.nextTxResult);
    F.txCalls.push_back({fakedl::Bytes(data, data + length), rc});
    // A refused frame is listed in txCalls, but Held and takenAgain stay with the last accepted
    // one.
    if (rc == 0) {
        F.heldData = data;
        F.heldLen = length;
        F.takenAgain = false;
    }
    return rc;
}

bool DLTxTakenAgain() { return F.takenAgain; }

void DLExpectRxFrame(uint8_t firstByte, uint32_t bodyBytes) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%#x: %u", firstByte, bodyBytes);
    F.told.push_back(entry);
}

uint32_t DLTxAck() {
    F.journal.push_back("ack");
    if (!F.rxPending)
        return DL_ERR_NO_FRAME;
    F.rxPending = false;
    return 0;
}

int32_t DLGetRxData(int32_t maxLen, uint8_t *dest) {
    if (!F.rxPending || maxLen <= 0)
        return 0;
    // A longer message is cut to maxLen and stays pending, so each call starts at its first byte:
    // with 10 bytes waiting and maxLen 4, two calls both return the first 4.
    int32_t n = std::min(maxLen, static_cast<int32_t>(F.rx.size()));
    std::memcpy(dest, F.rx.data(), static_cast<size_t>(n));
    return n;
}
