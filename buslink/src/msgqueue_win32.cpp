// The per-thread message queue on Windows: the thread's own Win32 message
// queue. Windows are message-only windows of a class of ours, timers are
// thread timers (SetTimer without a window), posts go through PostMessageA,
// and waiting is MsgWaitForMultipleObjectsEx. So an application's ordinary
// message loop runs the library's timer and gets its posted messages without
// calling anything here. Under the manual clock the timers are kept here
// instead and judged against it, since a thread timer runs in real time.
// The library's watched port is an event, which the waits take in; so that
// an application's own loop hears of it too, a wait of the system's thread
// pool posts a wake-up to a window of ours when it is set.
#include <buslink/msgqueue.h>

#include "clock.h"
#include "msgqueue_internal.h"
#include "msgqueue_win32.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <vector>

namespace {

constexpr char WINDOW_CLASS[] = "buslink.MSGWindow";
// Ids of manual timers lie above those of thread timers (which Windows gives
// out counting down from 0x7FFF), so that the two never meet.
constexpr uint32_t MANUAL_TIMER_BASE = 0x80000000u;
constexpr std::size_t WATCH_LIMIT = 4;          // watched events: the library needs one, its serial port's
constexpr UINT WATCH_MESSAGE = 0;               // message number of a watch item: a null message to applications
constexpr UINT WAKE_MESSAGE = WM_APP + 0x3F00;  // posted to our wake window only; wParam: the watched event

// What a window of ours runs; kept in its GWLP_USERDATA.
struct WindowData {
    MSGWndProc Proc;
    void *Context;
};

struct Timer {
    uint32_t Id;      // the id given out: the thread timer's, or a manual one
    uint32_t Serial;  // unique in the process, so that a taken item never names a later timer
    MSGTimerProc Proc;
    bool Manual;        // kept here and run by the manual clock, not by Windows
    uint32_t PeriodMs;  // manual timers only
    uint64_t DueMs;     // manual timers only: CLKNowMs() at which the next call is due
};

// An event of the library's (the port's, set while bytes wait) whose
// being set is a due item. Its handle travels as an int: Windows keeps
// handle values within 32 bits.
struct Watch {
    int Fd;
    MSGFdProc Proc;
    struct WakeTarget *Target;  // what the pool's wait posts to; lives as long as the watch
    HANDLE Own;                 // the watch's own handle of the event, which the pool waits on
    HANDLE Wait;                // the pool's one-shot wait on the event, or null
    bool Fired;                 // its wake-up has arrived: it must be registered again
};

// Where a set event's wake-up goes: the wake window of the watch's thread.
struct WakeTarget {
    HWND Wnd;
    int Fd;
};

// Fixed room, so that watching allocates nothing.
struct Watches {
    Watch Items[WATCH_LIMIT]{};
    std::size_t Count = 0;
};

// Marks a taken item as a watch item (its context points here).
char WatchItemTag;

void EndWait(Watch &w);

struct QueueState {
    std::vector<Timer> Timers;
    Watches Watched;
    HWND WakeWnd = nullptr;  // takes the pool's wake-ups, made with the first watch

