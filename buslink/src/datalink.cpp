// Data link: frames on the line, the 50 ms tick with its receiver, and the
// acknowledged service (reset, INIT handshake, sends with resends and RACK
// resynchronisation) that the I2C link builds on.
#include "datalink.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "clock.h"
#include "datalink_state.h"
#include "log.h"
#include "msgqueue_internal.h"
#include "port.h"

namespace {

constexpr uint32_t TICK_MS = 50;

// Waits of the open and send steps.
constexpr uint32_t INIT_INTERVAL_MS = 1000;
constexpr uint32_t ACK_WAIT_MS = 5000;
constexpr uint32_t RESEND_WAIT_MS = 3000;
constexpr uint32_t RACK_WAIT_MS = 2000;

constexpr uint8_t OPEN_RETRIES = 10;
constexpr uint8_t SEND_RETRIES = 3;

constexpr uint32_t BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit

constexpr uint8_t ESCAPE = 0x24;
constexpr uint8_t END_OF_FRAME = 0x5D;
constexpr char RESET_SEQUENCE[] = "\x1B\x1B\x1B";

// The thirteen values that never travel unstuffed inside a frame body: the
// frame characters, the escape itself, the reset ESC, and XON/XOFF of the
// port. Every other byte goes out as it is: the adapter undoes the escape
// only for these.
constexpr uint8_t RESERVED_BYTES[] = {0x11, 0x13, 0x1B, '$', '+', '-', '0', '1', 'I', 'N', 'R', '[', ']'};

// The receiver's byte table, matched on the byte as read.
enum class RxKind { Ordinary, Escape, Ack, Init, Nack, Rack, Sof, Eof };
struct RxRule {
    uint8_t byte;
    RxKind kind;
};
constexpr RxRule RX_RULES[] = {
    {'$', RxKind::Escape}, {'+', RxKind::Ack},  {'-', RxKind::Ack},  {'0', RxKind::Ack}, {'1', RxKind::Ack},
    {'I', RxKind::Init},   {'N', RxKind::Nack}, {'R', RxKind::Rack}, {'[', RxKind::Sof}, {']', RxKind::Eof},
};

struct ErrorText {
    uint32_t code;
    const char *text;
};
constexpr ErrorText ERROR_TEXTS[] = {
    {DL_ERR_ALREADY_OPEN, "Data Link is Already Open."},
    {DL_ERR_IN_PROGRESS, "Data Link Operation in Progress."},
    {DL_ERR_MSG_NO, "Invalid App Window Msg Number."},
    {DL_ERR_LOG_OPEN, "Log File Open Error."},
    {DL_ERR_PORT, "Invalid Communications Port Number."},
    {DL_ERR_PORT_OPEN, "Unable to Open Comm Port."},
    {DL_ERR_PORT_BUSY, "Communications Port Not Available."},
    {DL_ERR_TIMER, "Timer Not Available (Close Other Applications)."},
    {DL_ERR_NO_FRAME, "ACK attempted when no Data Frame present."},
    {DL_ERR_TOO_LONG, "Tx Data Field Too Long."},
};
constexpr const char *UNKNOWN_ERROR_TEXT = "Unknown Data Link Error Code";

DLState DL;

bool IsReserved(uint8_t b) { return std::ranges::find(RESERVED_BYTES, b) != std::ranges::end(RESERVED_BYTES); }

RxKind Classify(uint8_t b) {
    for (const RxRule &r : RX_RULES)
        if (r.byte == b)
            return r.kind;
    return RxKind::Ordinary;
}

// A frame as it goes on the line: built whole, then written in one piece.
struct FrameBytes {
    uint8_t Bytes[2 * (DL_MAX_BODY + 1)];  // SOF, each body byte stuffed (two bytes at most), EOF
    uint32_t Count = 0;
    void Put(uint8_t b) { Bytes[Count++] = b; }
    void PutStuffed(uint8_t b) {
        if (IsReserved(b)) {
            Put(ESCAPE);
            Put(static_cast<uint8_t>(~b));
        } else {
            Put(b);
        }
    }
};

// A wait counts ticks. At wire speed a step arms its wait as a frame arrives,
// between two ticks, so the tick restarts from that moment and the wait's
// ticks measure its milliseconds exactly; the tick-paced link keeps the
// tick's phase.
void ArmCountdown(uint32_t ms) {
    DL.TickCount = ms / TICK_MS;
    if (DL.TickCount != 0)
        DL.TickExpired = false;
    if (DL.Params.RxMode == DL_RX_WIRE && DL.TimerId != 0)
        MSGRestartTimer(DL.TimerId);
}

void WriteAck() {
    LOGPrint(3, "Data Link: Issuing ACK Frame.");
    DLWriteFrame(DL_FRAME_ACK, 1, reinterpret_cast<const uint8_t *>(DL.HostAck));
}

// A NACK, or an ACK that repeats the character the adapter has seen, went
// out: the adapter may send the frame it has on the line once more.
void MayRepeat() {
    DL.RepeatAfter = true;
    DL.RepeatInvitedSinceTx = true;
}

void WriteDataFrame() {
    DLWriteFrame(DL_FRAME_DATA, DL.TxLen, DL.TxData);
    ++DL.Stats.FramesSent;
    DL.RepeatInvitedSinceTx = false;
}

void WriteNack() {
    LOGPrint(3, "Data Link: Issuing NACK Frame.");
    ++DL.Stats.NacksSent;
    DLWriteFrame(DL_FRAME_NACK, 0, nullptr);
    MayRepeat();
}

// A good frame equal to the one taken last, after a NACK or an unchanged
// ACK of ours, with no frame of ours acknowledged in between: the adapter's
// copy of a frame already taken. A real frame with the same bytes is sent
// again by the adapter when it sees our unchanged ACK, and taken then: at
// most one copy of each frame is dropped, so nothing is lost, only time.
bool IsRepeatedFrame(uint32_t length) {
    return !DL.RxPending && !DL.RepeatDropped && (DL.RepeatBefore || DL.RepeatAfter) &&
           DL.RxTakenLen == static_cast<int32_t>(length) && std::memcmp(DL.RxTaken, &DL.RxRaw[1], length) == 0;
}

void DropRepeatedFrame() {
    LOGPrint(2, "Data Link: WARNING - Repeated Data Frame Acknowledged and Dropped.");
    ++DL.Stats.RepeatsDropped;
    WriteAck();  // unchanged: it acknowledges the copy, and asks again for a real frame
    MayRepeat();
    DL.RepeatDropped = true;
}

void ForgetTakenFrame() {
    DL.RxTakenLen = 0;
    DL.RepeatBefore = false;
    DL.RepeatAfter = false;
    DL.RepeatDropped = false;
}

void LogHex(const char *format, const uint8_t *bytes, uint32_t count) {
    char text[LOG_HEX_TEXT_SIZE];
    LOGHexText(bytes, count, text);
    LOGPrint(3, format, text);
}

// What ended the handling of one received byte.
enum class RxResult { Continue, FrameEvent, DataFrame };

// The queue looks at the port again as soon as it has bytes.
void EndDeferral() {
    if (!DL.LookDeferred)
        return;
    MSGDeferWatch(DL.WatchedFd, 0);
    DL.LookDeferred = false;
}

// Inside a frame, its end cannot be on the line before the bytes it still
// lacks at the least have crossed it (and EOF after them), so nothing in it
// needs a look before then. The byte after the last one read may be nearly
// through already: the wait is one byte short of the least remainder. Every
// data frame has DL_MIN_BODY body bytes; the layer above may know more.
void DeferRestOfFrame() {
    if (DL.RxPos == 0 || DL.ByteTimeUs == 0)
        return;
    const uint32_t stored = DL.RxPos - 1;
    const bool expected = DL.RxExpectBody != 0 && stored >= 1 && DL.RxRaw[1] == DL.RxExpectFirst;
    const uint32_t least = expected ? DL.RxExpectBody : DL_MIN_BODY;
    if (least <= stored)
        return;
    DL.LookDeferred = MSGDeferWatch(DL.WatchedFd, CLKNowUs() + uint64_t{least - stored} * DL.ByteTimeUs);
}

RxResult EndOfFrame() {
    LOGPrint(3, "Data Link: EOF Detected.");
    EndDeferral();  // the tick may have read the rest, of a frame shorter than expected
    DL.RxExpectBody = 0;
    uint32_t n = DL.RxPos == 0 ? 0 : DL.RxPos - 1;
    if (DL.RxPos == 0 || n < 2) {
        LOGPrint(3, "Data Link: Data Field Null/Overflow Detected.");
        DL.RxPos = 0;
        return RxResult::Continue;
    }
    if (DL.RxSum != 0) {
        LOGPrint(3, "Data Link: CheckSum Error Detected.");
        ++DL.Stats.ChecksumErrors;
        WriteNack();
        DL.RxPos = 0;
        return RxResult::Continue;
    }
    LOGPrint(3, "Data Link: CheckSum Verified.");
    if (DL.Connected && IsRepeatedFrame(n - 1)) {
        DropRepeatedFrame();
    } else if (DL.Connected) {
        LOGPrint(2, "Data Link: Data Frame Received.");
        DL.RxLen = static_cast<int32_t>(n - 1);
        std::memcpy(DL.RxData, &DL.RxRaw[1], n - 1);
        DL.RxPending = true;
        DL.Params.RxStatus = DL_EV_RX_DATA;
        LogHex("Data Link: Rx Data = \"%s\".", DL.RxData, n - 1);
        DLNotify(DL.Params.RxStatus);
    }
    DL.RxPos = 0;
    return RxResult::DataFrame;
}

void StoreBodyByte(uint8_t b) {
    if (DL.RxEscape) {
        DL.RxEscape = false;
        b = static_cast<uint8_t>(~b);
    }
    if (DL.RxPos >= 1 && DL.RxPos <= DL_MAX_BODY) {  // beyond the 19th body byte: neither stored nor summed
        DL.RxRaw[DL.RxPos] = b;
        DL.RxSum = static_cast<uint8_t>(DL.RxSum + b);
        DL.RxPos++;
    }
}

RxResult HandleRxByte(uint8_t b) {
    switch (Classify(b)) {
    case RxKind::Escape:
        DL.RxEscape = true;
        return RxResult::Continue;
    case RxKind::Ack:
        LOGPrint(3, "Data Link: ACK Frame Received.");
        DL.LastRxType = 'A';
        DL.LastRxAck = b;
        return RxResult::FrameEvent;
    case RxKind::Init:
        LOGPrint(2, "Data Link: INIT Frame Received.");
        DL.RxEscape = false;
        DL.HostAck[0] = '+';
        WriteAck();
        ForgetTakenFrame();  // the adapter starts afresh: it repeats nothing from before
        return RxResult::FrameEvent;
    case RxKind::Nack:
        LOGPrint(3, "Data Link: NACK Frame Received.");
        ++DL.Stats.NacksReceived;
        DL.LastRxType = 'N';
        return RxResult::FrameEvent;
    case RxKind::Rack:
        LOGPrint(3, "Data Link: RACK Frame Received.");
        ++DL.Stats.RacksAnswered;
        WriteAck();
        MayRepeat();
        return RxResult::Continue;
    case RxKind::Sof:
        LOGPrint(3, "Data Link: SOF Detected.");
        DL.RxEscape = false;
        DL.RxSum = 0;
        DL.RxPos = 1;
        return RxResult::Continue;
    case RxKind::Eof:
        return EndOfFrame();
    case RxKind::Ordinary:
        break;
    }
    StoreBodyByte(b);
    return RxResult::Continue;
}

// Drains the port into the receiver up to the first frame event or accepted
// data frame; Continue when it stopped at an empty port. gotByte is set when
// a byte was read.
RxResult Receive(bool &gotByte) {
    uint8_t b = 0;
    while (PORTReadByte(&b)) {
        gotByte = true;
        ++DL.Stats.BytesReceived;
        if (RxResult r = HandleRxByte(b); r != RxResult::Continue)
            return r;
    }
    return RxResult::Continue;
}

// Has the queue call DLPortReadable while the port has bytes, in wire mode.
void WatchPort() {
    if (DL.Params.RxMode != DL_RX_WIRE || DL.PortWatched || DL.WatchRefused)
        return;
    const int fd = PORTFd();
    if (fd < 0 || !MSGWatchFd(fd, DLPortReadable)) {
        LOGPrint(2, "Data Link: WARNING - Comm Port Cannot Be Watched, Reading by Tick.");
        DL.WatchRefused = true;
        return;
    }
    DL.PortWatched = true;
    DL.WatchedFd = fd;
    DL.WatchSerial++;
}

// Ends the watch; before the port closes, so that the queue never polls a
// descriptor that is gone.
void UnwatchPort() {
    if (!DL.PortWatched)
        return;
    MSGUnwatchFd(DL.WatchedFd);
    DL.PortWatched = false;
    DL.WatchedFd = -1;
    DL.LookDeferred = false;
}

void ClosePort() {
    UnwatchPort();
    DL.WatchRefused = false;
    PORTClose();
}

void OpenStep() {
    if (DL.LastRxAck == '+' && DL.HostAck[0] != '-') {
        DL.Connected = true;
        DL.PendingStep = DLStep::None;
        DL.Params.LinkStatus = DL_EV_CONNECTED;
        LOGPrint(1, "Data Link: Connection Established, Open Complete.");
        DLNotify(DL_EV_CONNECTED);
        return;
    }
    if (!DL.TickExpired)
        return;
    if (--DL.RetryCount == 0) {
        DL.PendingStep = DLStep::None;
        DL.Params.LinkStatus = DL_EV_OPEN_TIMEOUT;
        LOGPrint(1, "Data Link: FAILURE - Timeout, Device NOT Responding.");
        MSGKillTimer(DL.TimerId);
        DL.TimerId = 0;
        ClosePort();
        DLNotify(DL_EV_OPEN_TIMEOUT);
        return;
    }
    LOGPrint(2, "Data Link: Issuing INIT Frame.");
    DLWriteFrame(DL_FRAME_INIT, 0, nullptr);
    ArmCountdown(INIT_INTERVAL_MS);
}

// Ends a send with its outcome; the event goes out after the state is final.
void EndSend(uint32_t event) {
    DL.Params.LinkStatus = event;
    DL.PendingStep = DLStep::None;
    DLNotify(event);
}

void SendStep() {
    bool acked = DL.LastRxType == 'A' && DL.LastRxAck != DL.TxStartAck;
    bool rejected = DL.LastRxType == 'N' || (DL.LastRxType == 'A' && DL.LastRxAck == DL.TxStartAck);
    if (acked) {
        LOGPrint(2, "Data Link: Data Frame Acknowledged, Tx Complete.");
        // The adapter has read past what made it repeat a frame before our
        // frame: what it sends from now on answers ours. What we invited
        // after our frame may still repeat the first frame of that answer.
        const bool invited = DL.RepeatInvitedSinceTx;
        ForgetTakenFrame();
        DL.RepeatAfter = invited;
        EndSend(DL_EV_TX_COMPLETE);
    } else if (rejected) {
        // The adapter sends its own character unasked only when it takes a
        // frame, toggling it: an old one then means a garbled ACK, or a
        // frame taken twice. Either way the resend below reaches it again.
        if (DL.LastRxType == 'A' && !DL.RackAwaited && !DL.TxTakenAgain) {
            LOGPrint(2, "Data Link: WARNING - Frame May Have Been Taken Twice by Adapter.");
            DL.TxTakenAgain = true;
        }
        if (--DL.RetryCount == 0) {
            LOGPrint(1, "Data Link: FAILURE - Host Adapter Not Acking Data Frame.");
            ++DL.Stats.SendsRefused;
            EndSend(DL_EV_TX_NOT_ACKED);
            return;
        }
        LOGPrint(2, "Data Link: NACK or Invalid ACK Received, Resending Data Frame.");
        WriteDataFrame();
        --DL.Stats.FramesSent;
        ++DL.Stats.FramesResent;
        DL.RackAwaited = false;
        ArmCountdown(RESEND_WAIT_MS);
    } else if (DL.TickExpired) {
        if (--DL.RetryCount == 0) {
            LOGPrint(1, "Data Link: FAILURE - Device Not Responding.");
            EndSend(DL_EV_NOT_RESPONDING);
            return;
        }
        LOGPrint(2, "Data Link: WARNING - Device Not Responding, Resynchronizing Link.");
        LOGPrint(3, "Data Link: Issuing RACK Frame.");
        DLWriteFrame(DL_FRAME_RACK, 0, nullptr);
        ++DL.Stats.RacksSent;
        DL.RackAwaited = true;
        ArmCountdown(RACK_WAIT_MS);
    }
}

void RunPendingStep() {
    switch (DL.PendingStep) {
    case DLStep::Open:
        OpenStep();
        break;
    case DLStep::Send:
        SendStep();
        break;
    case DLStep::None:
        break;
    }
}

bool WantsOwnLog(const DLLinkParams &p) {
    return p.LogFilePath != nullptr && p.LogFilePath[0] != '\0' && p.LogLevel != 0;
}

bool ValidMsgNo(uint32_t m) { return m <= 1 || (m >= 1024 && m <= 65530); }

void ResetReceiveSide() {
    DL.TickCount = 0;
    DL.RxPos = 0;
    DL.RxPending = false;
    DL.LastRxAck = 0;
    DL.Connected = false;
    DL.LastRxType = 0;
    DL.WriterBusy = false;
    DL.TickExpired = true;
    DL.HostAck[0] = '-';
    DL.RxEscape = false;
    DL.RxExpectBody = 0;
    ForgetTakenFrame();
}

// Opens the port and starts the tick; returns 0 or the error code.
uint32_t StartPortAndTimer(MSGWnd wnd) {
    ResetReceiveSide();
    if (!PORTOpen(wnd, 512, 512, DL.Params.ComPortNo, DL.Params.BaudRateText, DL.Params.DevicePath)) {
        LOGPrint(1, "Data Link: FAILURE - Unable to Open Comm Port.");
        PORTClose();
        return DL_ERR_PORT_OPEN;
    }
    DL.TimerId = MSGSetTimer(TICK_MS, DLTimerTick);
    if (DL.TimerId == 0) {
        LOGPrint(1, "Data Link: FAILURE - Unable to Allocate Timer.");
        PORTClose();
        return DL_ERR_TIMER;
    }
    return 0;
}

}  // namespace

