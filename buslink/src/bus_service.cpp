// The service thread and its jobs: the one place where other threads meet
// the link. Jobs wait in arrival order under one mutex; the thread runs its
// queue while it has none, so that the link's tick goes on between calls.
#include "bus_service.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "bus_internal.h"
#include "bus_wake.h"
#include <buslink/bus.h>
#include <buslink/msgqueue.h>

namespace {

struct Job {
    const std::function<uint32_t()> *Run;
    bool Cancellable;
    uint32_t CancelsBefore;  // BusCancel calls when it was handed in
    uint32_t Result = 0;
    bool Done = false;
};

struct Service {
    std::mutex Guard;                 // guards everything below but the atomics
    std::condition_variable JobDone;  // a job ended, or the thread did
    std::deque<Job *> Jobs;           // handed in, not yet begun
    std::thread Thread;               // runs Serve; joinable also once ended
    bool Running = false;             // Serve has not ended
    std::thread::id ServiceId;        // the running thread's id
    bool StopWhenIdle = false;        // service thread only: end once no job waits
    const Job *Current = nullptr;     // service thread only: the job it runs

    ~Service();
};

// Made at the first call, so that it goes at exit before the library's other
// state (the log, the link), which its last job still uses.
Service &Svc() {
    static Service service;
    return service;
}
std::atomic<uint32_t> Cancels{0};

// Items dispatched per look at the queue, so that a due timer or a window
// procedure that keeps posting cannot hold off the jobs or a wait.
constexpr int DISPATCH_BATCH = 256;

bool Cancelled(const Job &job) { return job.Cancellable && Cancels.load() != job.CancelsBefore; }

void RunJob(Job &job) {
    Svc().Current = &job;
    const uint32_t result = Cancelled(job) ? BUS_ERR_CANCELLED : (*job.Run)();
    Svc().Current = nullptr;
    std::lock_guard<std::mutex> lock(Svc().Guard);
    job.Result = result;
    job.Done = true;
    Svc().JobDone.notify_all();
}

// The next job, or null when the thread is to wait for one (or to end:
// *end is set, and Running cleared, with the lock held).
Job *NextJob(bool *end) {
    std::lock_guard<std::mutex> lock(Svc().Guard);
    if (!Svc().Jobs.empty()) {
        Job *job = Svc().Jobs.front();
        Svc().Jobs.pop_front();
        return job;
    }
    if (Svc().StopWhenIdle) {
        Svc().Running = false;
        *end = true;
    }
    return nullptr;
}

void Serve() {
    const bool woken = BusWakeInit();
    for (bool end = false; !end;) {
        if (Job *job = NextJob(&end)) {
            RunJob(*job);
            continue;
        }
        if (!end) {
            // Without a wake-up a poll every 10 ms still finds new jobs.
            MSGWaitMessage(woken ? -1 : 10);
            BusDispatchDue();
        }
    }
    BusWakeEnd();
    std::lock_guard<std::mutex> lock(Svc().Guard);
    Svc().JobDone.notify_all();
}

// With the lock held: a thread that serves, joining one that has ended.
void EnsureRunning(std::unique_lock<std::mutex> &lock) {
    if (Svc().Running)
        return;
    if (Svc().Thread.joinable()) {
        std::thread ended = std::move(Svc().Thread);
        lock.unlock();
        ended.join();
        lock.lock();
        if (Svc().Running)  // another caller started one meanwhile
            return;
    }
    Svc().StopWhenIdle = false;
    Svc().Running = true;
    Svc().Thread = std::thread(Serve);
    Svc().ServiceId = Svc().Thread.get_id();
}

// At unload: a thread still serving closes what it holds (its link closes
// when the thread ends) and is joined.
Service::~Service() {
    std::unique_lock<std::mutex> lock(Guard);
    if (!Thread.joinable())
        return;
    if (Running) {
        // Handed in as a job of its own, so that it runs between calls.
        static const std::function<uint32_t()> stop = [] {
            BusCloseAtUnload();
            BusServiceStopWhenIdle();
            return BUS_OK;
        };
        static Job job{&stop, false, Cancels.load()};
        Jobs.push_back(&job);
        BusWake();
    }
    std::thread t = std::move(Thread);
    lock.unlock();
    t.join();
}

}  // namespace

uint32_t BusServe(const std::function<uint32_t()> &run, bool cancellable) {
    std::unique_lock<std::mutex> lock(Svc().Guard);
    if (Svc().Running && Svc().ServiceId == std::this_thread::get_id())
        return BUS_ERR_NESTED;  // it would wait for itself
    Job job{&run, cancellable, Cancels.load()};
    EnsureRunning(lock);
    Svc().Jobs.push_back(&job);
    BusWake();
    Svc().JobDone.wait(lock, [&job] { return job.Done; });
    return job.Result;
}

void BusDispatchDue() { MSGDispatchPending(DISPATCH_BATCH); }

bool BusJobCancelled() { return Svc().Current != nullptr && Cancelled(*Svc().Current); }

uint32_t BusCancelCount() { return Cancels.load(); }

void BusServiceStopWhenIdle(bool stop) { Svc().StopWhenIdle = stop; }

extern "C" BUSLINK_API void BusCancel(void) {
    Cancels.fetch_add(1);
    BusWake();
}