    ~QueueState() {
        for (const Timer &t : Timers)
            if (!t.Manual)
                KillTimer(nullptr, t.Id);
        for (std::size_t i = 0; i < Watched.Count; ++i)
            EndWait(Watched.Items[i]);
    }
};

std::atomic<uint32_t> NextSerial{1};
std::atomic<uint32_t> NextManualId{MANUAL_TIMER_BASE};

// Each thread's state hangs off a fiber-local slot, whose callback frees it
// at the thread's very end, after the thread's C++ thread_local objects (a
// link closed by its thread's end still finds its queue). C++ thread_local
// objects with destructors are not used here: with this compiler's
// run-time their storage may be freed before their destructors run.
void WINAPI FreeQueue(void *state) { delete static_cast<QueueState *>(state); }

QueueState *Q() {
    static const DWORD slot = FlsAlloc(FreeQueue);
    if (slot == FLS_OUT_OF_INDEXES)
        return nullptr;
    auto *q = static_cast<QueueState *>(FlsGetValue(slot));
    if (q == nullptr && (q = new (std::nothrow) QueueState) != nullptr && !FlsSetValue(slot, q)) {
        delete q;
        q = nullptr;
    }
    return q;
}

HWND HandleOf(MSGWnd wnd) { return reinterpret_cast<HWND>(wnd); }
MSGWnd WndOf(HWND hwnd) { return reinterpret_cast<MSGWnd>(hwnd); }

Timer *FindTimer(QueueState &q, uint32_t id) {
    for (Timer &t : q.Timers)
        if (t.Id == id)
            return &t;
    return nullptr;
}

Timer *FindSerial(QueueState &q, uint32_t serial) {
    for (Timer &t : q.Timers)
        if (t.Serial == serial)
            return &t;
    return nullptr;
}

Timer *EarliestManual(QueueState &q) {
    Timer *first = nullptr;
    for (Timer &t : q.Timers)
        if (t.Manual && (first == nullptr || t.DueMs < first->DueMs))
            first = &t;
    return first;
}

// As a thread timer does: one call for a late timer, keeping its phase when
// less than a period late, else rescheduled from now.
void Reschedule(Timer &t, uint64_t now) {
    t.DueMs += t.PeriodMs;
    if (t.DueMs <= now)
        t.DueMs = now + t.PeriodMs;
}

// The module whose code this is (buslink.dll, or the program that links the
// library in), which owns the window class.
HINSTANCE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ThisModule), &module);
    return module;
}

// A window of ours hands every message that reaches it to its procedure;
// the system's own messages of creation arrive before the procedure is set
// and those of destruction after it is cleared.
LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto *data = reinterpret_cast<const WindowData *>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (data == nullptr)
        return DefWindowProcA(hwnd, message, wParam, lParam);
    data->Proc(WndOf(hwnd), message, wParam, lParam, data->Context);
    return 0;
}

bool RegisterWindowClass() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = ThisModule();
    wc.lpszClassName = WINDOW_CLASS;
    return RegisterClassA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// A window of ours on the calling thread, or null.
WindowData *OwnWindow(HWND hwnd) {
    if (hwnd == nullptr || GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId() ||
        reinterpret_cast<WNDPROC>(GetWindowLongPtrA(hwnd, GWLP_WNDPROC)) != WindowProc)
        return nullptr;
    return reinterpret_cast<WindowData *>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
}

// Runs a thread timer of ours when an application's own loop dispatches it.
void CALLBACK RunThreadTimer(HWND, UINT, UINT_PTR id, DWORD) {
    QueueState *q = Q();
    if (q == nullptr)
        return;
    if (const Timer *t = FindTimer(*q, static_cast<uint32_t>(id)); t != nullptr && !t->Manual)
        t->Proc();
}

MSGMessage FromWin32(QueueState &q, const MSG &m) {
    MSGMessage msg{WndOf(m.hwnd), m.message, m.wParam, m.lParam, 0, nullptr, nullptr, nullptr};
    if (m.hwnd == nullptr && m.message == WM_TIMER) {
        if (const Timer *t = FindTimer(q, static_cast<uint32_t>(m.wParam)); t != nullptr && !t->Manual) {
            msg.timerId = t->Serial;
            msg.timerProc = t->Proc;
        }
    }
    return msg;
}

bool TakeDueManual(QueueState &q, uint64_t now, MSGMessage &msg) {
    Timer *t = EarliestManual(q);
    if (t == nullptr || t->DueMs > now)
        return false;
    Reschedule(*t, now);
    msg = MSGMessage{nullptr, WM_TIMER, t->Id, 0, t->Serial, t->Proc, nullptr, nullptr};
    return true;
}

HANDLE EventOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

bool IsSet(int fd) { return WaitForSingleObject(EventOf(fd), 0) == WAIT_OBJECT_0; }

// Runs on a thread of the system's pool once the event is set.
void CALLBACK PostWakeUp(void *context, BOOLEAN) {
    const auto *t = static_cast<const WakeTarget *>(context);
    PostMessageA(t->Wnd, WAKE_MESSAGE, static_cast<WPARAM>(t->Fd), 0);
}

// A new one-shot wait of the pool for the event; none when the pool has no
// room, which leaves the event to this queue's own waits.
void ArmWakeUp(Watch &w) {
    if (w.Wait != nullptr)
        UnregisterWaitEx(w.Wait, nullptr);  // fired already: frees it without waiting
    w.Wait = nullptr;
    w.Fired = false;
    if (!RegisterWaitForSingleObject(&w.Wait, w.Own, PostWakeUp, w.Target, INFINITE,
                                     WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD))
        w.Wait = nullptr;
}

