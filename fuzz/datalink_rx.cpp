// Fuzz target: the data link's receiver and its open and send steps, fed
// arbitrary line bytes through the in-memory port, in every state: before,
// during and after the handshake, with a send pending, and with the layer
// above re-entering from its callback. After every tick the working state
// must keep its bounds, and the bytes of a pending send are a heap block of
// exactly their size that is freed at the send's outcome, so AddressSanitizer
// reports any read past them or after the outcome.
//
// The set-up byte also picks the receive mode. At wire speed everything runs
// through the message queue, as in an application: the tick is its timer,
// and bytes fed to the line are taken by the port's watch at once.
//
// Input: one set-up byte, then a script of operations (see Run).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "adapter_frame.h"
#include "clock.h"
#include "datalink.h"
#include "datalink_state.h"
#include "invariant.h"
#include "memport.h"
#include "pump.h"

namespace {

// What the layer above does when the data link calls it back.
enum RxReaction : uint8_t { ReadAndAck, ReadAndNack, Leave, AckAndSend, CloseLink };

struct Harness {
    uint8_t *txBytes = nullptr;  // the pending send's bytes, exactly txLen of them
    uint32_t txLen = 0;
    bool sendPending = false;
    RxReaction reaction = ReadAndAck;
    uint8_t sendLen = 1;  // length of a send started from the callback
    bool inCallback = false;
    bool wire = false;  // the link reads the port at wire speed
};

Harness H;

void FreeTx() {
    delete[] H.txBytes;
    H.txBytes = nullptr;
    H.txLen = 0;
    H.sendPending = false;
}

void StartSend(uint32_t len, const uint8_t *from) {
    if (H.sendPending) {
        EXPECT(DLTxData(len, from) == DL_ERR_IN_PROGRESS);
        return;
    }
    uint8_t *bytes = new uint8_t[len];
    if (len > 0)
        std::memcpy(bytes, from, len);
    if (DLTxData(len, bytes) != 0) {
        delete[] bytes;
        return;
    }
    H.txBytes = bytes;
    H.txLen = len;
    H.sendPending = true;
}

void Close() {
    DLClose();
    FreeTx();  // after a close the data link no longer reads them
}

void OnRxData() {
    const DLState &s = DLStateForTest();
    uint8_t got[DL_MAX_DATA + 8];
    const int32_t n = DLGetRxData(static_cast<int32_t>(sizeof got), got);
    EXPECT(n == s.RxLen);
    EXPECT(n >= 1 && n <= static_cast<int32_t>(DL_MAX_DATA));
    EXPECT(std::memcmp(got, s.RxData, static_cast<size_t>(n)) == 0);
    switch (H.reaction) {
    case ReadAndAck:
        EXPECT(DLTxAck() == 0);
        break;
    case ReadAndNack:
        EXPECT(DLTxNack() == 0);
        break;
    case Leave:
        break;
    case AckAndSend: {
        EXPECT(DLTxAck() == 0);
        const uint8_t data[DL_MAX_DATA] = {0x5B, 0x5D, 0x24, 0x2B, 0x11, 0x13, 0x00, 0xFF, 0x30};
        StartSend(H.sendLen % (DL_MAX_DATA + 1), data);
        break;
    }
    case CloseLink:
        Close();
        break;
    }
}

void Event(uint32_t code) {
    EXPECT(!H.inCallback);  // nothing the callback calls notifies at once
    H.inCallback = true;
    switch (code) {
    case DL_EV_TX_COMPLETE:
    case DL_EV_TX_NOT_ACKED:
    case DL_EV_NOT_RESPONDING:
        EXPECT(H.sendPending);
        FreeTx();
        break;
    case DL_EV_RX_DATA:
        OnRxData();
        break;
    case DL_EV_CONNECTED:
        EXPECT(DLStateForTest().Connected);
        break;
    case DL_EV_OPEN_TIMEOUT:
        EXPECT(!memport::IsOpen());
        EXPECT(DLStateForTest().TimerId == 0);
        break;
    default:
        Fail("unknown event");
    }
    H.inCallback = false;
}

void Open() {
    DLLinkParams p{};
    p.ComPortNo = 1;
    p.BaudRateText = "19200";
    p.CallBack = Event;
    p.RxMode = H.wire ? DL_RX_WIRE : DL_RX_TICK;
    DLOpen(nullptr, 0, &p);
}

void CheckState() {
    const DLState &s = DLStateForTest();
    EXPECT(s.RxPos <= DL_MAX_BODY + 1);
    EXPECT(s.RxLen >= 0 && s.RxLen <= static_cast<int32_t>(DL_MAX_DATA));
    EXPECT(!s.RxPending || s.RxLen >= 1);
    EXPECT(s.RxPending == (s.Params.RxStatus == DL_EV_RX_DATA));
    EXPECT(!s.WriterBusy);
    EXPECT(s.HostAck[1] == '\0' && std::strchr("-+01", s.HostAck[0]) != nullptr);
    EXPECT(s.LastRxType == 0 || s.LastRxType == 'A' || s.LastRxType == 'N');
    EXPECT(s.TickCount <= 100);
    EXPECT(s.RetryCount <= 10);
    EXPECT(!s.Connected || s.TimerId != 0);
    EXPECT(s.PendingStep == DLStep::None || (s.TimerId != 0 && memport::IsOpen()));
    EXPECT((s.PendingStep == DLStep::Send) == H.sendPending);
    if (H.sendPending) {
        EXPECT(s.TxData == H.txBytes);
        EXPECT(s.TxLen == H.txLen && s.TxLen <= DL_MAX_DATA);
    }
    EXPECT(!s.PortWatched || (H.wire && s.TimerId != 0 && memport::IsOpen()));
}

// At wire speed: runs what is due. A watched port has nothing left unread,
// but while the rest of a frame is awaited: the link leaves the port alone
// for at most that frame's line time, far less than a tick.
void Dispatch(bool tickPassed) {
    DispatchAll();
    const DLState &s = DLStateForTest();
    EXPECT(!s.PortWatched || memport::Pending() == 0 || (!tickPassed && s.LookDeferred));
    CheckState();
}

void Tick(unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        CLKAdvanceMs(50);
        if (H.wire) {
            Dispatch(true);
        } else {
            DLTimerTick();
            CheckState();
        }
    }
}

