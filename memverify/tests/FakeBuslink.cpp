// Link-time stand-in for the parts of libbuslink that the wrapper calls.
#include "FakeBuslink.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace fakelib {

// Answers the library's C functions from a script and turns each I2C call except I2CGetStatus into
// a line of text for tests to compare. Lib holds the script, the record and the callback that
// I2COpen took from its parameters. NotifyAfter puts a code in Queue and Arm sets a timer
// descriptor to the earliest deadline. MSGPeekMessage then takes out an item that is due, and
// MSGDispatchMessage passes its code to the callback. Call Reset between tests, as all this state
// is global.
Library Lib;

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the timerfd below

struct Pending {
    Clock::time_point Due;
    uint32_t Code;
};

// Kept in the order of insertion, not of Due; Arm and MSGPeekMessage search it.
std::vector<Pending> Queue;
int QueueFd = -1;
// Only its address matters: a non-null handle shared by all windows.
char WindowTag;

// The descriptor polls readable once the earliest pending item is due.
void Arm() {
    // Left at zero for an empty queue, which disarms the timer.
    itimerspec spec{};
    if (!Queue.empty()) {
        const auto due = std::min_element(Queue.begin(), Queue.end(), [](const Pending &a, const Pending &b) {
                             return a.Due < b.Due;
                         })->Due;
        // At least 1, because a zero time would disarm the timer instead of firing it. 2500000000
        // ns becomes 2 s and 500000000 ns.
        const auto ns =
            std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count());
        spec.it_value.tv_sec = ns / 1000000000;
        spec.it_value.tv_nsec = ns % 1000000000;
    }
    timerfd_settime(MSGQueueFd(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

// Each recorded call uses up one result, I2CClose included, so a script must list results in call
// order.
uint32_t Result(std::string call) {
    Lib.Calls.push_back(std::move(call));
    if (Lib.Results.empty())
        return 0;
    const uint32_t r = Lib.Results.front();
    Lib.Results.pop_front();
    return r;
}

std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    // Cuts the text at 255 characters, so a long payload costs a record its last arguments.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

std::string Hex(const void *data, uint32_t length) {
    std::string s;
    for (uint32_t i = 0; i < length; ++i)
        s += Format(i ? " %02X" : "%02X", static_cast<const uint8_t *>(data)[i]);
    return s;
}

}  // namespace

void Reset() {
    Lib = Library{};
    Queue.clear();
    Arm();
}

void NotifyAfter(int ms, uint32_t code) {
    Queue.push_back({Clock::now() + std::chrono::milliseconds(ms), code});
    Arm();
}

}  // namespace fakelib

using namespace fakelib;

extern "C" {

MSGWnd MSGCreateWindow(MSGWndProc, void *) {
    ++Lib.WindowsAlive;
    return reinterpret_cast<MSGWnd>(&WindowTag);
}

void MSGDestroyWindow(MSGWnd wnd) {
    if (wnd == reinterpret_cast<MSGWnd>(&WindowTag))
        --Lib.WindowsAlive;
}

int MSGQueueFd(void) {
    if (QueueFd < 0)
        QueueFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    return QueueFd;
}

int MSGPeekMessage(MSGMessage *msg) {
    uint64_t expirations;
    // Clears the descriptor's readiness; the count is ignored, since the clock below decides what
    // is due.
    [[maybe_unused]] ssize_t n = read(MSGQueueFd(), &expirations, sizeof expirations);
    const auto now = Clock::now();
    const auto it = std::find_if(Queue.begin(), Queue.end(), [&](const Pending &p) { return p.Due <= now; });
    const bool taken = it != Queue.end();
    if (taken) {
        *msg = MSGMessage{};
        msg->wParam = it->Code;
        Queue.erase(it);
    }
    // A deadline already past fires at once, so a second due item makes the descriptor readable
    // again.
    Arm();
    return taken ? 1 : 0;
}

void MSGDispatchMessage(const MSGMessage *msg) {
    if (Lib.CallBack)
        Lib.CallBack(static_cast<uint32_t>(msg->wParam));
}

int MSGDispatchPending(int max) {
    int done = 0;
    // The limit is tested before peeking; otherwise a message could be removed and not dispatched.
    for (MSGMessage m; done < max && MSGPeekMessage(&m); ++done)
        MSGDispatchMessage(&m);
    return done;
}

uint32_t I2COpen(MSGWnd wnd, uintptr_t instance, I2CLinkParams *params) {
    Lib.OpenParams = *params;
    // Kept whatever result is scripted, even a failure.
    Lib.CallBack = params->CallBack;
    return Result(Format("I2COpen(%s, %ju)", wnd ? "wnd" : "null", static_cast<uintmax_t>(instance)));
}

uint32_t I2CClose(void) { return Result("I2CClose()"); }

uint32_t I2CSetReceiveMode(uint32_t mode) { return Result(Format("I2CSetReceiveMode(%u)", mode)); }

uint32_t I2CMasterTx(uint8_t SlaveAddr, const void *lpvTxData, uint32_t TxLength, uint8_t Stop) {
    return Result(
        Format("I2CMasterTx(%02X, [%s], %u, %u)", SlaveAddr, Hex(lpvTxData, TxLength).c_str(), TxLength, Stop));
}

uint32_t I2CMasterRxExt(uint32_t SlaveAddr, uint32_t RxLength, uint8_t Nack, uint8_t Stop) {
    return Result(Format("I2CMasterRxExt(%02X, %u, %u, %u)", SlaveAddr, RxLength, Nack, Stop));
}

uint32_t I2CMasterTxRx(uint32_t SlaveAddr, const void *lpvTxData, uint32_t TxLength, uint32_t RxLength, uint8_t Stop) {
    return Result(Format("I2CMasterTxRx(%02X, [%s], %u, %u, %u)", SlaveAddr, Hex(lpvTxData, TxLength).c_str(), TxLength,
                         RxLength, Stop));
}

// Neither recorded nor scripted: it uses up no entry of Results.
uint32_t I2CGetStatus(I2CLinkParams *lpvParams) {
    *lpvParams = Lib.Status;
    return 0;
}

uint32_t I2CGetMasterRxMsg(uint32_t MaxLength, void *) { return Result(Format("I2CGetMasterRxMsg(%u)", MaxLength)); }

uint32_t I2CGetSlaveRxMsg(uint32_t MaxLength, void *) { return Result(Format("I2CGetSlaveRxMsg(%u)", MaxLength)); }

uint32_t I2CSlaveTx(const void *lpvTxData, uint32_t TxLength) {
    return Result(Format("I2CSlaveTx([%s], %u)", Hex(lpvTxData, TxLength).c_str(), TxLength));
}

uint32_t I2CChangeSlaveAddress(uint8_t NewSlaveAddr) {
    return Result(Format("I2CChangeSlaveAddress(%02X)", NewSlaveAddr));
}

uint32_t I2CChangeSlaveGCEnable(uint8_t GCEnable) { return Result(Format("I2CChangeSlaveGCEnable(%u)", GCEnable)); }

}  // extern "C"
