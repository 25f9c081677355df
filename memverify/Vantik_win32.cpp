// The wrapper's wait on Windows: the thread's own message loop, which runs
// the library's timer and the dialog alike.
#include <windows.h>

#include "VantikWait.h"

uint32_t WaitForEvent() {
    VantikWaitGuard guard;
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            if (const uint32_t r = guard.Outcome())
                return r;
        }
        if (const uint32_t r = guard.Outcome())
            return r;
        // Until the next message, or the guard's next look.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(guard.LookIntervalMs()), QS_ALLINPUT);
    }
}
