// The service thread and its jobs: the one place where other threads meet
// the link. Jobs wait in arrival order under one mutex; the thread runs its
// queue while it has none, so that the link's tick goes on between calls.
#include "bus_service.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

Service S;
std::atomic<uint32_t> Cancels{0};

// Items dispatched per look at the queue, so that a due timer cannot hold
// the jobs off.
constexpr int DISPATCH_BATCH = 256;

void DispatchDue() {
    MSGMessage m;
    for (int i = 0; i < DISPATCH_BATCH && MSGPeekMessage(&m); ++i)
        MSGDispatchMessage(&m);
}

bool Cancelled(const Job &job) { return job.Cancellable && Cancels.load() != job.CancelsBefore; }

void RunJob(Job &job) {
    S.Current = &job;
    const uint32_t result = Cancelled(job) ? BUS_ERR_CANCELLED : (*job.Run)();
    S.Current = nullptr;
    std::lock_guard<std::mutex> lock(S.Guard);
    job.Result = result;
    job.Done = true;
    S.JobDone.notify_all();
}

// The next job, or null when the thread is to wait for one (or to end:
// *end is set, and Running cleared, with the lock held).
Job *NextJob(bool *end) {
    std::lock_guard<std::mutex> lock(S.Guard);
    if (!S.Jobs.empty()) {
        Job *job = S.Jobs.front();
        S.Jobs.pop_front();
        return job;
    }
    if (S.StopWhenIdle) {
        S.Running = false;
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
            DispatchDue();
        }
    }
    BusWakeEnd();
    std::lock_guard<std::mutex> lock(S.Guard);
    S.JobDone.notify_all();
}

// With the lock held: a thread that serves, joining one that has ended.
void EnsureRunning(std::unique_lock<std::mutex> &lock) {
    if (S.Running)
        return;
    if (S.Thread.joinable()) {
        std::thread ended = std::move(S.Thread);
        lock.unlock();
        ended.join();
        lock.lock();
        if (S.Running)  // another caller started one meanwhile
            return;
    }
    S.StopWhenIdle = false;
    S.Running = true;
    S.Thread = std::thread(Serve);
    S.ServiceId = S.Thread.get_id();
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
    std::unique_lock<std::mutex> lock(S.Guard);
    if (S.Running && S.ServiceId == std::this_thread::get_id())
        return BUS_ERR_NESTED;  // it would wait for itself
    Job job{&run, cancellable, Cancels.load()};
    EnsureRunning(lock);
    S.Jobs.push_back(&job);
    BusWake();
    S.JobDone.wait(lock, [&job] { return job.Done; });
    return job.Result;
}

bool BusJobCancelled() { return S.Current != nullptr && Cancelled(*S.Current); }

uint32_t BusCancelCount() { return Cancels.load(); }

void BusServiceStopWhenIdle() { S.StopWhenIdle = true; }

extern "C" BUSLINK_API void BusCancel(void) {
    Cancels.fetch_add(1);
    BusWake();
}
