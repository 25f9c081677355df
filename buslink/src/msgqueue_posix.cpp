// The per-thread message queue on Linux: posted messages, timers and the
// library's watched descriptors kept in thread-local state, waiting by poll
// with a computed timeout, and an epoll descriptor (eventfd for posted
// messages, timerfd for the next due timer, the watched descriptors
// themselves) for event loops that are not ours.
#include <buslink/msgqueue.h>

#include "clock.h"
#include "msgqueue_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

constexpr std::size_t QUEUE_LIMIT = 10000;  // posts beyond this are refused, never waited for
constexpr uint32_t TIMER_MESSAGE = 0x0113;  // message number of a timer item, as a thread timer's
constexpr std::size_t RECLAIM_AT = 1024;    // taken items kept before the front is reclaimed
constexpr std::size_t WATCH_LIMIT = 4;      // watched descriptors: the library needs one, its serial port
constexpr uint32_t WATCH_MESSAGE = 0;       // message number of a watch item: a null message to applications

struct Window {
    uintptr_t Id;  // the handle's value; unique in the process
    MSGWndProc Proc;
    void *Context;
};

struct Timer {
    uint32_t Id;  // non-zero, unique among the thread's timers
    uint32_t PeriodMs;
    uint64_t DueMs;  // CLKNowMs() at which the next call is due
    MSGTimerProc Proc;
};

// A descriptor of the library's whose readiness is a due item.
struct Watch {
    int Fd;
    MSGFdProc Proc;
    uint64_t NotBeforeUs;  // CLKNowUs() before which it is not looked at (MSGDeferWatch); 0: at once
};

// Fixed room, so that watching allocates nothing.
struct Watches {
    Watch Items[WATCH_LIMIT]{};
    std::size_t Count = 0;
};

// Marks a taken item as a watch item (its context points here).
char WatchItemTag;

struct Posted {
    uintptr_t WndId;  // 0: posted to no window, for the thread itself
    uint32_t Message;
    uintptr_t WParam;
    intptr_t LParam;
};

// FIFO of posted messages over one vector; taken items are reclaimed in bulk.
struct PostedQueue {
    std::vector<Posted> Items;
    std::size_t Head = 0;  // first item not yet taken

    std::size_t Count() const { return Items.size() - Head; }

    bool Push(const Posted &p) {
        try {
            Items.push_back(p);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }

    bool Pop(Posted &p) {
        if (Count() == 0)
            return false;
        p = Items[Head++];
        if (Head == Items.size()) {
            Items.clear();
            Head = 0;
        } else if (Head >= RECLAIM_AT && Head * 2 >= Items.size()) {
            Items.erase(Items.begin(), Items.begin() + static_cast<std::ptrdiff_t>(Head));
            Head = 0;
        }
        return true;
    }

    void DropFor(uintptr_t wndId) {
        auto from = Items.begin() + static_cast<std::ptrdiff_t>(Head);
        Items.erase(std::remove_if(from, Items.end(), [wndId](const Posted &p) { return p.WndId == wndId; }),
                    Items.end());
        if (Count() == 0) {
            Items.clear();
            Head = 0;
        }
    }
};

// Descriptors for other event loops; made by the first MSGQueueFd call only,
// so that threads that never ask pay no system call per post.
struct QueueFds {
    int Epoll = -1;
    int Event = -1;  // readable while posted messages wait
    int Timer = -1;  // readable once the earliest timer is due
    bool EventSet = false;
    timespec TimerArm{};  // what Timer was last armed with; all zero: disarmed
};

// Set once this thread's queue has been destroyed at thread end, so that a
// call from a later destructor (another thread-local one, or the library's
// own at exit) finds no queue instead of freed memory. A plain bool has no
// destructor and so stays readable until the thread is gone.
thread_local bool QueueGone = false;

struct QueueState {
    std::vector<Window> Windows;
    std::vector<Timer> Timers;
    PostedQueue Queue;
    Watches Watched;
    QueueFds Fds;
    // A watched descriptor that the last wait found readable: the peek right
    // after it takes it without asking the kernel again (-1: none).
    int SeenReady = -1;

