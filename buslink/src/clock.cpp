// The library's one time source: the monotonic clock in milliseconds, or a
// manual clock that only tests move on.
#include "clock.h"

#include <atomic>
#include <chrono>

namespace {

// Atomics because each thread's queue reads the clock on its own.
struct ClockState {
    std::atomic<bool> Manual{false};    // true while tests drive the time
    std::atomic<uint64_t> ManualMs{0};  // manual time in ms since switched on
};

ClockState CLK;

// steady_clock is CLOCK_MONOTONIC on Linux, which the queue's timerfd is
// armed against, and the performance counter on Windows.
uint64_t MonotonicMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

uint64_t CLKNowMs() { return CLK.Manual.load() ? CLK.ManualMs.load() : MonotonicMs(); }

void CLKUseManual(bool on) {
    CLK.ManualMs.store(0);
    CLK.Manual.store(on);
}

void CLKAdvanceMs(uint64_t ms) { CLK.ManualMs.fetch_add(ms); }

bool CLKIsManual() { return CLK.Manual.load(); }