// Ends the pool's wait, waiting for a wake-up it is posting, then frees its
// target and handle.
void EndWait(Watch &w) {
    if (w.Wait != nullptr)
        UnregisterWaitEx(w.Wait, INVALID_HANDLE_VALUE);
    w.Wait = nullptr;
    if (w.Own != nullptr)
        CloseHandle(w.Own);
    w.Own = nullptr;
    delete w.Target;
    w.Target = nullptr;
}

Watch *FindWatch(QueueState &q, int fd) {
    for (std::size_t i = 0; i < q.Watched.Count; ++i)
        if (q.Watched.Items[i].Fd == fd)
            return &q.Watched.Items[i];
    return nullptr;
}

void RemoveWatch(QueueState &q, int fd) {
    Watches &w = q.Watched;
    for (std::size_t i = 0; i < w.Count; ++i) {
        if (w.Items[i].Fd == fd) {
            EndWait(w.Items[i]);
            w.Items[i] = w.Items[--w.Count];
            return;
        }
    }
}

// A wake-up of the pool has arrived. From an application's own loop it runs
// the watch's procedure; taken by MSGPeekMessage it leaves that to the
// queue's own watch item, which comes after posted messages and timers.
// Either way the wait is registered again once the event has been read.
void TakeWakeUp(QueueState &q, int fd, bool runProc) {
    Watch *w = FindWatch(q, fd);
    if (w == nullptr)
        return;
    w->Fired = true;
    if (IsSet(fd)) {
        if (!runProc)
            return;
        w->Proc();
        if ((w = FindWatch(q, fd)) == nullptr)  // the procedure may end the watch
            return;
    }
    ArmWakeUp(*w);
}

void WakeWindowProc(MSGWnd, uint32_t message, uintptr_t wParam, intptr_t, void *) {
    if (QueueState *q = Q(); q != nullptr && message == WAKE_MESSAGE)
        TakeWakeUp(*q, static_cast<int>(wParam), true);
}

// Windows discards the messages of a destroyed window; should one still be
// queued, it is dropped here, as it is on the other platforms. The pool's
// wake-ups stay inside the queue.
bool PeekLive(QueueState &q, MSG &m) {
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.hwnd != nullptr && m.hwnd == q.WakeWnd)
            TakeWakeUp(q, static_cast<int>(m.wParam), false);
        else if (m.hwnd == nullptr || IsWindow(m.hwnd))
            return true;
    }
    return false;
}

// The first watched event that is set, or -1. An event closed under its
// watch can never be set again: its watch is dropped, so that it does not
// fail every wait.
int ReadyWatch(QueueState &q) {
    for (std::size_t i = 0; i < q.Watched.Count;) {
        const int fd = q.Watched.Items[i].Fd;
        const DWORD r = WaitForSingleObject(EventOf(fd), 0);
        if (r == WAIT_OBJECT_0)
            return fd;
        if (r == WAIT_FAILED)
            RemoveWatch(q, fd);
        else
            ++i;
    }
    return -1;
}

bool TakeReadyWatch(QueueState &q, MSGMessage &msg) {
    const int fd = q.Watched.Count > 0 ? ReadyWatch(q) : -1;
    if (fd < 0)
        return false;
    msg = MSGMessage{nullptr, WATCH_MESSAGE, static_cast<uintptr_t>(fd), 0, 0, nullptr, nullptr, &WatchItemTag};
    return true;
}

bool HasDue(QueueState &q, uint64_t now) {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE)) {
        if (m.hwnd == nullptr || m.hwnd != q.WakeWnd)
            return true;
        // A wake-up of the pool is no item of its own: taken here, the
        // watch item (looked at below) stands for it.
        if (PeekMessageA(&m, q.WakeWnd, WAKE_MESSAGE, WAKE_MESSAGE, PM_REMOVE))
            TakeWakeUp(q, static_cast<int>(m.wParam), false);
    }
    const Timer *t = EarliestManual(q);
    return (t != nullptr && t->DueMs <= now) || (q.Watched.Count > 0 && ReadyWatch(q) >= 0);
}

}  // namespace

