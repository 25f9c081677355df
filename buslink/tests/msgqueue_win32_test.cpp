// The queue on Windows is the thread's own message queue: an application's
// window and its ordinary message loop work with it, a post from another
// thread wakes a wait, and the library's watched port is an event.
#include "msgqueue_test.h"

#include "msgqueue_internal.h"
#include "platform.h"
#include "pump.h"

#include <windows.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

std::vector<std::string> AppCalls;

LRESULT CALLBACK AppWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_USER)
        AppCalls.push_back("app:" + std::to_string(message) + "(" + std::to_string(wParam) + ")");
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

// A window of the application's own class, as a Windows program passes to I2COpen.
class AppWindow {
public:
    AppWindow() {
        WNDCLASSA wc{};
        wc.lpfnWndProc = AppWindowProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "msgqueue_test.App";
        RegisterClassA(&wc);
        hwnd_ = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
        AppCalls.clear();
    }
    ~AppWindow() { DestroyWindow(hwnd_); }
    AppWindow(const AppWindow &) = delete;
    AppWindow &operator=(const AppWindow &) = delete;

    HWND hwnd() const { return hwnd_; }
    MSGWnd wnd() const { return reinterpret_cast<MSGWnd>(hwnd_); }

private:
    HWND hwnd_ = nullptr;
};

// The loop of a Windows program that knows nothing of this queue.
void RunPlainLoop(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    MSG m;
    while (std::chrono::steady_clock::now() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
    }
}

TEST(QueueWin32, ApplicationWindowGetsPostsThroughTheQueue) {
    AppWindow app;
    ASSERT_NE(app.hwnd(), nullptr);
    ASSERT_NE(MSGPostMessage(app.wnd(), WM_USER + 5, 0x118, 0), 0);
    DispatchAll();
    EXPECT_EQ(AppCalls, Texts{"app:1029(280)"});

    MSGDestroyWindow(app.wnd());
    EXPECT_TRUE(IsWindow(app.hwnd())) << "the application's window is the application's to destroy";
}

TEST(QueueWin32, PlainMessageLoopRunsTimersAndWindowsOfTheQueue) {
    Calls.clear();
    MSGWnd w = MSGCreateWindow(RecordWnd, const_cast<char *>("w"));
    ASSERT_NE(w, nullptr);
    ASSERT_NE(MSGPostMessage(w, 1024, 7, 0), 0);
    uint32_t id = MSGSetTimer(20, TimerA);
    ASSERT_NE(id, 0u);
    RunPlainLoop(300);
    MSGKillTimer(id);
    MSGDestroyWindow(w);
    ASSERT_FALSE(Calls.empty());
    EXPECT_EQ(Calls.front(), "w:1024(7,0)");
    EXPECT_GE(Calls.size(), 4u) << "a 20 ms timer over 300 ms";
}

