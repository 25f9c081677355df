// The library's one time source: the monotonic clock in milliseconds, or a
// manual clock that only tests move on.
#include "clock.h"

#include <atomic>
#include <chrono>

namespace {

// Atomics because each thread's queue reads the clock on its own.
struct ClockState {
    std::atomic<bool> Manual{false};    // true while tests drive the time
    std::atomic<uint64_t> ManualUs{0};  // manual time in µs since switched on
};

ClockState CLK;

// steady_clock is CLOCK_MONOTONIC on Linux, which the queue's timerfd is
// armed against, and the performance counter on Windows.
uint64_t MonotonicUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

uint64_t CLKNowUs() { return CLK.Manual.load() ? CLK.ManualUs.load() : MonotonicUs(); }

uint64_t CLKNowMs() { return CLKNowUs() / 1000u; }

void CLKUseManual(bool on) {
    CLK.ManualUs.store(0);
    CLK.Manual.store(on);
}

void CLKAdvanceMs(uint64_t ms) { CLK.ManualUs.fetch_add(ms * 1000u); }

void CLKAdvanceUs(uint64_t us) { CLK.ManualUs.fetch_add(us); }

bool CLKIsManual() { return CLK.Manual.load(); }
