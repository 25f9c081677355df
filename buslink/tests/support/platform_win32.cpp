/*
 * Provides the readiness signal as a Windows event kept in an int, along with the queue check and
 * environment helpers.
 */
#include "platform.h"

#include <buslink/msgqueue.h>

#include <windows.h>

#include <cstdint>
#include <cstdlib>

namespace {
// Widens through intptr_t, undoing the narrowing done in the constructor.
HANDLE EventOf(int handle) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)); }
}  // namespace

// A manual-reset event; Windows keeps handle values within 32 bits.
ReadySignal::ReadySignal() {
    // CreateEventA returns null on failure, which leaves handle_ at -1 and turns Set into a no-op.
    if (HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr))
        handle_ = static_cast<int>(reinterpret_cast<intptr_t>(e));
}

ReadySignal::~ReadySignal() {
    if (handle_ >= 0)
        CloseHandle(EventOf(handle_));
}

void ReadySignal::Set(bool on) {
    if (on == set_ || handle_ < 0)
        return;
    if (on ? SetEvent(EventOf(handle_)) : ResetEvent(EventOf(handle_)))
        set_ = on;
}

bool QueueSignalled() { return MSGWaitMessage(0) == 1; }

void SetEnv(const char *name, const char *value) { _putenv_s(name, value); }
void UnsetEnv(const char *name) { _putenv_s(name, ""); }  // an empty value removes it
