// The adapter wrapper: blocking calls over libbuslink's notified operations.
#include "Vantik.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QTimer>

uint32_t CurrentEvent = 0;
uint32_t LastEvent = 0;
int VantikQuietLimitMs = VANTIK_QUIET_LIMIT_MS;

namespace {

// How Qt's loop and the library's queue are joined, and what ends a wait.
struct VantikLoop {
    QSocketNotifier *QueueNotifier =
        nullptr;              // dispatches the library's queue from Qt's loop; owned by the application
    uint32_t CloseCount = 0;  // moved by every CVantik::Close: waits begun before it end
};
VantikLoop Loop;

// Items dispatched per pass; the queue's descriptor stays readable for the rest.
constexpr int DISPATCH_BATCH = 256;
// How often, at most, a wait looks at the link's status for signs of
// progress: a long read-back is slow but moves MasterRxCount frame by frame.
constexpr int STATUS_LOOK_MS = 1000;

constexpr size_t STATUS_OFFSET = offsetof(I2CLinkParams, MasterStatus);
using StatusPart = std::array<unsigned char, sizeof(I2CLinkParams) - STATUS_OFFSET>;

void DispatchLibraryQueue() { MSGDispatchPending(DISPATCH_BATCH); }

void HookLibraryQueue() {
    QCoreApplication *app = QCoreApplication::instance();
    if (Loop.QueueNotifier || !app)
        return;
    const int fd = MSGQueueFd();
    if (fd < 0)
        return;
    Loop.QueueNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, app);
    QObject::connect(Loop.QueueNotifier, &QSocketNotifier::activated, &DispatchLibraryQueue);
    QObject::connect(Loop.QueueNotifier, &QObject::destroyed, [] { Loop.QueueNotifier = nullptr; });
}

void DropPosted(MSGWnd, uint32_t, uintptr_t, intptr_t, void *) {}

StatusPart LinkStatus() {
    I2CLinkParams p{};
    I2CGetStatus(&p);
    StatusPart s;
    std::memcpy(s.data(), reinterpret_cast<const unsigned char *>(&p) + STATUS_OFFSET, s.size());
    return s;
}

bool IsAdapterEvent(uint32_t c) {
    return (c >= I2C_OPEN_COMPLETE && c <= I2C_MASTER_RX_COMPLETE) ||
           (c >= I2C_SLAVE_RX_MSG && c <= I2C_SLAVE_GC_CHANGED);
}

// Clear, call, and wait only when the library accepted the call.
template <typename Call>
uint32_t WaitingCall(Call call) {
    CurrentEvent = 0;
    const uint32_t r = call();
    if (r != 0)
        return r;
    return WaitForEvent();
}

}  // namespace

void VantikCallBack(uint32_t code) {
    if (IsAdapterEvent(code))
        LastEvent = code;
    CurrentEvent = code;
}

uint32_t WaitForEvent() {
    HookLibraryQueue();
    const uint32_t closeCount = Loop.CloseCount;
    QDeadlineTimer quiet(VantikQuietLimitMs);
    StatusPart seen = LinkStatus();
    // Looks at the link's status for progress, and so also wakes the loop for
    // the quiet limit when nothing else does.
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        const StatusPart now = LinkStatus();
        if (now != seen) {
            seen = now;
            quiet.setRemainingTime(VantikQuietLimitMs);
        }
    });
    look.start(std::clamp(VantikQuietLimitMs / 3, 1, STATUS_LOOK_MS));
    // The library's queue is dispatched by its notifier inside processEvents.
    for (;;) {
        if (CurrentEvent != 0)
            return CurrentEvent;
        if (Loop.CloseCount != closeCount)
            return I2C_ERR_NOT_OPEN;
        if (quiet.hasExpired())
            return I2C_NOT_RESPONDING;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

MSGWnd VantikAttach(QObject *owner) {
    HookLibraryQueue();
    MSGWnd wnd = MSGCreateWindow(&DropPosted, nullptr);
    QObject::connect(owner, &QObject::destroyed, [wnd] { MSGDestroyWindow(wnd); });
    return wnd;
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
    ++Loop.CloseCount;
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