MSGQUEUE_API MSGWnd MSGCreateWindow(MSGWndProc proc, void *context) {
    if (proc == nullptr || Q() == nullptr || !RegisterWindowClass())
        return nullptr;
    auto *data = new (std::nothrow) WindowData{proc, context};
    if (data == nullptr)
        return nullptr;
    HWND hwnd = CreateWindowExA(0, WINDOW_CLASS, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(), nullptr);
    if (hwnd == nullptr) {
        delete data;
        return nullptr;
    }
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(data));
    return WndOf(hwnd);
}

// Only windows of ours are destroyed; an application's own window is left
// to the application.
MSGQUEUE_API void MSGDestroyWindow(MSGWnd wnd) {
    if (Q() == nullptr)
        return;
    HWND hwnd = HandleOf(wnd);
    WindowData *data = OwnWindow(hwnd);
    if (data == nullptr)
        return;
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
    DestroyWindow(hwnd);
    delete data;
}

MSGQUEUE_API uint32_t MSGSetTimer(uint32_t periodMs, MSGTimerProc proc) {
    if (periodMs == 0 || proc == nullptr)
        return 0;
    QueueState *q = Q();
    if (q == nullptr)
        return 0;
    Timer t{0, NextSerial.fetch_add(1), proc, CLKIsManual(), periodMs, CLKNowMs() + periodMs};
    if (t.Manual) {
        do
            t.Id = NextManualId.fetch_add(1) | MANUAL_TIMER_BASE;
        while (FindTimer(*q, t.Id) != nullptr);
    } else {
        UINT_PTR id = SetTimer(nullptr, 0, periodMs, RunThreadTimer);
        if (id == 0)
            return 0;
        if (id > UINT32_MAX) {  // the ids given out are 32-bit
            KillTimer(nullptr, id);
            return 0;
        }
        t.Id = static_cast<uint32_t>(id);
    }
    try {
        q->Timers.push_back(t);
    } catch (const std::bad_alloc &) {
        if (!t.Manual)
            KillTimer(nullptr, t.Id);
        return 0;
    }
    return t.Id;
}

MSGQUEUE_API int MSGKillTimer(uint32_t timerId) {
    QueueState *q = Q();
    if (q == nullptr || timerId == 0)
        return 0;
    const Timer *t = FindTimer(*q, timerId);
    if (t == nullptr)
        return 0;
    if (!t->Manual)
        KillTimer(nullptr, t->Id);
    std::erase_if(q->Timers, [timerId](const Timer &x) { return x.Id == timerId; });
    return 1;
}

// As PostMessageA: a window of any thread gets the message in its own
// thread's queue, and no window means the calling thread's queue. The rule
// that calls into the library come from the opener's thread is about calls,
// not about where its notifications go.
MSGQUEUE_API int MSGPostMessage(MSGWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (Q() == nullptr)
        return 0;
    return PostMessageA(HandleOf(wnd), message, wParam, static_cast<LPARAM>(lParam)) ? 1 : 0;
}

MSGQUEUE_API int MSGPeekMessage(MSGMessage *msg) {
    if (msg == nullptr)
        return 0;
    QueueState *q = Q();
    if (q == nullptr)
        return 0;
    MSG m;
    if (PeekLive(*q, m)) {
        *msg = FromWin32(*q, m);
        return 1;
    }
    // A timer is due once a period, so it cannot starve the watches, and a
    // watch item is taken only while its event is set.
    return TakeDueManual(*q, CLKNowMs(), *msg) || TakeReadyWatch(*q, *msg) ? 1 : 0;
}

// A timer of ours is run here, looked up again by its serial, so that an
// item taken before its timer was killed is skipped; everything else goes
// the system's way.
MSGQUEUE_API void MSGDispatchMessage(const MSGMessage *msg) {
    if (msg == nullptr)
        return;
    QueueState *q = Q();
    if (q == nullptr)
        return;
    if (msg->wnd == nullptr && msg->context == &WatchItemTag) {
        const int fd = static_cast<int>(msg->wParam);
        if (const Watch *w = FindWatch(*q, fd))
            w->Proc();
        if (Watch *w = FindWatch(*q, fd); w != nullptr && w->Fired)
            ArmWakeUp(*w);
        return;
    }
    if (msg->wnd == nullptr && msg->timerProc != nullptr) {
        if (const Timer *t = FindSerial(*q, msg->timerId))
            t->Proc();
        return;
    }
    MSG m{};
    m.hwnd = HandleOf(msg->wnd);
    m.message = msg->message;
    m.wParam = msg->wParam;
    m.lParam = static_cast<LPARAM>(msg->lParam);
    TranslateMessage(&m);
    DispatchMessageA(&m);
}