const DLState &DLStateForTest() { return DL; }

void DLWriteFrame(uint8_t type, uint32_t length, const uint8_t *data) {
    DL.WriterBusy = true;
    DL.LastRxType = 0;
    FrameBytes f;
    if (type == DL_FRAME_ACK) {
        f.Put(data[0]);
    } else {
        f.Put(type);
        if (type == DL_FRAME_DATA) {
            uint8_t sum = 0;
            for (uint32_t i = 0; i < length && i < DL_MAX_DATA; i++) {
                sum = static_cast<uint8_t>(sum + data[i]);
                f.PutStuffed(data[i]);
            }
            f.PutStuffed(static_cast<uint8_t>(-sum));
            f.Put(END_OF_FRAME);
        }
    }
    PORTWriteBytes(f.Count, f.Bytes);
    DL.Stats.BytesSent += f.Count;
    DL.WriterBusy = false;
}

// Only the tick counts the clocks down, so that they keep their time in
// whatever mode the port is read.
void DLTimerTick() {
    if (DL.TickCount > 0 && --DL.TickCount == 0)
        DL.TickExpired = true;
    bool gotByte = false;
    bool frameEvent = !DL.WriterBusy && Receive(gotByte) == RxResult::FrameEvent;
    if (gotByte)
        WatchPort();  // a watch left after an empty pass: the port gives bytes again
    if (frameEvent || DL.TickExpired)
        RunPendingStep();
    // Bytes the port read ahead beyond this pass's frame no longer wake the
    // queue: at wire speed they are taken now, as their wake-up would.
    if (DL.PortWatched && !DL.WriterBusy && PORTRxAhead() > 0)
        DLPortReadable();
}

