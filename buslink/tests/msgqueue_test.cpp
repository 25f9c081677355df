// The per-thread message queue: order, refusals, timers under the manual
// clock, waiting and the pollable descriptor in real time, thread isolation.
#include <buslink/msgqueue.h>

#include "clock.h"
#include "msgqueue_internal.h"
#include "pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> Calls;

// Window procedures name their window by the context text.
void RecordWnd(MSGWnd, uint32_t message, uintptr_t wParam, intptr_t lParam, void *context) {
    Calls.push_back(std::string(static_cast<const char *>(context)) + ":" + std::to_string(message) + "(" +
                    std::to_string(wParam) + "," + std::to_string(lParam) + ")");
}

void RecordTimer(const char *name) { Calls.push_back(std::string(name) + "@" + std::to_string(CLKNowMs())); }
void TimerA() { RecordTimer("A"); }
void TimerB() { RecordTimer("B"); }

uint32_t SelfKilling = 0;
void KillsItself() {
    RecordTimer("K");
    MSGKillTimer(SelfKilling);
}

bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

// Takes everything without running it.
void Drain() {
    MSGMessage m;
    for (int i = 0; i < 20000 && MSGPeekMessage(&m); ++i) {
    }
}

class Queue : public ::testing::Test {
protected:
    void SetUp() override {
        CLKUseManual(true);
        Calls.clear();
    }
    void TearDown() override {
        for (uint32_t id : timers)
            MSGKillTimer(id);
        for (MSGWnd w : windows)
            MSGDestroyWindow(w);
        Drain();
        CLKUseManual(false);
    }

    MSGWnd Window(const char *name) {
        MSGWnd w = MSGCreateWindow(RecordWnd, const_cast<char *>(name));
        EXPECT_NE(w, nullptr);
        windows.push_back(w);
        return w;
    }
    uint32_t Timer(uint32_t periodMs, MSGTimerProc proc) {
        uint32_t id = MSGSetTimer(periodMs, proc);
        EXPECT_NE(id, 0u);
        timers.push_back(id);
        return id;
    }

    std::vector<MSGWnd> windows;
    std::vector<uint32_t> timers;
};

using Texts = std::vector<std::string>;

TEST_F(Queue, PostedMessagesKeepTheirOrderAndComeBeforeDueTimers) {
    MSGWnd one = Window("one"), two = Window("two");
    Timer(10, TimerA);
    CLKAdvanceMs(10);
    ASSERT_NE(MSGPostMessage(one, 1025, 7, -1), 0);
    ASSERT_NE(MSGPostMessage(two, 1026, 0, 0), 0);
    ASSERT_NE(MSGPostMessage(one, 1027, UINTPTR_MAX, INTPTR_MIN + 1), 0);

    MSGMessage m;
    ASSERT_EQ(MSGPeekMessage(&m), 1);
    EXPECT_EQ(m.wnd, one);
    EXPECT_EQ(m.message, 1025u);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_EQ(m.lParam, -1);
    MSGDispatchMessage(&m);
    DispatchAll();
    EXPECT_EQ(Calls,
              (Texts{"one:1025(7,-1)", "two:1026(0,0)",
                     "one:1027(" + std::to_string(UINTPTR_MAX) + "," + std::to_string(INTPTR_MIN + 1) + ")", "A@10"}));
    EXPECT_EQ(MSGPeekMessage(&m), 0);
}

TEST_F(Queue, InvalidArgumentsAreRefused) {
    EXPECT_EQ(MSGCreateWindow(nullptr, nullptr), nullptr);
    EXPECT_EQ(MSGSetTimer(0, TimerA), 0u);
    EXPECT_EQ(MSGSetTimer(50, nullptr), 0u);
    EXPECT_EQ(MSGKillTimer(0), 0);
    EXPECT_EQ(MSGKillTimer(0xFFFFFFF0u), 0);
    EXPECT_EQ(MSGPostMessage(reinterpret_cast<MSGWnd>(uintptr_t{0x7FFFFFF0}), 1024, 0, 0), 0);
    EXPECT_EQ(MSGPeekMessage(nullptr), 0);
    MSGDestroyWindow(nullptr);
    MSGDispatchMessage(nullptr);
    EXPECT_TRUE(Calls.empty());
}

