// The per-thread message queue: order, refusals, timers under the manual
// clock, waiting in real time, thread isolation. The platforms' own parts
// (the descriptors of Linux, the windows and events of Windows) are in
// msgqueue_posix_test.cpp and msgqueue_win32_test.cpp.
#include "msgqueue_test.h"

#include "msgqueue_internal.h"
#include "pump.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each scenario sets up windows, timers and posts, moves the manual clock with CLKAdvanceMs or
// PumpManual, takes items with MSGPeekMessage and runs them with MSGDispatchMessage or a helper.
// The recording procedures append text to Calls, and the tests compare that list. A timer's entry
// carries the clock reading of its run, so "A@60" checks both who ran and when. Window and Timer
// also note what they make, so that TearDown can release it; the real-time test has no fixture and
// clears and kills for itself.
uint32_t SelfKilling = 0;
// A timer procedure takes no arguments, so the id to kill reaches it through SelfKilling. It
// records first, so that a single "K" entry proves one run and no more.
void KillsItself() {
    RecordTimer("K");
    MSGKillTimer(SelfKilling);
}

TEST_F(Queue, PostedMessagesKeepTheirOrderAndComeBeforeDueTimers) {
    MSGWnd one = Window("one"), two = Window("two");
    Timer(10, TimerA);
    // The timer is already due before the first post, yet "A@10" is expected last: posted messages
    // win by kind, not by age.
    CLKAdvanceMs(10);
    ASSERT_NE(MSGPostMessage(one, 1025, 7, -1), 0);
    ASSERT_NE(MSGPostMessage(two, 1026, 0, 0), 0);
    // Values at the far ends of the pointer-wide types would come back changed if the queue
    // narrowed either parameter.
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
    // A handle that is not null but names no window is refused, unlike null, which is a valid
    // target and means the thread itself.
    EXPECT_EQ(MSGPostMessage(reinterpret_cast<MSGWnd>(uintptr_t{0x7FFFFFF0}), 1024, 0, 0), 0);
    EXPECT_EQ(MSGPeekMessage(nullptr), 0);
    // These two calls return nothing, so the check is that they come back and that Calls stays
    // empty.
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
    // Starts at -1 so that the expected 0 can only come from the peek in the other thread, which
    // runs while all three messages are waiting here.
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

// One pass takes what is due in the queue's order, up to its bound, and
// leaves the rest due; the thread's own messages are taken and run nothing.
TEST_F(Queue, DispatchPendingRunsWhatIsDueUpToItsBound) {
    MSGWnd w = Window("w");
    Timer(10, TimerA);
    CLKAdvanceMs(10);
    ASSERT_NE(MSGPostMessage(w, 1024, 1, 0), 0);
    ASSERT_NE(MSGPostMessage(nullptr, 1025, 0, 0), 0);
    ASSERT_NE(MSGPostMessage(w, 1024, 2, 0), 0);
    // A bound of zero or less takes nothing, so the passes below still find all four items.
    EXPECT_EQ(MSGDispatchPending(0), 0);
    EXPECT_EQ(MSGDispatchPending(-1), 0);
    EXPECT_TRUE(Calls.empty());

    // The bound and the result count items taken, not procedures run: this pass takes the window's
    // first message and the thread's own one, and only the former leaves an entry.
    EXPECT_EQ(MSGDispatchPending(2), 2);
    EXPECT_EQ(Calls, Texts{"w:1024(1,0)"});
    EXPECT_EQ(MSGDispatchPending(10), 2);
    EXPECT_EQ(Calls, (Texts{"w:1024(1,0)", "w:1024(2,0)", "A@10"}));
    EXPECT_EQ(MSGDispatchPending(10), 0);
}

// Each run posts the next message to its own window: the queue never empties.
void PostsAgain(MSGWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam, void *context) {
    RecordWnd(wnd, message, wParam, lParam, context);
    MSGPostMessage(wnd, message, wParam + 1, lParam);
}

TEST_F(Queue, DispatchPendingEndsWhileAProcedureKeepsPosting) {
    // Window() would install RecordWnd, so this window is made by hand and added to the list that
    // TearDown destroys.
    MSGWnd w = MSGCreateWindow(PostsAgain, const_cast<char *>("w"));
    ASSERT_NE(w, nullptr);
    windows.push_back(w);
    ASSERT_NE(MSGPostMessage(w, 1024, 0, 0), 0);
    // Only the bound ends this pass. The runs see wParam 0 to 4, and the fifth posts the message
    // with 5 that is peeked below.
    EXPECT_EQ(MSGDispatchPending(5), 5);
    EXPECT_EQ(Calls, (Texts{"w:1024(0,0)", "w:1024(1,0)", "w:1024(2,0)", "w:1024(3,0)", "w:1024(4,0)"}));
    MSGMessage m;
    ASSERT_EQ(MSGPeekMessage(&m), 1) << "the next post stays for the next pass";
    EXPECT_EQ(m.wParam, 5u);
}

TEST_F(Queue, DestroyedWindowLosesQueuedMessagesAndRefusesPosts) {
    MSGWnd gone = Window("gone"), kept = Window("kept");
    MSGPostMessage(gone, 1024, 1, 0);
    MSGPostMessage(kept, 1024, 2, 0);
    MSGPostMessage(gone, 1024, 3, 0);
    MSGPostMessage(gone, 1024, 4, 0);
    MSGMessage taken;
    ASSERT_EQ(MSGPeekMessage(&taken), 1);  // gone's first, taken but not yet run

    // The destruction has to cover messages 3 and 4, still queued, and also message 1, already
    // copied into taken: dispatching that copy must run nothing.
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

TEST_F(Queue, TimersRunEveryPeriodByManualTime) {
    Timer(30, TimerA);
    Timer(50, TimerB);
    PumpManual(29);
    EXPECT_TRUE(Calls.empty());
    // Goes on from 29 to 150. At 150 both timers are due, and A is expected ahead of B.
    PumpManual(121);
    EXPECT_EQ(Calls, (Texts{"A@30", "B@50", "A@60", "A@90", "B@100", "A@120", "A@150", "B@150"}));
}

TEST_F(Queue, LateTimerGivesOneCall) {
    struct Case {
        uint64_t gap;  // first look after the start, due at 50
        Texts expected;
    };
    // At 60 the call due at 50 is late by 10, so the next stay at 100 and 150. At 275 the calls
    // for 50 to 250 shrink to one, and the period counts anew: 325, 375.
    const Case cases[] = {
        {60, {"A@60", "A@100", "A@150"}},    // less than a period late: keeps its phase
        {275, {"A@275", "A@325", "A@375"}},  // several periods missed: one call, then from now
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gap);
        // The expected times count from zero in each case, so the manual clock is set up again
        // before the timer starts.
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
    // A ran at 220 and is due again at 240, where its item is taken but not run. After the kill
    // that item must reach neither A nor B; B starts at 240 and first runs at 260.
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
    // The manual clock stands still during the wait, so a real sleep until the timer would never
    // end. Even an endless timeout must return 0 at once; the two seconds only allow for a slow
    // machine.
    for (const Case &c : {Case{-1, 0}, Case{10000, 0}}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(MSGWaitMessage(c.timeoutMs), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    CLKAdvanceMs(40);
    EXPECT_EQ(MSGWaitMessage(-1), 1);
    // Taking the timer's item without running it is enough to make it no longer due, so the next
    // wait reports 0.
    Drain();
    EXPECT_EQ(MSGWaitMessage(-1), 0);
    MSGPostMessage(w, 1024, 0, 0);
    EXPECT_EQ(MSGWaitMessage(-1), 1);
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
    // The timer at 40 ms must end this wait, not the timeout of 5000; the upper limit of 2000
    // tells the two apart.
    EXPECT_EQ(MSGWaitMessage(5000), 1);
    auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, milliseconds(38));
    EXPECT_LT(waited, milliseconds(2000));
    EXPECT_TRUE(PumpUntil([] { return Calls.size() >= 3; }, 5000));
    MSGKillTimer(id);
}

TEST_F(Queue, EachThreadHasItsOwnQueue) {
    MSGWnd mine = Window("main");
    uint32_t timer = Timer(10, TimerA);
    CLKAdvanceMs(10);
    // This thread now has both a due timer and a message, so the zeros seen by the other thread
    // come from separation and not from an empty queue.
    MSGPostMessage(mine, 1024, 1, 0);

    struct Seen {
        int peek = -1, wait = -1, killMain = -1, postOwn = -1;
        Texts calls;
    } seen;
    std::thread other([&] {
        MSGMessage m;
        seen.peek = MSGPeekMessage(&m);
        seen.wait = MSGWaitMessage(0);
        // The id is live in the main thread, but a kill from here finds nothing, and "A@10" still
        // runs at the end.
        seen.killMain = MSGKillTimer(timer);
        MSGWnd own = MSGCreateWindow(
            [](MSGWnd, uint32_t message, uintptr_t, intptr_t, void *context) {
                // Records into the list passed as context, not into Calls, so the other thread's
                // entries stay apart from the main thread's.
                static_cast<Texts *>(context)->push_back("own:" + std::to_string(message));
            },
            &seen.calls);
        seen.postOwn = MSGPostMessage(own, 1030, 0, 0);
        DispatchAll();
        MSGDestroyWindow(own);
    });
    other.join();

    EXPECT_EQ(seen.peek, 0);
    EXPECT_EQ(seen.wait, 0);
    EXPECT_EQ(seen.killMain, 0);
    EXPECT_NE(seen.postOwn, 0);
    EXPECT_EQ(seen.calls, Texts{"own:1030"});
    DispatchAll();
    EXPECT_EQ(Calls, (Texts{"main:1024(1,0)", "A@10"}));
}

TEST_F(Queue, RestartedTimerIsDueOnePeriodFromNow) {
    uint32_t id = Timer(50, TimerA);
    CLKAdvanceMs(30);
    // Unrestarted, the timer would run at 50. Restarted at 30 it runs at 80, then at 130, the last
    // millisecond pumped.
    EXPECT_EQ(MSGRestartTimer(id), 1);
    PumpManual(100);
    EXPECT_EQ(Calls, (Texts{"A@80", "A@130"}));
    EXPECT_EQ(MSGRestartTimer(id + 1000), 0);
}

}  // namespace