// Puts bytes on the line; at wire speed the link takes them at once.
void Feed(const std::vector<uint8_t> &bytes) {
    memport::Feed(bytes);
    if (H.wire)
        Dispatch(false);
}

// Where the script starts.
void SetUp(uint8_t mode) {
    H.wire = (mode & 0x80) != 0;
    Open();
    switch (mode % 4) {
    case 0:  // before the handshake: only the reset went out
        break;
    case 1:  // during it: the first INIT went out and the adapter acknowledged it
        Tick(20);
        Feed({'+'});
        Tick(1);
        break;
    case 2:  // after it
    case 3:  // after it, with a send pending
        Tick(20);
        Feed({'+', 'I'});
        Tick(2);
        if (mode % 4 == 3) {
            const uint8_t data[] = {0x14, 0x09, 0x5B, 0x24};
            StartSend(sizeof data, data);
        }
        break;
    }
    H.reaction = static_cast<RxReaction>(((mode & 0x7F) >> 2) % 5);
    CheckState();
}

// The script: each operation is one byte, op = b % 8 and arg = b / 8 (0..31).
//   0-2  feed the next arg + 1 input bytes to the line
//   3    feed a well-formed data frame of the next arg % 20 + 1 input bytes
//        (20: one data byte too many)
//   4    arg + 1 ticks; 5  arg * 8 ticks (to reach the resend and RACK waits)
//   6    start a send of arg % 19 bytes taken from the input
//   7    by arg % 8: ACK, NACK, read with a chosen length, close, re-open,
//        close and re-open, change the callback's reaction, two frames at once
void Run(const uint8_t *data, size_t size) {
    size_t i = 0;
    auto take = [&](size_t n) {
        const size_t k = n < size - i ? n : size - i;
        const uint8_t *p = data + i;
        i += k;
        return std::vector<uint8_t>(p, p + k);
    };
    while (i < size) {
        const uint8_t b = data[i++];
        const unsigned op = b % 8, arg = b / 8;
        switch (op) {
        case 0:
        case 1:
        case 2:
            Feed(take(arg + 1));
            break;
        case 3:
            Feed(AdapterFrame(take(arg % 20 + 1)));
            break;
        case 4:
            Tick(arg + 1);
            break;
        case 5:
            Tick(arg * 8);
            break;
        case 6: {
            const std::vector<uint8_t> bytes = take(arg % (DL_MAX_DATA + 1));
            StartSend(static_cast<uint32_t>(bytes.size()), bytes.data());
            break;
        }
        case 7:
            switch (arg % 8) {
            case 0:
                DLTxAck();
                break;
            case 1:
                DLTxNack();
                break;
            case 2: {
                uint8_t got[DL_MAX_DATA];
                const int32_t want = static_cast<int32_t>(arg / 8) * 6 - 1;  // -1, 5, 11, 17
                const int32_t n = DLGetRxData(want, got);
                EXPECT(n >= 0 && n <= (want > 0 ? want : 0));
                break;
            }
            case 3:
                Close();
                break;
            case 4:
                Open();
                break;
            case 5:
                Close();
                Open();
                break;
            case 6:
                H.reaction = static_cast<RxReaction>((arg / 8) % 5);
                H.sendLen = static_cast<uint8_t>(arg);
                break;
            case 7:
                memport::Feed(AdapterFrame(take(arg / 8 + 1)));
                Feed(AdapterFrame(take(arg / 8 + 2)));
                break;
            }
            CheckState();
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    CLKUseManual(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    memport::Reset();
    H = Harness{};
    SetUp(data[0]);
    Run(data + 1, size - 1);
    // Every wait ends and every queued frame is taken: a pending send
    // reaches its outcome, and no new one starts.
    H.reaction = ReadAndAck;
    Tick(static_cast<unsigned>(memport::Pending()) + 400);
    EXPECT(!H.sendPending);
    Close();
    return 0;
}