// A message posted to no window belongs to the thread: it keeps its place
// among the others, comes back with a null window, runs no procedure, and
// stays with the thread that posted it.
TEST_F(Queue, MessagePostedToNoWindowIsTheThreadsOwn) {
    MSGWnd w = Window("w");
    ASSERT_NE(MSGPostMessage(w, 1024, 1, 0), 0);
    ASSERT_NE(MSGPostMessage(nullptr, 1025, 0x112, 0), 0);
    ASSERT_NE(MSGPostMessage(w, 1024, 3, 0), 0);
    int otherThreadSaw = -1;
    std::thread([&otherThreadSaw] {
        MSGMessage m;
        otherThreadSaw = MSGPeekMessage(&m);
    }).join();
    EXPECT_EQ(otherThreadSaw, 0);

    MSGMessage m;
    ASSERT_EQ(MSGPeekMessage(&m), 1);
    MSGDispatchMessage(&m);
    ASSERT_EQ(MSGPeekMessage(&m), 1);
    EXPECT_EQ(m.wnd, nullptr);
    EXPECT_EQ(m.message, 1025u);
    EXPECT_EQ(m.wParam, 0x112u);
    MSGDispatchMessage(&m);
    DispatchAll();
    EXPECT_EQ(Calls, (Texts{"w:1024(1,0)", "w:1024(3,0)"}));
    EXPECT_EQ(MSGPeekMessage(&m), 0);
}

TEST_F(Queue, DestroyedWindowLosesQueuedMessagesAndRefusesPosts) {
    MSGWnd gone = Window("gone"), kept = Window("kept");
    MSGPostMessage(gone, 1024, 1, 0);
    MSGPostMessage(kept, 1024, 2, 0);
    MSGPostMessage(gone, 1024, 3, 0);
    MSGPostMessage(gone, 1024, 4, 0);
    MSGMessage taken;
    ASSERT_EQ(MSGPeekMessage(&taken), 1);  // gone's first, taken but not yet run

    MSGDestroyWindow(gone);
    EXPECT_EQ(MSGPostMessage(gone, 1024, 5, 0), 0);
    MSGDispatchMessage(&taken);
    MSGMessage m;
    ASSERT_EQ(MSGPeekMessage(&m), 1);
    EXPECT_EQ(m.wnd, kept);
    MSGDispatchMessage(&m);
    EXPECT_EQ(MSGPeekMessage(&m), 0) << "gone's messages left the queue";
    EXPECT_EQ(Calls, Texts{"kept:1024(2,0)"});
    EXPECT_NE(Window("new"), gone) << "a handle names one window only";
}

TEST_F(Queue, FullQueueRefusesUntilAnItemIsTaken) {
    constexpr int LIMIT = 10000;
    MSGWnd w = Window("w");
    for (int i = 0; i < LIMIT; ++i)
        ASSERT_NE(MSGPostMessage(w, 1024, static_cast<uintptr_t>(i), 0), 0) << i;
    EXPECT_EQ(MSGPostMessage(w, 1024, LIMIT, 0), 0);
    MSGMessage m;
    ASSERT_EQ(MSGPeekMessage(&m), 1);
    EXPECT_EQ(m.wParam, 0u);
    EXPECT_NE(MSGPostMessage(w, 1024, LIMIT + 1, 0), 0);
    for (int i = 1; i < LIMIT; ++i) {
        ASSERT_EQ(MSGPeekMessage(&m), 1);
        ASSERT_EQ(m.wParam, static_cast<uintptr_t>(i));
    }
    ASSERT_EQ(MSGPeekMessage(&m), 1);
    EXPECT_EQ(m.wParam, static_cast<uintptr_t>(LIMIT + 1));
    EXPECT_EQ(MSGPeekMessage(&m), 0);
}

TEST_F(Queue, TimersRunEveryPeriodByManualTime) {
    Timer(30, TimerA);
    Timer(50, TimerB);
    PumpManual(29);
    EXPECT_TRUE(Calls.empty());
    PumpManual(121);
    EXPECT_EQ(Calls, (Texts{"A@30", "B@50", "A@60", "A@90", "B@100", "A@120", "A@150", "B@150"}));
}