    ~QueueState() {
        for (int fd : {Fds.Epoll, Fds.Event, Fds.Timer})
            if (fd >= 0)
                close(fd);
        QueueGone = true;
    }
};

// Handles and ids come from process-wide counters, so that a handle of
// another thread, or of a destroyed window, never names a live window here.
std::atomic<uintptr_t> NextWindowId{1};
std::atomic<uint32_t> NextTimerId{1};

// This thread's queue, or null once it has been destroyed.
QueueState *Q() {
    if (QueueGone)
        return nullptr;
    thread_local QueueState state;
    return &state;
}

uintptr_t IdOf(MSGWnd wnd) { return reinterpret_cast<uintptr_t>(wnd); }
MSGWnd HandleOf(uintptr_t id) { return reinterpret_cast<MSGWnd>(id); }

Window *FindWindow(QueueState &q, uintptr_t id) {
    for (Window &w : q.Windows)
        if (w.Id == id)
            return &w;
    return nullptr;
}

Timer *FindTimer(QueueState &q, uint32_t id) {
    for (Timer &t : q.Timers)
        if (t.Id == id)
            return &t;
    return nullptr;
}

Timer *EarliestTimer(QueueState &q) {
    Timer *first = nullptr;
    for (Timer &t : q.Timers)
        if (first == nullptr || t.DueMs < first->DueMs)
            first = &t;
    return first;
}

Watch *FindWatch(QueueState &q, int fd) {
    for (std::size_t i = 0; i < q.Watched.Count; ++i)
        if (q.Watched.Items[i].Fd == fd)
            return &q.Watched.Items[i];
    return nullptr;
}

void RemoveWatch(QueueState &q, int fd) {
    if (q.SeenReady == fd)
        q.SeenReady = -1;
    Watches &w = q.Watched;
    for (std::size_t i = 0; i < w.Count; ++i) {
        if (w.Items[i].Fd == fd) {
            w.Items[i] = w.Items[--w.Count];
            return;
        }
    }
}

bool Deferred(const Watch &w, uint64_t nowUs) { return nowUs < w.NotBeforeUs; }

// The end of the earliest deferral still running, or 0 when none runs.
uint64_t EarliestDeferralEnd(const QueueState &q, uint64_t nowUs) {
    uint64_t end = 0;
    for (std::size_t i = 0; i < q.Watched.Count; ++i) {
        const Watch &w = q.Watched.Items[i];
        if (Deferred(w, nowUs) && (end == 0 || w.NotBeforeUs < end))
            end = w.NotBeforeUs;
    }
    return end;
}

// Polls the watched descriptors that are not deferred for up to timeoutUs
// (-1: no limit) and returns the first that has something to read or has
// hung up, or -1. A descriptor closed under its watch can never be read
// again: its watch is dropped, so that it does not wake every wait.
int PollWatches(QueueState &q, int64_t timeoutUs) {
    pollfd p[WATCH_LIMIT];
    std::size_t n = 0;
    const uint64_t now = CLKNowUs();
    for (std::size_t i = 0; i < q.Watched.Count; ++i)
        if (!Deferred(q.Watched.Items[i], now))
            p[n++] = pollfd{q.Watched.Items[i].Fd, POLLIN, 0};
    const timespec limit{static_cast<time_t>(timeoutUs / 1000000), static_cast<long>(timeoutUs % 1000000) * 1000L};
    if (ppoll(n > 0 ? p : nullptr, n, timeoutUs < 0 ? nullptr : &limit, nullptr) <= 0)
        return -1;
    int ready = -1;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i].revents & POLLNVAL)
            RemoveWatch(q, p[i].fd);
        else if (ready < 0 && p[i].revents != 0)
            ready = p[i].fd;
    }
    return ready;
}

bool HasDue(QueueState &q, uint64_t now) {
    const Timer *t = EarliestTimer(q);
    return q.Queue.Count() > 0 || (t != nullptr && t->DueMs <= now);
}

// A new id that no timer of this thread holds; 0 is never given out.
uint32_t NewTimerId(QueueState &q) {
    for (std::size_t tries = 0; tries <= q.Timers.size() + 1; ++tries) {
        uint32_t id = NextTimerId.fetch_add(1);
        if (id != 0 && FindTimer(q, id) == nullptr)
            return id;
    }
    return 0;
}

