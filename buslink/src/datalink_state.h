// The data link's working state. One instance, owned by datalink.cpp;
// tests read it through DLStateForTest().
#pragma once

#include <cstdint>

#include "datalink.h"

enum class DLStep { None, Open, Send };

struct DLState {
    // Receiver
    uint32_t RxPos = 0;                // 0 outside a frame, else 1 + body bytes stored; never above 20
    uint8_t RxSum = 0;                 // running sum of the stored body bytes
    bool RxEscape = false;             // the next ordinary byte is to be complemented
    uint8_t RxRaw[DL_MAX_BODY + 1]{};  // body bytes at positions 1..19
    uint8_t RxData[DL_MAX_DATA]{};     // data bytes of the last accepted frame
    int32_t RxLen = 0;                 // their number, 1..18
    bool RxPending = false;            // an accepted frame waits for DLTxAck or DLTxNack
    uint8_t LastRxAck = 0;             // last ACK character received; 0 after open and close
    uint8_t LastRxType = 0;            // 'A', 'N' or 0 for the last ACK/NACK; cleared by every frame written
    char HostAck[2] = "-";             // the library's current ACK character
    bool Connected = false;            // the open handshake has completed
    bool WriterBusy = false;           // the frame writer runs
    // Countdown of the pending step
    uint32_t TickCount = 0;
    bool TickExpired = false;
    DLStep PendingStep = DLStep::None;
    // Service
    MSGWnd NotifyWnd = nullptr;       // target of posted events
    uint32_t TimerId = 0;             // running 50 ms timer, 0 for none
    uint8_t RetryCount = 0;           // attempts left: 10 for the open, 3 for a send
    const uint8_t *TxData = nullptr;  // the caller's bytes of the frame being sent (not copied)
    uint32_t TxLen = 0;
    uint8_t TxStartAck = 0;     // LastRxAck when the send began
    bool RackAwaited = false;   // the send's last frame out was a RACK: the next ACK answers it
    bool TxTakenAgain = false;  // the adapter sent its old ACK character unasked: it took the frame, and the
                                // resend that the protocol then makes is taken once more
    // Repeated frames from the adapter. It sends its frame again on a NACK or
    // on the ACK character it saw last; the host writes those itself (a NACK
    // for a garbled frame, its unchanged character in answer to a RACK), so it
    // knows when the frame it took last may arrive a second time.
    uint8_t RxTaken[DL_MAX_DATA]{};  // data of the last frame released by DLTxAck
    int32_t RxTakenLen = 0;          // their number; 0: no frame can be repeated
    bool RepeatBefore = false;       // a NACK or an unchanged ACK went out before that frame was taken
    bool RepeatAfter = false;        // ... or has gone out since
    bool RepeatDropped = false;      // a copy of it has been dropped already
    // A NACK or an unchanged ACK went out after our data frame was last
    // written. The adapter reads it after our frame, so it may repeat the
    // frame it sends after acknowledging ours: the acknowledgement does not
    // end that chance, as it ends the chances invited before.
    bool RepeatInvitedSinceTx = false;
    DLLinkParams Params{};  // configuration and status record
    DLLineStats Stats{};    // the line's counts since DLOpen
    // Wire-speed reception
    bool PortWatched = false;   // the queue calls DLPortReadable while the port has bytes
    bool WatchRefused = false;  // the queue could not watch this port: the tick alone reads it
    int WatchedFd = -1;         // the port's descriptor while watched
    uint32_t WatchSerial = 0;   // moved by every watch, so that a pass ends when its port is gone
    uint32_t ByteTimeUs = 0;    // one byte on the line (10 bits at the bit rate), rounded down; 0: unknown
    uint8_t RxExpectFirst = 0;  // DLExpectRxFrame: the first data byte of the frame expected
    uint32_t RxExpectBody = 0;  // ... and its least body length; 0: nothing expected
    bool LookDeferred = false;  // the queue leaves the port alone until the rest of a frame can be in
};

const DLState &DLStateForTest();