TEST_F(Queue, LateTimerGivesOneCall) {
    struct Case {
        uint64_t gap;  // first look after the start, due at 50
        Texts expected;
    };
    const Case cases[] = {
        {60, {"A@60", "A@100", "A@150"}},    // less than a period late: keeps its phase
        {275, {"A@275", "A@325", "A@375"}},  // several periods missed: one call, then from now
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gap);
        CLKUseManual(true);
        Calls.clear();
        uint32_t id = Timer(50, TimerA);
        CLKAdvanceMs(c.gap);
        DispatchAll();
        PumpManual(100);
        EXPECT_EQ(Calls, c.expected);
        MSGKillTimer(id);
    }
}

TEST_F(Queue, KilledTimerIsNeverCalledAgain) {
    SelfKilling = Timer(20, KillsItself);
    PumpManual(200);
    EXPECT_EQ(Calls, Texts{"K@20"});
    EXPECT_EQ(MSGKillTimer(SelfKilling), 0);

    Calls.clear();
    uint32_t id = Timer(20, TimerA);  // from 200 on
    PumpManual(20);
    MSGMessage taken;
    CLKAdvanceMs(20);
    ASSERT_EQ(MSGPeekMessage(&taken), 1);
    EXPECT_EQ(MSGKillTimer(id), 1);
    Timer(20, TimerB);  // a new timer must not inherit the taken item
    MSGDispatchMessage(&taken);
    EXPECT_EQ(Calls, Texts{"A@220"});
    PumpManual(20);
    EXPECT_EQ(Calls, (Texts{"A@220", "B@260"}));
}

TEST_F(Queue, WaitUnderManualClockOnlyReportsWhatIsDue) {
    MSGWnd w = Window("w");
    Timer(40, TimerA);
    struct Case {
        int timeoutMs;
        int expected;
    };
    for (const Case &c : {Case{-1, 0}, Case{10000, 0}}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(MSGWaitMessage(c.timeoutMs), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    CLKAdvanceMs(40);
    EXPECT_EQ(MSGWaitMessage(-1), 1);
    Drain();
    EXPECT_EQ(MSGWaitMessage(-1), 0);
    MSGPostMessage(w, 1024, 0, 0);
    EXPECT_EQ(MSGWaitMessage(-1), 1);
}

TEST_F(Queue, DescriptorFollowsManualTime) {
    Timer(40, TimerA);
    int fd = MSGQueueFd();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Readable(fd, 0));
    CLKAdvanceMs(40);
    EXPECT_EQ(MSGQueueFd(), fd);  // any call into the queue looks at the moved clock
    EXPECT_TRUE(Readable(fd, 0));
    DispatchAll();
    EXPECT_FALSE(Readable(fd, 0));
}

TEST(QueueRealTime, WaitSleepsUntilTheTimerOrTheTimeout) {
    using namespace std::chrono;
    auto start = steady_clock::now();
    EXPECT_EQ(MSGWaitMessage(60), 0);
    EXPECT_GE(steady_clock::now() - start, milliseconds(59));

    Calls.clear();
    uint32_t id = MSGSetTimer(40, TimerA);
    ASSERT_NE(id, 0u);
    start = steady_clock::now();
    EXPECT_EQ(MSGWaitMessage(5000), 1);
    auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, milliseconds(38));
    EXPECT_LT(waited, milliseconds(2000));
    EXPECT_TRUE(PumpUntil([] { return Calls.size() >= 3; }, 5000));
    MSGKillTimer(id);
}

TEST(QueueRealTime, DescriptorIsReadableWhileAnItemIsDue) {
    int fd = MSGQueueFd();
    ASSERT_GE(fd, 0);
    Drain();
    EXPECT_FALSE(Readable(fd, 0));

    MSGWnd w = MSGCreateWindow(RecordWnd, const_cast<char *>("w"));
    ASSERT_NE(MSGPostMessage(w, 1024, 0, 0), 0);
    EXPECT_TRUE(Readable(fd, 0));
    Drain();
    EXPECT_FALSE(Readable(fd, 0));

    uint32_t id = MSGSetTimer(40, TimerA);
    EXPECT_FALSE(Readable(fd, 0));
    EXPECT_TRUE(Readable(fd, 5000));
    MSGMessage m;
    ASSERT_EQ(MSGPeekMessage(&m), 1);
    EXPECT_EQ(m.wnd, nullptr);
    EXPECT_FALSE(Readable(fd, 0)) << "armed again for the next period";
    MSGKillTimer(id);
    EXPECT_FALSE(Readable(fd, 200));
    MSGDestroyWindow(w);
}

