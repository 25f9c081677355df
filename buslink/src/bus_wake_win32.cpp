// The service thread's wake-up on Windows: a thread message, which ends its
// queue's wait as any message of the thread does.
#include "bus_wake.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<DWORD> ServiceThread{0};

}  // namespace

bool BusWakeInit() {
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists from here on
    ServiceThread.store(GetCurrentThreadId());
    return true;
}

void BusWake() {
    if (const DWORD id = ServiceThread.load())
        PostThreadMessageA(id, WM_APP, 0, 0);
}

void BusWakeEnd() { ServiceThread.store(0); }
