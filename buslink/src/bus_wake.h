// Wakes the bus's service thread from any thread, or from a signal handler:
// a new call waits for it, or a cancel. The service thread's queue wakes and
// the thread looks at its calls again. One back end per platform.
#pragma once

// On the service thread, before its loop: makes its queue wake for BusWake.
// False when no wake-up can be had (the thread then cannot serve).
bool BusWakeInit();
// Any thread, and on POSIX a signal handler (it only writes to a descriptor).
void BusWake();
// On the service thread, when its loop ends.
void BusWakeEnd();
