// The one clock that the library's timing reads. Tests replace it by a
// manual clock so that second-long protocol timeouts run in microseconds.
// Internal: not exported from libbuslink.so.
#pragma once

#include <cstdint>

// Milliseconds on a monotonic clock (or the manual clock when enabled).
uint64_t CLKNowMs();

// The same clock in microseconds, for waits shorter than a millisecond (a
// byte on the line takes about half of one). CLKNowMs() is CLKNowUs() / 1000.
uint64_t CLKNowUs();

// Test hooks: switch the manual clock on (starting at 0) or off, and move it on.
// While it is on, MSGWaitMessage never sleeps: it only reports whether an
// item is due.
void CLKUseManual(bool on);
void CLKAdvanceMs(uint64_t ms);
void CLKAdvanceUs(uint64_t us);
bool CLKIsManual();
