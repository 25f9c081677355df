// The queue on Linux: the refusal of a full queue, the descriptor that
// other event loops watch, and the library's watched descriptors.
#include "msgqueue_test.h"

#include "msgqueue_internal.h"
#include "pump.h"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

// A window lives in the queue of the thread that made it: another thread
// does not find it, and its post is refused.
TEST_F(Queue, PostToAWindowOfAnotherThreadIsRefused) {
    MSGWnd mine = Window("main");
    int posted = -1;
    std::thread other([&] { posted = MSGPostMessage(mine, 1024, 2, 0); });
    other.join();
    EXPECT_EQ(posted, 0);
    DispatchAll();
    EXPECT_TRUE(Calls.empty());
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

TEST(QueueRealTime, EachThreadHasItsOwnDescriptor) {
    const int mine = MSGQueueFd();
    int other = -1;
    std::thread([&other] { other = MSGQueueFd(); }).join();
    EXPECT_GE(mine, 0);
    EXPECT_GE(other, 0);
    EXPECT_NE(other, mine);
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

// The peek right after a wait takes the descriptor the wait saw readable,
// unless something else comes first: that may have read it dry.
TEST(QueueRealTime, AWatchSeenByTheWaitIsNotTakenAfterAnotherItemReadItDry) {
    WatchCalls = 0;
    ASSERT_EQ(pipe2(WatchedPipe, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_TRUE(MSGWatchFd(WatchedPipe[0], DrainPipe));
    MSGWnd w = MSGCreateWindow([](MSGWnd, uint32_t, uintptr_t, intptr_t, void *) { DrainPipe(); }, nullptr);
    ASSERT_EQ(write(WatchedPipe[1], "x", 1), 1);
    MSGMessage m;
    ASSERT_EQ(MSGWaitMessage(1000), 1);
    ASSERT_NE(MSGPostMessage(w, 1024, 0, 0), 0);
    ASSERT_EQ(MSGPeekMessage(&m), 1);
    EXPECT_NE(m.wnd, nullptr);  // the posted message first
    MSGDispatchMessage(&m);
    EXPECT_EQ(MSGPeekMessage(&m), 0) << "the pipe is empty now";

    ASSERT_EQ(write(WatchedPipe[1], "x", 1), 1);
    ASSERT_EQ(MSGWaitMessage(1000), 1);
    ASSERT_EQ(MSGPeekMessage(&m), 1);
    EXPECT_EQ(m.wnd, nullptr);
    MSGDispatchMessage(&m);
    EXPECT_EQ(MSGPeekMessage(&m), 0);
    EXPECT_EQ(WatchCalls, 2);  // the window's drain and the watch's

    MSGDestroyWindow(w);
    MSGUnwatchFd(WatchedPipe[0]);
    for (int &fd : WatchedPipe) {
        close(fd);
        fd = -1;
    }
}

// A deferral is kept by the calling thread's queue, and refused once its
// descriptor exists: each case runs on a thread of its own, whose queue no
// other case has asked for its descriptor.
void OnFreshQueue(const std::function<void()> &body) { std::thread(body).join(); }

class Deferred : public Watched {};

TEST_F(Deferred, ADeferredDescriptorIsNoItemUntilItsDeferralEndsWhileOthersStayDue) {
    OnFreshQueue([] {
        ASSERT_TRUE(MSGWatchFd(WatchedPipe[0], DrainPipe));
        const uint32_t timer = MSGSetTimer(1, [] {});
        Put();
        ASSERT_TRUE(MSGDeferWatch(WatchedPipe[0], CLKNowUs() + 1500));
        MSGMessage m;
        EXPECT_EQ(MSGPeekMessage(&m), 0);
        CLKAdvanceUs(1000);
        ASSERT_EQ(MSGPeekMessage(&m), 1);
        EXPECT_EQ(m.message, 0x113u);  // the timer is due as ever
        EXPECT_EQ(MSGPeekMessage(&m), 0);
        CLKAdvanceUs(499);
        EXPECT_EQ(MSGWaitMessage(0), 0);
        CLKAdvanceUs(1);
        EXPECT_EQ(MSGWaitMessage(0), 1);
        ASSERT_EQ(MSGPeekMessage(&m), 1);
        EXPECT_EQ(m.message, 0u);
        MSGDispatchMessage(&m);
        EXPECT_EQ(WatchCalls, 1);
        MSGKillTimer(timer);
        MSGUnwatchFd(WatchedPipe[0]);
    });
}

TEST_F(Deferred, AnOutsideLoopOnTheQueuesDescriptorEndsDeferralsAndRefusesThem) {
    OnFreshQueue([] {
        EXPECT_FALSE(MSGDeferWatch(WatchedPipe[0], CLKNowUs() + 1000)) << "not watched";
        ASSERT_TRUE(MSGWatchFd(WatchedPipe[0], DrainPipe));
        Put();
        ASSERT_TRUE(MSGDeferWatch(WatchedPipe[0], CLKNowUs() + 1000));
        const int queueFd = MSGQueueFd();
        EXPECT_TRUE(Readable(queueFd, 0));
        MSGMessage m;
        EXPECT_EQ(MSGPeekMessage(&m), 1) << "the loop that sees it readable finds it due";
        EXPECT_FALSE(MSGDeferWatch(WatchedPipe[0], CLKNowUs() + 1000));
        MSGUnwatchFd(WatchedPipe[0]);
    });
}

// A wait sleeps past a deferred descriptor that has bytes, to the end of
// its deferral (not before it; the upper bound is wide).
TEST(QueueRealTime, AWaitSleepsThroughADeferralToItsEnd) {
    OnFreshQueue([] {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        ASSERT_TRUE(MSGWatchFd(fds[0], [] {}));
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(MSGDeferWatch(fds[0], CLKNowUs() + 3000));
        EXPECT_EQ(MSGWaitMessage(5000), 1);
        const auto slept = std::chrono::steady_clock::now() - start;
        EXPECT_GE(slept, std::chrono::microseconds(3000));
        EXPECT_LT(slept, std::chrono::seconds(2));
        MSGUnwatchFd(fds[0]);
        close(fds[0]);
        close(fds[1]);
    });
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