// Takes every frame that has arrived, and runs the pending step after each
// frame event as a tick would, so that the frames are answered in the same
// order and with the same bytes as in tick mode, only sooner.
void DLPortReadable() {
    const uint32_t serial = DL.WatchSerial;
    // A callback may close the port, or close it and open another.
    auto samePort = [serial] { return DL.PortWatched && DL.WatchSerial == serial; };
    bool gotByte = false;
    while (samePort()) {
        const RxResult r = Receive(gotByte);
        if (r == RxResult::Continue)
            break;
        if (r == RxResult::FrameEvent)
            RunPendingStep();
    }
    if (!gotByte && samePort()) {
        // Readable, yet nothing to read: the device has hung up or fails.
        // The tick reads it from now on, until it gives bytes again.
        LOGPrint(2, "Data Link: NOTICE - Comm Port Readable Without Data, Reading by Tick.");
        UnwatchPort();
    } else if (samePort()) {
        DeferRestOfFrame();
    }
}

void DLExpectRxFrame(uint8_t firstByte, uint32_t bodyBytes) {
    DL.RxExpectFirst = firstByte;
    DL.RxExpectBody = std::min(bodyBytes, DL_MAX_BODY);
}

int32_t DLGetRxData(int32_t maxLen, uint8_t *dest) {
    if (!DL.RxPending || maxLen <= 0)
        return 0;
    int32_t n = std::min(maxLen, DL.RxLen);
    std::memcpy(dest, DL.RxData, static_cast<size_t>(n));
    return n;
}