TEST_F(Queue, EachThreadHasItsOwnQueue) {
    MSGWnd mine = Window("main");
    uint32_t timer = Timer(10, TimerA);
    CLKAdvanceMs(10);
    MSGPostMessage(mine, 1024, 1, 0);
    const int mainFd = MSGQueueFd();

    struct Seen {
        int peek = -1, wait = -1, postToMain = -1, killMain = -1, postOwn = -1, fd = -1;
        Texts calls;
    } seen;
    std::thread other([&] {
        MSGMessage m;
        seen.peek = MSGPeekMessage(&m);
        seen.wait = MSGWaitMessage(0);
        seen.postToMain = MSGPostMessage(mine, 1024, 2, 0);
        seen.killMain = MSGKillTimer(timer);
        MSGWnd own = MSGCreateWindow(
            [](MSGWnd, uint32_t message, uintptr_t, intptr_t, void *context) {
                static_cast<Texts *>(context)->push_back("own:" + std::to_string(message));
            },
            &seen.calls);
        seen.postOwn = MSGPostMessage(own, 1030, 0, 0);
        seen.fd = MSGQueueFd();
        DispatchAll();
        MSGDestroyWindow(own);
    });
    other.join();

    EXPECT_EQ(seen.peek, 0);
    EXPECT_EQ(seen.wait, 0);
    EXPECT_EQ(seen.postToMain, 0);
    EXPECT_EQ(seen.killMain, 0);
    EXPECT_NE(seen.postOwn, 0);
    EXPECT_EQ(seen.calls, Texts{"own:1030"});
    EXPECT_GE(seen.fd, 0);
    EXPECT_NE(seen.fd, mainFd);
    DispatchAll();
    EXPECT_EQ(Calls, (Texts{"main:1024(1,0)", "A@10"}));
}

// ---------------------------------------------------------------- watched descriptors

int WatchCalls = 0;
int WatchedPipe[2] = {-1, -1};

// Reads what waits, as the data link's procedure does.
void DrainPipe() {
    WatchCalls++;
    char buf[64];
    while (read(WatchedPipe[0], buf, sizeof buf) > 0) {
    }
}

class Watched : public Queue {
protected:
    void SetUp() override {
        Queue::SetUp();
        WatchCalls = 0;
        ASSERT_EQ(pipe2(WatchedPipe, O_NONBLOCK | O_CLOEXEC), 0);
    }
    void TearDown() override {
        MSGUnwatchFd(WatchedPipe[0]);
        for (int &fd : WatchedPipe) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
        Queue::TearDown();
    }
    static void Put() { ASSERT_EQ(write(WatchedPipe[1], "x", 1), 1); }
};

TEST_F(Watched, ReadableDescriptorIsADueItemThatRunsItsProcedure) {
    const int queueFd = MSGQueueFd();
    ASSERT_TRUE(MSGWatchFd(WatchedPipe[0], DrainPipe));
    MSGMessage m;
    EXPECT_EQ(MSGPeekMessage(&m), 0);
    EXPECT_EQ(MSGWaitMessage(0), 0);
    Put();
    EXPECT_EQ(MSGWaitMessage(0), 1);
    EXPECT_TRUE(Readable(queueFd, 0));
    ASSERT_EQ(MSGPeekMessage(&m), 1);
    EXPECT_EQ(m.wnd, nullptr);
    EXPECT_EQ(m.message, 0u);  // a null message to an application's own loop
    MSGDispatchMessage(&m);
    EXPECT_EQ(WatchCalls, 1);
    EXPECT_FALSE(Readable(queueFd, 0));
    EXPECT_EQ(MSGPeekMessage(&m), 0);
}

