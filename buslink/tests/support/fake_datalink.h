// Recording stand-in for the data link under the I2C link: keeps every frame
// handed to DLTxData (bytes copied at the call), counts the other calls in
// order, lets a test choose the next results, and plays the adapter's side by
// offering a received message and raising events through the registered
// callback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datalink.h"

namespace fakedl {

using Bytes = std::vector<uint8_t>;

struct TxCall {
    Bytes bytes;      // the frame as it was at the call
    uint32_t result;  // what DLTxData returned
};

void Reset();   // no calls, nothing pending, every result 0
void Forget();  // drops the record of calls; the link stays as it is

// Results of the next call (one call each; later calls return 0 again).
void FailNextTxData(uint32_t code);  // e.g. DL_ERR_IN_PROGRESS
void FailNextOpen(uint32_t code);
void SetPortFailure(const PortOpenFailure &failure);  // what DLPortFailure reports

// What the layer above did.
const std::vector<TxCall> &TxCalls();
std::vector<Bytes> Accepted();              // frames of the accepted DLTxData calls
Bytes Held();                               // bytes now at the last accepted frame's pointer
const std::vector<std::string> &Journal();  // "open", "close", "tx", "ack", and Note() entries
void Note(const std::string &entry);        // lets a test put its own marks among the calls
int Count(const std::string &entry);
const DLLinkParams &OpenParams();  // the record given to the last DLOpen
std::string OpenDevice();          // its DevicePath, "" for none
MSGWnd OpenWnd();
uintptr_t OpenReserved();

// The adapter's side.
void TakenAgain(bool on);  // what DLTxTakenAgain reports, until the next DLTxData
// What DLExpectRxFrame was told, in order: "0x22: 19" (first byte, body bytes).
const std::vector<std::string> &Told();
void Raise(uint32_t event);          // calls the registered CallBack
void Deliver(const Bytes &message);  // pending for DLGetRxData until DLTxAck, then DL_EV_RX_DATA
bool RxPending();

}  // namespace fakedl