void DLNotify(uint32_t code) {
    if (DL.Params.WmMsgNo != 0) {
        if (!MSGPostMessage(DL.NotifyWnd, DL.Params.WmMsgNo, code, 0))
            LOGPrint(1, "Data Link: FAILURE - PostMessage NOT Accepted.");
    } else if (DL.Params.CallBack != nullptr) {
        DL.Params.CallBack(code);
    } else {
        LOGPrint(2, "Data Link: NOTICE - No App Msg or CallBack Specified.");
    }
}

uint32_t DLOpen(MSGWnd wnd, uintptr_t, const DLLinkParams *params) {
    LOGPrint(1, "Data Link: Opening Link Service.");
    if (DL.Params.LinkStatus == DL_STATE_BUSY) {
        LOGPrint(2, "Data Link: WARNING - Link Operation in Progress.");
        return DL_ERR_IN_PROGRESS;
    }
    if (DL.Connected) {
        LOGPrint(2, "Data Link: WARNING - Link Already Open.");
        return DL_ERR_ALREADY_OPEN;
    }
    DL.Params = *params;
    DL.Stats = DLLineStats{};
    DL.Params.LinkStatus = DL_STATE_IDLE;
    DL.Params.RxStatus = DL_STATE_BUSY;
    DL.Params.LinkVersion = 100;
    DL.Params.ApiVersion = 1;
    const unsigned long bitRate = DL.Params.BaudRateText ? std::strtoul(DL.Params.BaudRateText, nullptr, 10) : 0;
    DL.ByteTimeUs = bitRate == 0 ? 0 : static_cast<uint32_t>(BITS_PER_BYTE * 1000000ul / bitRate);
    if (WantsOwnLog(DL.Params)) {
        if (!LOGOpen(DL.Params.LogFilePath, DL.Params.LogLevel, DL.Params.LogRewindLines, "NVX Data Link Log File"))
            return DL_ERR_LOG_OPEN;
        LOGPrint(1, "Data Link: Opening Link Service.");
    }
    if (DL.Params.ComPortNo == 0 || DL.Params.ComPortNo > 9) {
        LOGPrint(1, "Data Link: FAILURE - Invalid Port No. = %d.", DL.Params.ComPortNo);
        return DL_ERR_PORT;
    }
    if (!ValidMsgNo(DL.Params.WmMsgNo)) {
        LOGPrint(1, "Data Link: FAILURE - Invalid Windows Msg Number (%d).", static_cast<int>(DL.Params.WmMsgNo));
        return DL_ERR_MSG_NO;
    }
    if (DL.Params.WmMsgNo == 0 && DL.Params.CallBack == nullptr)
        LOGPrint(2, "Data Link: NOTICE - No App Msg or CallBack Specified.");
    DL.NotifyWnd = wnd;
    if (DL.TimerId == 0) {
        if (uint32_t error = StartPortAndTimer(wnd); error != 0)
            return error;
    }
    if (DL.Params.RxMode == DL_RX_WIRE)
        WatchPort();
    else
        UnwatchPort();
    ArmCountdown(INIT_INTERVAL_MS);
    DL.Params.LinkStatus = DL_STATE_BUSY;
    DL.RetryCount = OPEN_RETRIES;
    DL.PendingStep = DLStep::Open;
    LOGPrint(2, "Data Link: Issuing Device Reset Sequence.");
    PORTWriteBlock(RESET_SEQUENCE);
    DL.Stats.BytesSent += std::strlen(RESET_SEQUENCE);
    return 0;
}

