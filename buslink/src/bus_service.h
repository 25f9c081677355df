// The bus's service thread: it opens the link with the twelve functions and
// runs its queue, so that the library's timer, its reading of the port and
// its notifications all run there. Every blocking call of bus.h, from any
// thread, is a job for it: served one at a time, in the order they came,
// each run to its end before the next (a transfer is never interleaved with
// another call).
#pragma once

#include <cstdint>
#include <functional>

// Runs job on the service thread, starting the thread when none runs, and
// waits for its result. A cancellable job is not begun, and returns
// BUS_ERR_CANCELLED, when BusCancel came after it was handed in; a close is
// handed in as not cancellable. BUS_ERR_NESTED when called on the service
// thread itself.
uint32_t BusServe(const std::function<uint32_t()> &job, bool cancellable = true);

// On the service thread: runs what is due on its queue, a bounded batch.
void BusDispatchDue();

// On the service thread, inside a job: true once BusCancel has come since a
// cancellable job was handed in. The job's waits end then.
bool BusJobCancelled();

// Any thread: the number of BusCancel calls so far, for waits outside the
// service thread (a wait for slave events) to see a cancel.
uint32_t BusCancelCount();

// On the service thread, inside a job: with stop, the thread ends once the
// calls handed in are served (the last handle closed; a later call starts
// it again); without, it goes on (a handle was opened meanwhile).
void BusServiceStopWhenIdle(bool stop = true);
