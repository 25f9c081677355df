/*
 * msgqueue.h - the per-thread message queue of buslink.
 *
 * Stands in for a thread timer, window-message posting and message dispatch.
 * Everything belongs to the calling thread: each thread has its own queue,
 * timers and windows, created on first use. Nothing here blocks a poster,
 * posted messages keep their order, and a timer that fell behind is
 * coalesced into one call, as a thread timer is. Waiting sleeps in the
 * kernel; nothing spins.
 *
 * Typical loop of an application:
 *
 *     MSGMessage m;
 *     for (;;) {
 *         MSGWaitMessage(-1);
 *         while (MSGPeekMessage(&m))
 *             MSGDispatchMessage(&m);
 *     }
 */
#ifndef BUSLINK_MSGQUEUE_H
#define BUSLINK_MSGQUEUE_H

#include <stdint.h>

#if defined(BUSLINK_BUILDING_LIBRARY)
#define MSGQUEUE_API __attribute__((visibility("default")))
#else
#define MSGQUEUE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque window handle. A window is a target for posted messages. */
typedef struct MSGWindow *MSGWnd;

/* Window procedure: runs when a message posted to its window is dispatched. */
typedef void (*MSGWndProc)(MSGWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam, void *context);

/* Timer procedure: runs when a due timer is dispatched. */
typedef void (*MSGTimerProc)(void);

/* One queue item as taken by MSGPeekMessage. For a timer item wnd is NULL. */
typedef struct MSGMessage {
    MSGWnd wnd;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    /* private fields; callers neither read nor write them */
    uint32_t timerId;
    MSGTimerProc timerProc;
    MSGWndProc wndProc;
    void *context;
} MSGMessage;

/* Creates a window of the calling thread whose messages go to proc(context).
 * Returns NULL when proc is NULL or no memory is left. */
MSGQUEUE_API MSGWnd MSGCreateWindow(MSGWndProc proc, void *context);

/* Destroys a window of the calling thread. Messages still queued for it are
 * dropped; later posts to it are refused. NULL or an unknown handle is ignored. */
MSGQUEUE_API void MSGDestroyWindow(MSGWnd wnd);

/* Starts a periodic timer on the calling thread. Returns a non-zero id, or 0
 * when periodMs is 0, proc is NULL or no timer can be had. */
MSGQUEUE_API uint32_t MSGSetTimer(uint32_t periodMs, MSGTimerProc proc);

/* Stops a timer of the calling thread. After it returns the procedure is not
 * called again, not even for an item already taken but not yet dispatched.
 * Returns 1 when the timer existed, else 0. */
MSGQUEUE_API int MSGKillTimer(uint32_t timerId);

/* Queues a message for a window of the calling thread. Returns non-zero when
 * queued, 0 when refused (unknown or destroyed window, full queue). Never blocks. */
MSGQUEUE_API int MSGPostMessage(MSGWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

/* Takes the next due item (a posted message, or a due timer) without waiting.
 * Posted messages come first, in the order posted. Returns 1 when an item was
 * taken into *msg, 0 when none is due. */
MSGQUEUE_API int MSGPeekMessage(MSGMessage *msg);

/* Runs the window procedure of a posted message, or the timer procedure of a
 * timer item. Items of destroyed windows or killed timers are skipped. */
MSGQUEUE_API void MSGDispatchMessage(const MSGMessage *msg);

/* Sleeps until an item is due or timeoutMs has passed (-1: no limit).
 * Returns 1 when an item is due, 0 on timeout. */
MSGQUEUE_API int MSGWaitMessage(int timeoutMs);

/* A descriptor of the calling thread's queue that polls readable while an
 * item is due, for other event loops (Qt, GLib, poll). The queue owns it;
 * callers never read from or close it. Returns -1 on failure. */
MSGQUEUE_API int MSGQueueFd(void);

#ifdef __cplusplus
}
#endif

#endif