// A late timer gives one call: it keeps its phase when less than a period
// late, else it is rescheduled from now, as a thread timer is.
void Reschedule(Timer &t, uint64_t now) {
    t.DueMs += t.PeriodMs;
    if (t.DueMs <= now)
        t.DueMs = now + t.PeriodMs;
}

timespec AbsoluteTime(uint64_t ms) {
    return timespec{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
}

// Brings the descriptors in line with the queue. The manual clock moves
// without telling us, so its timers are judged at each call into the queue.
void SyncFds(QueueState &q) {
    QueueFds &f = q.Fds;
    if (f.Epoll < 0)
        return;
    bool posted = q.Queue.Count() > 0;
    if (posted != f.EventSet) {
        uint64_t value = 1;
        ssize_t done = posted ? write(f.Event, &value, sizeof value) : read(f.Event, &value, sizeof value);
        f.EventSet = done == static_cast<ssize_t>(sizeof value) ? posted : f.EventSet;
    }
    itimerspec arm{};  // all zero: disarmed
    if (const Timer *t = EarliestTimer(q)) {
        if (!CLKIsManual())
            arm.it_value = AbsoluteTime(t->DueMs);
        else if (t->DueMs <= CLKNowMs())
            arm.it_value = timespec{0, 1};  // long past: readable at once
    }
    // Most calls leave the earliest timer as it was; re-arming it alike
    // would only cost a system call.
    if (arm.it_value.tv_sec == f.TimerArm.tv_sec && arm.it_value.tv_nsec == f.TimerArm.tv_nsec)
        return;
    if (timerfd_settime(f.Timer, TFD_TIMER_ABSTIME, &arm, nullptr) == 0)
        f.TimerArm = arm.it_value;
}

bool EpollAdd(int epoll, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0 || errno == EEXIST;
}

bool OpenFds(QueueState &q) {
    QueueFds &f = q.Fds;
    f.Event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    f.Timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    f.Epoll = epoll_create1(EPOLL_CLOEXEC);
    bool ok = f.Event >= 0 && f.Timer >= 0 && f.Epoll >= 0;
    for (int fd : {f.Event, f.Timer})
        ok = ok && EpollAdd(f.Epoll, fd);
    // A watch that epoll refuses still wakes MSGWaitMessage; only other
    // loops miss it, and the library's tick still reads for it. An outside
    // loop would see a deferred descriptor readable and find nothing due:
    // deferrals end here.
    for (std::size_t i = 0; ok && i < q.Watched.Count; ++i) {
        EpollAdd(f.Epoll, q.Watched.Items[i].Fd);
        q.Watched.Items[i].NotBeforeUs = 0;
    }
    if (!ok) {
        for (int *fd : {&f.Event, &f.Timer, &f.Epoll}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }
    f.EventSet = false;
    f.TimerArm = timespec{};
    return ok;
}

bool TakePosted(QueueState &q, MSGMessage &msg) {
    Posted p;
    if (!q.Queue.Pop(p))
        return false;
    const Window *w = FindWindow(q, p.WndId);
    msg = MSGMessage{HandleOf(p.WndId),       p.Message, p.WParam, p.LParam, 0, nullptr, w ? w->Proc : nullptr,
                     w ? w->Context : nullptr};
    return true;
}

bool TakeReadyWatch(QueueState &q, MSGMessage &msg, int seenReady) {
    if (q.Watched.Count == 0)
        return false;
    const Watch *seen = seenReady >= 0 ? FindWatch(q, seenReady) : nullptr;
    const int fd = seen != nullptr && !Deferred(*seen, CLKNowUs()) ? seenReady : PollWatches(q, 0);
    if (fd < 0)
        return false;
    msg = MSGMessage{nullptr, WATCH_MESSAGE, static_cast<uintptr_t>(fd), 0, 0, nullptr, nullptr, &WatchItemTag};
    return true;
}

bool TakeDueTimer(QueueState &q, uint64_t now, MSGMessage &msg) {
    Timer *t = EarliestTimer(q);
    if (t == nullptr || t->DueMs > now)
        return false;
    Reschedule(*t, now);
    msg = MSGMessage{nullptr, TIMER_MESSAGE, t->Id, 0, t->Id, t->Proc, nullptr, nullptr};
    return true;
}

}  // namespace

MSGQUEUE_API MSGWnd MSGCreateWindow(MSGWndProc proc, void *context) {
    if (proc == nullptr)
        return nullptr;
    QueueState *q = Q();
    if (q == nullptr)
        return nullptr;
    uintptr_t id = NextWindowId.fetch_add(1);
    try {
        q->Windows.push_back(Window{id, proc, context});
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return HandleOf(id);
}

MSGQUEUE_API void MSGDestroyWindow(MSGWnd wnd) {
    QueueState *qp = Q();
    if (qp == nullptr)
        return;
    QueueState &q = *qp;
    uintptr_t id = IdOf(wnd);
    if (wnd == nullptr || FindWindow(q, id) == nullptr)
        return;
    std::erase_if(q.Windows, [id](const Window &w) { return w.Id == id; });
    q.Queue.DropFor(id);
    SyncFds(q);
}

MSGQUEUE_API uint32_t MSGSetTimer(uint32_t periodMs, MSGTimerProc proc) {
    if (periodMs == 0 || proc == nullptr)
        return 0;
    QueueState *qp = Q();
    if (qp == nullptr)
        return 0;
    QueueState &q = *qp;
    uint32_t id = NewTimerId(q);
    if (id == 0)
        return 0;
    try {
        q.Timers.push_back(Timer{id, periodMs, CLKNowMs() + periodMs, proc});
    } catch (const std::bad_alloc &) {
        return 0;
    }
    SyncFds(q);
    return id;
}

MSGQUEUE_API int MSGKillTimer(uint32_t timerId) {
    QueueState *qp = Q();
    if (qp == nullptr)
        return 0;
    QueueState &q = *qp;
    if (timerId == 0 || FindTimer(q, timerId) == nullptr)
        return 0;
    std::erase_if(q.Timers, [timerId](const Timer &t) { return t.Id == timerId; });
    SyncFds(q);
    return 1;
}

MSGQUEUE_API int MSGPostMessage(MSGWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    QueueState *qp = Q();
    if (qp == nullptr)
        return 0;
    QueueState &q = *qp;
    // No window: the message is the thread's own, taken by MSGPeekMessage
    // with a null window and left alone by MSGDispatchMessage.
    if ((wnd != nullptr && FindWindow(q, IdOf(wnd)) == nullptr) || q.Queue.Count() >= QUEUE_LIMIT)
        return 0;
    if (!q.Queue.Push(Posted{IdOf(wnd), message, wParam, lParam}))
        return 0;
    SyncFds(q);
    return 1;
}

MSGQUEUE_API int MSGPeekMessage(MSGMessage *msg) {
    if (msg == nullptr)
        return 0;
    QueueState *qp = Q();
    if (qp == nullptr)
        return 0;
    QueueState &q = *qp;
    // A timer is due once a period, so it cannot starve the watches, and a
    // watch item is taken only while its descriptor has bytes.
    // What the wait saw holds only while nothing else was taken since: a
    // timer's procedure may have read the descriptor.
    const int seenReady = std::exchange(q.SeenReady, -1);
    bool taken = TakePosted(q, *msg) || TakeDueTimer(q, CLKNowMs(), *msg) || TakeReadyWatch(q, *msg, seenReady);
    SyncFds(q);
    return taken ? 1 : 0;
}

// Looks the window or timer up again, so that an item taken before its
// window was destroyed or its timer killed is skipped.
MSGQUEUE_API void MSGDispatchMessage(const MSGMessage *msg) {
    if (msg == nullptr)
        return;
    QueueState *qp = Q();
    if (qp == nullptr)
        return;
    QueueState &q = *qp;
    if (msg->wnd == nullptr && msg->context == &WatchItemTag) {
        if (const Watch *w = FindWatch(q, static_cast<int>(msg->wParam)))
            w->Proc();
        return;
    }
    if (msg->wnd == nullptr) {
        // A timer item; a thread message has no procedure to run.
        if (const Timer *t = FindTimer(q, msg->timerId))
            t->Proc();
        return;
    }
    if (const Window *w = FindWindow(q, IdOf(msg->wnd))) {
        MSGWndProc proc = w->Proc;  // the procedure may create windows and move the table
        proc(msg->wnd, msg->message, msg->wParam, msg->lParam, w->Context);
    }
}

MSGQUEUE_API int MSGDispatchPending(int max) {
    int done = 0;
    for (MSGMessage m; done < max && MSGPeekMessage(&m); ++done)
        MSGDispatchMessage(&m);
    return done;
}

// Only this thread posts to its queue, so while it sleeps nothing but a
// timer or a watched descriptor can become due: a poll of the watches with a
// timeout up to the earliest timer, or up to the end of a deferral, which
// brings its descriptor back into the poll, suffices.
MSGQUEUE_API int MSGWaitMessage(int timeoutMs) {
    QueueState *qp = Q();
    if (qp == nullptr)
        return 0;
    QueueState &q = *qp;
    const uint64_t start = CLKNowMs();
    if (CLKIsManual())
        return HasDue(q, start) || (q.Watched.Count > 0 && PollWatches(q, 0) >= 0) ? 1 : 0;
    for (;;) {
        const uint64_t now = CLKNowMs();
        if (HasDue(q, now))
            return 1;
        int64_t sleepMs = -1;
        if (timeoutMs >= 0) {
            int64_t left = static_cast<int64_t>(start) + timeoutMs - static_cast<int64_t>(now);
            if (left <= 0)
                return 0;
            sleepMs = left;
        }
        if (const Timer *t = EarliestTimer(q)) {
            int64_t toDue = static_cast<int64_t>(t->DueMs - now);
            sleepMs = sleepMs < 0 ? toDue : std::min(sleepMs, toDue);
        }
        int64_t sleepUs = sleepMs < 0 ? -1 : std::min<int64_t>(sleepMs, INT32_MAX) * 1000;
        const uint64_t nowUs = CLKNowUs();
        if (const uint64_t end = EarliestDeferralEnd(q, nowUs); end != 0) {
            const auto toEnd = static_cast<int64_t>(end - nowUs);
            sleepUs = sleepUs < 0 ? toEnd : std::min(sleepUs, toEnd);
        }
        if ((q.SeenReady = PollWatches(q, sleepUs)) >= 0)
            return 1;
    }
}

MSGQUEUE_API int MSGQueueFd(void) {
    QueueState *qp = Q();
    if (qp == nullptr)
        return -1;
    QueueState &q = *qp;
    if (q.Fds.Epoll < 0 && !OpenFds(q))
        return -1;
    SyncFds(q);
    return q.Fds.Epoll;
}

bool MSGWatchFd(int fd, MSGFdProc proc) {
    QueueState *qp = Q();
    if (qp == nullptr || fd < 0 || proc == nullptr)
        return false;
    QueueState &q = *qp;
    if (Watch *w = FindWatch(q, fd)) {
        w->Proc = proc;
        return true;
    }
    if (q.Watched.Count == WATCH_LIMIT)
        return false;
    if (q.Fds.Epoll >= 0 && !EpollAdd(q.Fds.Epoll, fd))
        return false;  // a loop on MSGQueueFd would never hear of it
    q.Watched.Items[q.Watched.Count++] = Watch{fd, proc, 0};
    return true;
}

void MSGUnwatchFd(int fd) {
    QueueState *qp = Q();
    if (qp == nullptr || FindWatch(*qp, fd) == nullptr)
        return;
    if (qp->Fds.Epoll >= 0)
        epoll_ctl(qp->Fds.Epoll, EPOLL_CTL_DEL, fd, nullptr);
    RemoveWatch(*qp, fd);
}

int MSGRestartTimer(uint32_t timerId) {
    QueueState *qp = Q();
    Timer *t = qp == nullptr ? nullptr : FindTimer(*qp, timerId);
    if (t == nullptr)
        return 0;
    t->DueMs = CLKNowMs() + t->PeriodMs;
    SyncFds(*qp);
    return 1;
}

bool MSGDeferWatch(int fd, uint64_t untilUs) {
    QueueState *qp = Q();
    Watch *w = qp == nullptr ? nullptr : FindWatch(*qp, fd);
    if (w == nullptr || qp->Fds.Epoll >= 0)
        return false;
    w->NotBeforeUs = untilUs;
    return true;
}
