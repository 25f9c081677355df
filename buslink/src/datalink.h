// Data link: frames, byte stuffing and checksum on the line to the adapter;
// the 50 ms tick with the receiver; reset, INIT handshake, acknowledged
// sending with resends and RACK resynchronisation; events to the layer above.
#pragma once

#include <cstdint>

#include <buslink/msgqueue.h>

#include "port.h"

// Status and event codes, shared with the layer above.
constexpr uint32_t DL_STATE_IDLE = 0x101;
constexpr uint32_t DL_STATE_BUSY = 0x102;
constexpr uint32_t DL_EV_CONNECTED = 0x103;
constexpr uint32_t DL_EV_OPEN_TIMEOUT = 0x104;
constexpr uint32_t DL_EV_NOT_RESPONDING = 0x105;
constexpr uint32_t DL_EV_TX_COMPLETE = 0x106;
constexpr uint32_t DL_EV_TX_NOT_ACKED = 0x107;
constexpr uint32_t DL_EV_RX_DATA = 0x108;

// Error codes returned by the operations.
constexpr uint32_t DL_ERR_ALREADY_OPEN = 0x200;
constexpr uint32_t DL_ERR_IN_PROGRESS = 0x201;
constexpr uint32_t DL_ERR_MSG_NO = 0x202;
constexpr uint32_t DL_ERR_LOG_OPEN = 0x203;
constexpr uint32_t DL_ERR_PORT = 0x205;
constexpr uint32_t DL_ERR_PORT_OPEN = 0x206;
constexpr uint32_t DL_ERR_PORT_BUSY = 0x207;
constexpr uint32_t DL_ERR_TIMER = 0x208;
constexpr uint32_t DL_ERR_NOT_CONNECTED = 0x210;
constexpr uint32_t DL_ERR_NO_FRAME = 0x211;
constexpr uint32_t DL_ERR_TOO_LONG = 0x212;

constexpr uint32_t DL_MAX_DATA = 18;  // data bytes in one frame
constexpr uint32_t DL_MAX_BODY = 19;  // data bytes plus the checksum
constexpr uint32_t DL_MIN_BODY = 2;   // the shortest body taken: one data byte and the checksum

// When the port is read.
constexpr uint32_t DL_RX_TICK = 0;  // by the 50 ms tick
constexpr uint32_t DL_RX_WIRE = 1;  // as soon as it has bytes, and by the tick

using DLCallBackProc = void (*)(uint32_t code);

// Parameter and status record; DLOpen copies it, DLGetParams returns the copy.
struct DLLinkParams {
    uint8_t ComPortNo;         // COM port 1..9
    const char *BaudRateText;  // "19200"; read only during DLOpen
    const char *DevicePath;    // the device to open, or null for COM<ComPortNo>'s; read only during DLOpen
    uint32_t WmMsgNo;          // message number for posted events; 0 = CallBack
    DLCallBackProc CallBack;   // event callback when WmMsgNo is 0; may be null
    const char *LogFilePath;   // log of the data link's own, or null
    uint8_t LogLevel;          // 0 = no log of its own, 1..4 = level
    uint32_t LogRewindLines;   // rewind threshold for LOGOpen
    uint32_t RxMode;           // DL_RX_TICK (0) or DL_RX_WIRE
    uint32_t LinkStatus;       // out: DL_STATE_IDLE, DL_STATE_BUSY or the last link event
    uint32_t RxStatus;         // out: DL_STATE_BUSY, or DL_EV_RX_DATA while a frame waits
    uint32_t LinkVersion;      // out: 100
    uint32_t ApiVersion;       // out: 1
};

// Frame types for DLWriteFrame.
constexpr uint8_t DL_FRAME_DATA = '[';
constexpr uint8_t DL_FRAME_INIT = 'I';
constexpr uint8_t DL_FRAME_NACK = 'N';
constexpr uint8_t DL_FRAME_RACK = 'R';
constexpr uint8_t DL_FRAME_ACK = 'A';

// Service operations.
uint32_t DLOpen(MSGWnd wnd, uintptr_t reserved, const DLLinkParams *params);
void DLClose();
uint32_t DLTxData(uint32_t length, const uint8_t *data);  // data must stay valid until the outcome
uint32_t DLTxAck();
uint32_t DLTxNack();
int32_t DLGetRxData(int32_t maxLen, uint8_t *dest);
void DLGetParams(DLLinkParams *dest);
// True when the adapter may have taken the frame of the last send more than
// once: it answered with its old ACK character although no RACK asked for
// it, which it does when it took the frame and our resend toggled it back.
// Holds until the next DLTxData.
bool DLTxTakenAgain();
// What the layer above expects of the adapter's next data frame: when its
// first data byte is firstByte, its body (data and checksum) holds at least
// bodyBytes bytes. At wire speed the receiver, once inside such a frame,
// leaves the port alone until that many bytes can have crossed the line,
// instead of waking for each of them; the bytes, their handling and every
// clock stay as they are. Holds until the next end of frame; bodyBytes 0
// takes it back. A frame shorter than told (another message, a lost byte)
// is seen at most that many byte times late, never lost.
void DLExpectRxFrame(uint8_t firstByte, uint32_t bodyBytes);
const char *DLErrorText(uint32_t code);
// What the line has shown since the last DLOpen: the counts a user reads to
// tell a noisy line from an absent adapter.
struct DLLineStats {
    uint32_t FramesSent;      // data frames written, not counting resends
    uint32_t FramesResent;    // data frames written again after a NACK or an old ACK character
    uint32_t NacksSent;       // NACKs written: frames that arrived garbled, or refused
    uint32_t NacksReceived;   // NACKs from the adapter
    uint32_t ChecksumErrors;  // frames from the adapter whose sum did not hold
    uint32_t RacksSent;       // RACKs written: resynchronisations after the adapter fell silent in a send
    uint32_t RacksAnswered;   // RACKs from the adapter, answered with our ACK character
    uint32_t RepeatsDropped;  // copies of a frame already taken, dropped
    uint32_t SendsRefused;    // sends given up after every try was refused
    uint64_t BytesSent;       // bytes written to the line
    uint64_t BytesReceived;   // bytes read from the line
};
void DLGetLineStats(DLLineStats *dest);

// Why the port would not open at the last DLOpen (DL_ERR_PORT_OPEN).
const PortOpenFailure &DLPortFailure();

// Frames and tick.
void DLWriteFrame(uint8_t type, uint32_t length, const uint8_t *data);
void DLTimerTick();
// Reception at wire speed: the queue calls it while the port has bytes.
void DLPortReadable();
void DLNotify(uint32_t code);