TEST_F(Watched, PostedMessagesAndDueTimersComeFirst) {
    MSGWnd w = Window("w");
    Timer(10, TimerA);
    ASSERT_TRUE(MSGWatchFd(WatchedPipe[0], DrainPipe));
    Put();
    CLKAdvanceMs(10);
    MSGPostMessage(w, 1024, 1, 0);
    MSGMessage m;
    std::vector<std::string> order;
    for (int i = 0; i < 4 && MSGPeekMessage(&m); i++)
        order.push_back(m.wnd != nullptr ? "posted" : m.message == 0 ? "watch" : "timer");
    EXPECT_EQ(order, (Texts{"posted", "timer", "watch", "watch"}));  // nothing read it: still due
}

TEST_F(Watched, UnwatchedOrClosedDescriptorsNoLongerWake) {
    ASSERT_TRUE(MSGWatchFd(WatchedPipe[0], DrainPipe));
    Put();
    MSGMessage m;
    ASSERT_EQ(MSGPeekMessage(&m), 1);
    MSGUnwatchFd(WatchedPipe[0]);
    MSGDispatchMessage(&m);  // taken before the watch ended: skipped
    EXPECT_EQ(WatchCalls, 0);
    EXPECT_EQ(MSGWaitMessage(0), 0);
    EXPECT_FALSE(Readable(MSGQueueFd(), 0));

    // A descriptor closed under its watch is dropped, not polled for ever.
    ASSERT_TRUE(MSGWatchFd(WatchedPipe[0], DrainPipe));
    close(WatchedPipe[0]);
    WatchedPipe[0] = -1;
    EXPECT_EQ(MSGPeekMessage(&m), 0);
    EXPECT_EQ(MSGWaitMessage(0), 0);
}

TEST_F(Watched, BadDescriptorsAndTooManyWatchesAreRefused) {
    EXPECT_FALSE(MSGWatchFd(-1, DrainPipe));
    EXPECT_FALSE(MSGWatchFd(WatchedPipe[0], nullptr));
    ASSERT_TRUE(MSGWatchFd(WatchedPipe[0], DrainPipe));
    EXPECT_TRUE(MSGWatchFd(WatchedPipe[0], DrainPipe)) << "a second watch of one descriptor replaces the first";
    std::vector<int> copies;
    int watched = 1;
    for (int i = 0; i < 16; i++) {
        copies.push_back(dup(WatchedPipe[0]));
        watched += MSGWatchFd(copies.back(), DrainPipe) ? 1 : 0;
    }
    EXPECT_LT(watched, 16);  // a small fixed room: watching allocates nothing
    for (int fd : copies) {
        MSGUnwatchFd(fd);
        close(fd);
    }
}

TEST(QueueRealTime, WaitWakesWhenAWatchedDescriptorBecomesReadable) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_TRUE(MSGWatchFd(fds[0], [] {}));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(write(fds[1], "x", 1), 1);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MSGWaitMessage(10000), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    writer.join();
    MSGUnwatchFd(fds[0]);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Queue, RestartedTimerIsDueOnePeriodFromNow) {
    uint32_t id = Timer(50, TimerA);
    CLKAdvanceMs(30);
    EXPECT_EQ(MSGRestartTimer(id), 1);
    PumpManual(100);
    EXPECT_EQ(Calls, (Texts{"A@80", "A@130"}));
    EXPECT_EQ(MSGRestartTimer(id + 1000), 0);
}

}  // namespace

// A destructor that runs at thread end after the queue is gone (an object
// made before the queue, such as a library's own thread-local state) finds
// the calls refused instead of freed memory.
TEST(QueueThreadEnd, CallsAfterTheQueueIsGoneAreRefused) {
    struct LateCaller {
        uint32_t timer = 0;
        int *results;
        ~LateCaller() {
            results[0] = MSGKillTimer(timer);
            results[1] = static_cast<int>(MSGSetTimer(50, [] {}));
            results[2] = MSGPostMessage(nullptr, 1, 0, 0);
            MSGMessage m;
            results[3] = MSGPeekMessage(&m);
        }
    };
    int results[4] = {-1, -1, -1, -1};
    std::thread([&results] {
        thread_local LateCaller late;  // made first, so destroyed after the queue
        late.results = results;
        late.timer = MSGSetTimer(50, [] {});
    }).join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], 0);
    EXPECT_EQ(results[3], 0);
}
