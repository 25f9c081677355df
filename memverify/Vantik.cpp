// The adapter wrapper: blocking calls over libbuslink's notified operations.
// The wait itself is the toolkit's (Vantik_qt.cpp, Vantik_win32.cpp).
#include "Vantik.h"

#include <algorithm>
#include <cstring>

#include "VantikWait.h"

// Turns notified link operations into calls that return one code. A waiting call goes through
// WaitingCall, which resets CurrentEvent, starts the operation and enters the event loop. There
// VantikCallBack stores the code that arrives, and VantikWaitGuard decides at each turn whether
// the wait is over. CloseCount links Close to waits already running further up the stack.
uint32_t CurrentEvent = 0;
uint32_t LastEvent = 0;
int VantikQuietLimitMs = VANTIK_QUIET_LIMIT_MS;

namespace {

// Moved by every CVantik::Close: waits begun before it end.
uint32_t CloseCount = 0;

// How often, at most, a wait looks at the link's status for signs of
// progress: a long read-back is slow but moves MasterRxCount frame by frame.
constexpr int STATUS_LOOK_MS = 1000;

bool IsAdapterEvent(uint32_t c) {
    return (c >= I2C_OPEN_COMPLETE && c <= I2C_MASTER_RX_COMPLETE) ||
           (c >= I2C_SLAVE_RX_MSG && c <= I2C_SLAVE_GC_CHANGED);
}

// Clear, call, and wait only when the library accepted the call.
template <typename Call>
uint32_t WaitingCall(Call call) {
    // Reset before the call, not after it: a code notified while the call is still running would
    // otherwise be erased, and the wait would miss it.
    CurrentEvent = 0;
    const uint32_t r = call();
    if (r != 0)
        return r;
    return WaitForEvent();
}

}  // namespace

// m_NextLook is computed from m_LastChange, so m_LastChange must stay declared before it in the
// class.
VantikWaitGuard::VantikWaitGuard()
    : m_CloseCount(CloseCount), m_Seen(LinkStatus()), m_LastChange(std::chrono::steady_clock::now()),
      m_NextLook(m_LastChange + std::chrono::milliseconds(LookIntervalMs())) {}

VantikWaitGuard::StatusPart VantikWaitGuard::LinkStatus() {
    I2CLinkParams p{};
    I2CGetStatus(&p);
    StatusPart s;
    // Takes the bytes from MasterStatus to the end of the structure; the fields ahead of it play
    // no part in detecting progress.
    std::memcpy(s.data(), reinterpret_cast<const unsigned char *>(&p) + offsetof(I2CLinkParams, MasterStatus),
                s.size());
    return s;
}

// A third of the quiet limit, within 1 to 1000 ms: 30000 gives 1000, 600 gives 200, and 2 divides
// to 0 but is raised to 1.
int VantikWaitGuard::LookIntervalMs() const { return std::clamp(VantikQuietLimitMs / 3, 1, STATUS_LOOK_MS); }

// The order sets precedence: a notified code wins over a close, and a close over the quiet limit.
uint32_t VantikWaitGuard::Outcome() {
    if (CurrentEvent != 0)
        return CurrentEvent;
    if (CloseCount != m_CloseCount)
        return I2C_ERR_NOT_OPEN;
    const auto now = std::chrono::steady_clock::now();
    if (now >= m_NextLook) {
        m_NextLook = now + std::chrono::milliseconds(LookIntervalMs());
        const StatusPart status = LinkStatus();
        if (status != m_Seen) {
            m_Seen = status;
            // Dated when the change is noticed, so the quiet limit can run over by about one look
            // interval.
            m_LastChange = now;
        }
    }
    if (now - m_LastChange >= std::chrono::milliseconds(VantikQuietLimitMs))
        return I2C_NOT_RESPONDING;
    return 0;
}

// A code outside the adapter ranges still ends a wait, but leaves LastEvent as it was.
void VantikCallBack(uint32_t code) {
    if (IsAdapterEvent(code))
        LastEvent = code;
    CurrentEvent = code;
}

CVantik::~CVantik() = default;

uint32_t CVantik::Open(MSGWnd hWnd, uintptr_t hInstance, I2CLinkParams params) {
    params.WmMsgNo = 0;
    params.CallBack = &VantikCallBack;
    return WaitingCall([&] { return I2COpen(hWnd, hInstance, &params); });
}

uint32_t CVantik::SetReceiveMode(uint32_t mode) { return I2CSetReceiveMode(mode); }

uint32_t CVantik::Close() {
    I2CClose();
    // A wait that dispatched the command calling Close sees the new count once that command
    // returns.
    ++CloseCount;
    return I2C_ERR_NOT_OPEN;
}

uint32_t CVantik::MasterTx(uint8_t SlaveAddr, const void *lpvTxData, uint32_t TxLength, uint8_t Stop) {
    return WaitingCall([&] { return I2CMasterTx(SlaveAddr, lpvTxData, TxLength, Stop); });
}

uint32_t CVantik::MasterRxExt(uint8_t SlaveAddr, uint32_t RxLength, uint8_t Nack, uint8_t Stop) {
    return WaitingCall([&] { return I2CMasterRxExt(SlaveAddr, RxLength, Nack, Stop); });
}

uint32_t CVantik::MasterTxRx(uint8_t SlaveAddr, const void *lpvTxData, uint32_t TxLength, uint32_t RxLength,
                             uint8_t Stop) {
    return WaitingCall([&] { return I2CMasterTxRx(SlaveAddr, lpvTxData, TxLength, RxLength, Stop); });
}

uint32_t CVantik::ChangeSlaveAddress(uint8_t NewSlaveAddr) {
    return WaitingCall([&] { return I2CChangeSlaveAddress(NewSlaveAddr); });
}

uint32_t CVantik::ChangeSlaveGCEnable(uint8_t GCEnable) {
    return WaitingCall([&] { return I2CChangeSlaveGCEnable(GCEnable); });
}

uint32_t CVantik::SlaveTx(const void *lpvTxData, uint32_t TxLength) {
    return WaitingCall([&] { return I2CSlaveTx(lpvTxData, TxLength); });
}

uint32_t CVantik::GetStatus(I2CLinkParams *lpvParams) { return I2CGetStatus(lpvParams); }

uint32_t CVantik::GetMasterRxMsg(uint32_t MaxLength, void *lpvDest) { return I2CGetMasterRxMsg(MaxLength, lpvDest); }

uint32_t CVantik::GetSlaveRxMsg(uint32_t MaxLength, void *lpvDest) { return I2CGetSlaveRxMsg(MaxLength, lpvDest); }

uint32_t CVantik::TakeLastEvent() {
    const uint32_t e = LastEvent;
    LastEvent = 0;
    return e;
}