void DLClose() {
    LOGPrint(1, "Data Link: Closing Link Service.");
    DL.PendingStep = DLStep::None;
    if (DL.TimerId != 0)
        MSGKillTimer(DL.TimerId);
    DL.TimerId = 0;
    ClosePort();
    DL.LastRxAck = 0;
    DL.Connected = false;
    DL.HostAck[0] = '-';
    LOGPrint(1, "Data Link: Close Successful.");
    if (WantsOwnLog(DL.Params))
        LOGClose();
    DL.Params.LinkStatus = DL_STATE_IDLE;
}

uint32_t DLTxData(uint32_t length, const uint8_t *data) {
    LOGPrint(2, "Data Link: Initiating Data Frame Tx.");
    if (DL.Params.LinkStatus == DL_STATE_BUSY) {
        LOGPrint(2, "Data Link: WARNING - Link Operation in Progress.");
        return DL_ERR_IN_PROGRESS;
    }
    if (!DL.Connected) {
        LOGPrint(2, "Data Link: WARNING - Link NOT Connected.");
        return DL_ERR_NOT_CONNECTED;
    }
    if (length > DL_MAX_DATA) {
        LOGPrint(2, "Data Link: WARNING - Tx Data Field Too Long, Max = %d.", static_cast<int>(DL_MAX_DATA));
        return DL_ERR_TOO_LONG;
    }
    DL.TxLen = length;
    DL.TxData = data;
    DL.TxStartAck = DL.LastRxAck;
    DL.RackAwaited = false;
    DL.TxTakenAgain = false;
    DL.Params.LinkStatus = DL_STATE_BUSY;
    DL.RetryCount = SEND_RETRIES;
    ArmCountdown(ACK_WAIT_MS);
    DL.PendingStep = DLStep::Send;
    LOGPrint(2, "Data Link: Sending Data Frame.");
    LogHex("Data Link: Tx Data = \"%s\".", data, length);
    WriteDataFrame();
    return 0;
}

