// The library's one time source: CLOCK_MONOTONIC in milliseconds, or a
// manual clock that only tests move on.
#include "clock.h"

#include <atomic>
#include <ctime>

namespace {

// Atomics because each thread's queue reads the clock on its own.
struct ClockState {
    std::atomic<bool> Manual{false};    // true while tests drive the time
    std::atomic<uint64_t> ManualMs{0};  // manual time in ms since switched on
};

ClockState CLK;

uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

uint64_t CLKNowMs() { return CLK.Manual.load() ? CLK.ManualMs.load() : MonotonicMs(); }

void CLKUseManual(bool on) {
    CLK.ManualMs.store(0);
    CLK.Manual.store(on);
}

void CLKAdvanceMs(uint64_t ms) { CLK.ManualMs.fetch_add(ms); }

bool CLKIsManual() { return CLK.Manual.load(); }
