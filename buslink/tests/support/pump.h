// Message pumps for tests: run the calling thread's queue under the manual
// clock or in real time.
#pragma once

#include <cstdint>
#include <functional>

// Manual clock: advance in steps of stepMs and dispatch everything due after
// each step, until ms have passed.
void PumpManual(uint64_t ms, uint64_t stepMs = 1);

// Real clock: wait for and dispatch items until done() holds or timeoutMs has
// passed. Returns done(). Under the manual clock each pass moves it on 1 ms.
bool PumpUntil(const std::function<bool()> &done, int timeoutMs);

// Dispatches everything that is due now.
void DispatchAll();