namespace {

// Releases the received frame that waits for DLTxAck or DLTxNack; 0 when
// there was one, else the refusal code (logged).
uint32_t ReleasePendingFrame(const char *noFrameWarning) {
    if (!DL.Connected) {
        LOGPrint(2, "Data Link: WARNING - Link NOT Connected.");
        return DL_ERR_NOT_CONNECTED;
    }
    if (!DL.RxPending) {
        LOGPrint(2, "%s", noFrameWarning);
        return DL_ERR_NO_FRAME;
    }
    DL.RxPending = false;
    DL.Params.RxStatus = DL_STATE_BUSY;
    return 0;
}

}  // namespace

uint32_t DLTxAck() {
    if (uint32_t error = ReleasePendingFrame("Data Link: WARNING - ACK attempted when no Data Frame present."))
        return error;
    DL.HostAck[0] = DL.HostAck[0] == '0' ? '1' : '0';
    WriteAck();
    std::memcpy(DL.RxTaken, DL.RxData, static_cast<size_t>(DL.RxLen));
    DL.RxTakenLen = DL.RxLen;
    DL.RepeatBefore = std::exchange(DL.RepeatAfter, false);
    DL.RepeatDropped = false;
    return 0;
}

uint32_t DLTxNack() {
    if (uint32_t error = ReleasePendingFrame("Data Link: WARNING - NACK attempted when no Data Frame present."))
        return error;
    WriteNack();
    return 0;
}

void DLGetParams(DLLinkParams *dest) { *dest = DL.Params; }

bool DLTxTakenAgain() { return DL.TxTakenAgain; }

const char *DLErrorText(uint32_t code) {
    for (const ErrorText &e : ERROR_TEXTS)
        if (e.code == code)
            return e.text;
    return UNKNOWN_ERROR_TEXT;
}

const PortOpenFailure &DLPortFailure() { return PORTOpenFailure(); }

void DLGetLineStats(DLLineStats *dest) { *dest = DL.Stats; }