MSGQUEUE_API int MSGDispatchPending(int max) {
    int done = 0;
    for (MSGMessage m; done < max && MSGPeekMessage(&m); ++done)
        MSGDispatchMessage(&m);
    return done;
}

// MWMO_INPUTAVAILABLE: messages already in the queue, seen by an earlier
// peek but not taken, end the wait too.
MSGQUEUE_API int MSGWaitMessage(int timeoutMs) {
    QueueState *q = Q();
    if (q == nullptr)
        return 0;
    const uint64_t start = CLKNowMs();
    if (CLKIsManual())
        return HasDue(*q, start) ? 1 : 0;
    for (;;) {
        const uint64_t now = CLKNowMs();
        if (HasDue(*q, now))
            return 1;
        DWORD waitMs = INFINITE;
        if (timeoutMs >= 0) {
            int64_t left = static_cast<int64_t>(start) + timeoutMs - static_cast<int64_t>(now);
            if (left <= 0)
                return 0;
            waitMs = static_cast<DWORD>(left);
        }
        HANDLE events[WATCH_LIMIT];
        const DWORD n = static_cast<DWORD>(q->Watched.Count);
        for (DWORD i = 0; i < n; ++i)
            events[i] = EventOf(q->Watched.Items[i].Fd);
        const DWORD r = MsgWaitForMultipleObjectsEx(n, events, waitMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (r < WAIT_OBJECT_0 + n)
            return 1;
        if (r == WAIT_FAILED) {
            // An event closed under its watch fails the wait: drop it and
            // wait again. Any other failure ends the wait.
            const bool dropped = n > 0 && ReadyWatch(*q) < 0 && q->Watched.Count < n;
            if (!dropped)
                return 0;
        }
    }
}

// The thread's message queue has no descriptor: Windows programs wait on the
// queue itself.
MSGQUEUE_API int MSGQueueFd(void) { return -1; }

bool MSGWatchFd(int fd, MSGFdProc proc) {
    QueueState *q = Q();
    if (q == nullptr || fd < 0 || proc == nullptr)
        return false;
    if (Watch *w = FindWatch(*q, fd)) {
        w->Proc = proc;
        return true;
    }
    // The pool waits on a handle of the watch's own, which stays valid
    // should the owner close the event under its watch.
    HANDLE own = nullptr;
    if (q->Watched.Count == WATCH_LIMIT || WaitForSingleObject(EventOf(fd), 0) == WAIT_FAILED ||
        !DuplicateHandle(GetCurrentProcess(), EventOf(fd), GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    if (q->WakeWnd == nullptr)
        q->WakeWnd = HandleOf(MSGCreateWindow(WakeWindowProc, nullptr));
    auto *target = new (std::nothrow) WakeTarget{q->WakeWnd, fd};
    if (target == nullptr) {
        CloseHandle(own);
        return false;
    }
    Watch &w = q->Watched.Items[q->Watched.Count++];
    w = Watch{fd, proc, target, own, nullptr, false};
    if (q->WakeWnd != nullptr)
        ArmWakeUp(w);
    return true;
}

void MSGUnwatchFd(int fd) {
    if (QueueState *q = Q())
        RemoveWatch(*q, fd);
}

// The thread's wait ends for the port's event as soon as it is set, and its
// timers are 10 ms at the finest: the port is not deferred here.
bool MSGDeferWatch(int, uint64_t) { return false; }

// A thread timer given its own id again is reset, as SetTimer does for a
// timer that exists.
int MSGRestartTimer(uint32_t timerId) {
    QueueState *q = Q();
    Timer *t = q == nullptr ? nullptr : FindTimer(*q, timerId);
    if (t == nullptr)
        return 0;
    if (t->Manual) {
        t->DueMs = CLKNowMs() + t->PeriodMs;
        return 1;
    }
    return SetTimer(nullptr, t->Id, t->PeriodMs, RunThreadTimer) == t->Id ? 1 : 0;
}

void MSGReleaseWindowClass() { UnregisterClassA(WINDOW_CLASS, ThisModule()); }