TEST(QueueWin32, PostFromAnotherThreadEndsAWait) {
    const DWORD self = GetCurrentThreadId();
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes sure this thread has its queue
    Drain();
    std::thread poster([self] {
        Sleep(100);
        PostThreadMessageA(self, WM_USER + 1, 0, 0);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MSGWaitMessage(10000), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    poster.join();
    MSGMessage taken;
    ASSERT_EQ(MSGPeekMessage(&taken), 1);
    EXPECT_EQ(taken.wnd, nullptr);
    EXPECT_EQ(taken.message, WM_USER + 1u);
}

// As PostMessageA: a post from another thread reaches the window in the
// queue of the thread that made it, and runs there.
TEST(QueueWin32, PostFromAnotherThreadReachesTheWindowInItsOwnThread) {
    Calls.clear();
    MSGWnd mine = MSGCreateWindow(RecordWnd, const_cast<char *>("main"));
    ASSERT_NE(mine, nullptr);
    int posted = -1;
    std::thread other([&] { posted = MSGPostMessage(mine, 1024, 2, 0); });
    other.join();
    EXPECT_NE(posted, 0);
    DispatchAll();
    MSGDestroyWindow(mine);
    EXPECT_EQ(Calls, Texts{"main:1024(2,0)"});
}

TEST(QueueWin32, ThereIsNoDescriptor) { EXPECT_EQ(MSGQueueFd(), -1); }

TEST(QueueWin32, RestartedThreadTimerKeepsItsIdAndRuns) {
    Calls.clear();
    uint32_t id = MSGSetTimer(30, TimerA);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(MSGRestartTimer(id), 1);
    EXPECT_TRUE(PumpUntil([] { return Calls.size() >= 2; }, 5000));
    EXPECT_EQ(MSGKillTimer(id), 1) << "the id stays the timer's";
}

// ---------------------------------------------------------------- watched events

int WatchCalls = 0;
ReadySignal *Signal = nullptr;

// Reads what waits, as the data link's procedure does.
void TakeSignal() {
    WatchCalls++;
    Signal->Set(false);
}

class Watched : public Queue {
protected:
    void SetUp() override {
        Queue::SetUp();
        WatchCalls = 0;
        signal_ = std::make_unique<ReadySignal>();
        Signal = signal_.get();
        ASSERT_GE(Signal->Handle(), 0);
    }
    void TearDown() override {
        if (signal_)
            MSGUnwatchFd(signal_->Handle());
        signal_.reset();
        Queue::TearDown();
    }
    std::unique_ptr<ReadySignal> signal_;
};

TEST_F(Watched, SetEventIsADueItemThatRunsItsProcedure) {
    ASSERT_TRUE(MSGWatchFd(Signal->Handle(), TakeSignal));
    MSGMessage m;
    EXPECT_EQ(MSGPeekMessage(&m), 0);
    EXPECT_EQ(MSGWaitMessage(0), 0);
    Signal->Set(true);
    EXPECT_EQ(MSGWaitMessage(0), 1);
    ASSERT_EQ(MSGPeekMessage(&m), 1);
    EXPECT_EQ(m.wnd, nullptr);
    EXPECT_EQ(m.message, 0u);  // a null message to an application's own loop
    MSGDispatchMessage(&m);
    EXPECT_EQ(WatchCalls, 1);
    EXPECT_EQ(MSGPeekMessage(&m), 0);
}

TEST_F(Watched, PostedMessagesAndDueTimersComeFirst) {
    MSGWnd w = Window("w");
    Timer(10, TimerA);
    ASSERT_TRUE(MSGWatchFd(Signal->Handle(), TakeSignal));
    Signal->Set(true);
    CLKAdvanceMs(10);
    MSGPostMessage(w, 1024, 1, 0);
    MSGMessage m;
    std::vector<std::string> order;
    for (int i = 0; i < 4 && MSGPeekMessage(&m); i++)
        order.push_back(m.wnd != nullptr ? "posted" : m.message == 0 ? "watch" : "timer");
    EXPECT_EQ(order, (Texts{"posted", "timer", "watch", "watch"}));  // nothing took it: still due
}

TEST_F(Watched, UnwatchedOrClosedEventsNoLongerWake) {
    ASSERT_TRUE(MSGWatchFd(Signal->Handle(), TakeSignal));
    Signal->Set(true);
    MSGMessage m;
    ASSERT_EQ(MSGPeekMessage(&m), 1);
    MSGUnwatchFd(Signal->Handle());
    MSGDispatchMessage(&m);  // taken before the watch ended: skipped
    EXPECT_EQ(WatchCalls, 0);
    EXPECT_EQ(MSGWaitMessage(0), 0);

    // An event closed under its watch is dropped, not waited on for ever.
    ASSERT_TRUE(MSGWatchFd(Signal->Handle(), TakeSignal));
    signal_.reset();
    EXPECT_EQ(MSGPeekMessage(&m), 0);
    EXPECT_EQ(MSGWaitMessage(0), 0);
    EXPECT_EQ(MSGWaitMessage(100), 0);
}

TEST_F(Watched, BadHandlesAndTooManyWatchesAreRefused) {
    EXPECT_FALSE(MSGWatchFd(-1, TakeSignal));
    EXPECT_FALSE(MSGWatchFd(Signal->Handle(), nullptr));
    EXPECT_FALSE(MSGWatchFd(0x7FFFFFF0, TakeSignal)) << "no such handle";
    ASSERT_TRUE(MSGWatchFd(Signal->Handle(), TakeSignal));
    EXPECT_TRUE(MSGWatchFd(Signal->Handle(), TakeSignal)) << "a second watch of one event replaces the first";
    std::vector<std::unique_ptr<ReadySignal>> more;
    int watched = 1;
    for (int i = 0; i < 16; i++) {
        more.push_back(std::make_unique<ReadySignal>());
        watched += MSGWatchFd(more.back()->Handle(), TakeSignal) ? 1 : 0;
    }
    EXPECT_LT(watched, 16);  // a small fixed room: watching allocates nothing
    for (const auto &s : more)
        MSGUnwatchFd(s->Handle());
}

TEST(QueueRealTime, WaitWakesWhenAWatchedEventIsSet) {
    ReadySignal signal;
    ASSERT_TRUE(MSGWatchFd(signal.Handle(), [] {}));
    std::thread setter([&signal] {
        Sleep(30);
        signal.Set(true);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MSGWaitMessage(10000), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    setter.join();
    MSGUnwatchFd(signal.Handle());
}

}  // namespace

// The queue lives to the thread's very end: a destructor of the thread's
// own thread_local objects (the library closing a link its thread left
// open) still finds its timers. What the system's own queue still takes
// then is the system's affair; the calls return without harm.
static int LateResults[3] = {-1, -1, -1};
static uint32_t LateTimer = 0;

TEST(QueueThreadEnd, CallsFromThreadEndDestructorsFindTheQueue) {
    struct LateCaller {  // no members: only its destructor matters
        ~LateCaller() {
            LateResults[0] = MSGKillTimer(LateTimer);
            LateResults[1] = MSGPostMessage(nullptr, 1, 0, 0);
            MSGMessage m;
            LateResults[2] = MSGPeekMessage(&m);
        }
    };
    std::thread([] {
        thread_local LateCaller late;
        static_cast<void>(late);
        LateTimer = MSGSetTimer(50, [] {});
    }).join();
    EXPECT_NE(LateTimer, 0u);
    EXPECT_EQ(LateResults[0], 1);
    EXPECT_NE(LateResults[1], -1);
    EXPECT_NE(LateResults[2], -1);
}
