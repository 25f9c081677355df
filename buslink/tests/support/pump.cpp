#include "pump.h"

#include "clock.h"
#include <buslink/msgqueue.h>

#include <algorithm>

namespace {
// Bounds one pass, so that a procedure that keeps posting cannot hang a test.
constexpr int PASS_LIMIT = 100000;
}  // namespace

void DispatchAll() { MSGDispatchPending(PASS_LIMIT); }

void PumpManual(uint64_t ms, uint64_t stepMs) {
    stepMs = std::max<uint64_t>(stepMs, 1);
    for (uint64_t passed = 0; passed < ms;) {
        uint64_t step = std::min(stepMs, ms - passed);
        CLKAdvanceMs(step);
        passed += step;
        DispatchAll();
    }
}

bool PumpUntil(const std::function<bool()> &done, int timeoutMs) {
    const uint64_t deadline = CLKNowMs() + static_cast<uint64_t>(std::max(timeoutMs, 0));
    while (!done()) {
        uint64_t now = CLKNowMs();
        if (now >= deadline)
            return false;
        MSGWaitMessage(static_cast<int>(deadline - now));
        if (CLKIsManual())
            CLKAdvanceMs(1);  // the manual clock stands still unless moved
        DispatchAll();
    }
    return true;
}
