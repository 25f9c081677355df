// Internal to the library, not exported from libbuslink.so: what the data
// link needs of the calling thread's queue beyond the public msgqueue.h.
#pragma once

#include <cstdint>

// Watched descriptors (the serial port, for reception at wire speed). While
// a watched descriptor is readable (or hung up) the queue has an item due for
// it, MSGWaitMessage wakes for it, and the descriptor of MSGQueueFd is
// readable, so the application's loop needs no change. Dispatching the item
// calls the watch's procedure, which must read what is waiting.
using MSGFdProc = void (*)();

// Watches fd on the calling thread's queue (replacing the procedure of a
// watch already on it). Returns false when fd cannot be watched: negative,
// refused by epoll, too many watches, or the thread's queue is gone.
bool MSGWatchFd(int fd, MSGFdProc proc);

// Ends the watch of fd on the calling thread's queue; an unknown fd is
// ignored. Call it before the descriptor is closed. An item of it taken but
// not yet dispatched is skipped.
void MSGUnwatchFd(int fd);

// Leaves fd unlooked-at until CLKNowUs() reaches untilUs: its readiness is
// no item until then, and MSGWaitMessage sleeps past it to the deferral's
// end (to the microsecond) while everything else (posts, timers, other
// watches) stays due as ever. A later call replaces the deferral; the watch
// itself stays. For a reader that knows how long its bytes take to arrive,
// so that it is not woken for each of them. Returns false and defers nothing
// when fd is not watched, or when MSGQueueFd's descriptor exists (an outside
// loop waiting on it would find the descriptor readable and nothing due), and
// on Windows, where the port is looked at as soon as it has bytes.
bool MSGDeferWatch(int fd, uint64_t untilUs);

// Makes a timer's next call due one period from now, so that a count of its
// calls measures time from this moment. Returns 1 when the timer exists.
int MSGRestartTimer(uint32_t timerId);
