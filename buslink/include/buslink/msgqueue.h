/**
 * @file msgqueue.h
 * @brief The per-thread message queue of buslink.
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
 *
 * Every function acts on the calling thread's queue only: windows, timers and
 * posts of another thread are not found here. All functions exist since
 * library version 2.11.
 *
 * @section windows On Windows
 *
 * The queue is the thread's own Win32 message queue. MSGWnd is an HWND:
 * MSGCreateWindow makes a message-only window, and any window of the thread,
 * the application's own included, takes posted messages. MSGSetTimer makes a
 * thread timer (SetTimer without a window; periods below 10 ms become 10 ms),
 * MSGPostMessage is PostMessageA, MSGPeekMessage takes every message of the
 * thread (PeekMessageA) and MSGDispatchMessage hands it on with
 * TranslateMessage and DispatchMessageA. So an application's ordinary message
 * loop (GetMessage and DispatchMessage, or its framework's) runs the
 * library's timer and delivers WmMsgNo to its window procedure without
 * calling anything here. A full queue is the system's limit (10000 posted
 * messages by default). There is no descriptor: MSGQueueFd returns -1, and
 * other event loops wait on the thread's queue itself
 * (MsgWaitForMultipleObjects).
 */
#ifndef BUSLINK_MSGQUEUE_H
#define BUSLINK_MSGQUEUE_H

#include <stdint.h>

/** Marks a function that the shared library exports: on Windows exported
 *  from buslink.dll and imported by its users (define BUSLINK_STATIC when the
 *  library's objects are linked into the program itself). */
#if defined(_WIN32)
#if defined(BUSLINK_BUILDING_LIBRARY)
#define MSGQUEUE_API __declspec(dllexport)
#elif defined(BUSLINK_STATIC)
#define MSGQUEUE_API
#else
#define MSGQUEUE_API __declspec(dllimport)
#endif
#elif defined(BUSLINK_BUILDING_LIBRARY)
#define MSGQUEUE_API __attribute__((visibility("default")))
#else
#define MSGQUEUE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/** Window handle: on Windows an HWND (the same type as windows.h gives with
 *  STRICT, its default), so that an application passes its own window. */
typedef struct HWND__ *MSGWnd;
#else
/** Opaque window handle. A window is a target for posted messages. */
typedef struct MSGWindow *MSGWnd;
#endif

/** Window procedure: runs when a message posted to its window is dispatched,
 *  with the message's fields and the context given to MSGCreateWindow. */
typedef void (*MSGWndProc)(MSGWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam, void *context);

/** Timer procedure: runs when a due timer is dispatched. */
typedef void (*MSGTimerProc)(void);

/** One queue item as taken by MSGPeekMessage. For a timer item, for a
 *  message posted to no window, and for the library's own reading of the
 *  serial port (message 0, at wire speed: see I2CSetReceiveMode), wnd is
 *  NULL. */
typedef struct MSGMessage {
    MSGWnd wnd;       /**< the target window; NULL for a timer item, a thread message or a port item */
    uint32_t message; /**< the posted message number; 0x113 for a timer item, 0 for a port item */
    uintptr_t wParam; /**< first parameter as posted; the timer id for a timer item */
    intptr_t lParam;  /**< second parameter as posted; 0 for a timer item */
    /* private fields; callers neither read nor write them */
    uint32_t timerId;       /**< private */
    MSGTimerProc timerProc; /**< private */
    MSGWndProc wndProc;     /**< private */
    void *context;          /**< private */
} MSGMessage;

/**
 * @brief Creates a window of the calling thread whose messages go to proc.
 * @param[in] proc Runs for each message posted to the window; must not be NULL.
 * @param[in] context Handed to proc unchanged; may be NULL.
 * @return The window, or NULL when proc is NULL or no memory is left.
 */
MSGQUEUE_API MSGWnd MSGCreateWindow(MSGWndProc proc, void *context);

/**
 * @brief Destroys a window of the calling thread.
 *
 * Messages still queued for it are dropped, and one already taken by
 * MSGPeekMessage is skipped at dispatch; later posts to it are refused.
 * @param[in] wnd The window; NULL or an unknown handle is ignored.
 */
MSGQUEUE_API void MSGDestroyWindow(MSGWnd wnd);

/**
 * @brief Starts a periodic timer on the calling thread.
 *
 * The first call is due periodMs from now. A timer that fell behind gives one
 * call: it keeps its phase when less than a period late, else it is
 * rescheduled from the moment it is taken.
 * @param[in] periodMs Period in ms, at least 1.
 * @param[in] proc Runs at each due dispatch; must not be NULL.
 * @return A non-zero id, or 0 when periodMs is 0, proc is NULL or no timer
 *         can be had.
 */
MSGQUEUE_API uint32_t MSGSetTimer(uint32_t periodMs, MSGTimerProc proc);

/**
 * @brief Stops a timer of the calling thread.
 *
 * After it returns the procedure is not called again, not even for an item
 * already taken but not yet dispatched.
 * @param[in] timerId An id from MSGSetTimer.
 * @return 1 when the timer existed, else 0 (0, unknown or already stopped).
 */
MSGQUEUE_API int MSGKillTimer(uint32_t timerId);

/**
 * @brief Queues a message for a window of the calling thread, or for the
 * thread itself. Never blocks.
 *
 * A message posted to no window (wnd NULL) belongs to the calling thread:
 * MSGPeekMessage returns it with wnd NULL, and MSGDispatchMessage runs nothing
 * for it, so the loop that takes it handles it itself.
 * @param[in] wnd A window of the calling thread, or NULL for the thread. On
 *            Windows, as PostMessageA, a window of any thread: the message
 *            goes to the queue of the window's thread.
 * @param[in] message Any message number.
 * @param[in] wParam First parameter, handed on unchanged.
 * @param[in] lParam Second parameter, handed on unchanged.
 * @return Non-zero when queued, 0 when refused: unknown or destroyed window,
 *         a full queue (10000 messages waiting) or no memory.
 */
MSGQUEUE_API int MSGPostMessage(MSGWnd wnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

/**
 * @brief Takes the next due item (a posted message, a due timer, or the
 * library's serial port with bytes to read) without waiting.
 *
 * Posted messages come first, in the order posted; then the earliest due
 * timer; then the port, while a link reads it at wire speed.
 * @param[out] msg Receives the item; NULL takes nothing and returns 0.
 * @return 1 when an item was taken into *msg, 0 when none is due.
 */
MSGQUEUE_API int MSGPeekMessage(MSGMessage *msg);

/**
 * @brief Runs the window procedure of a posted message, the timer
 * procedure of a timer item, or the library's reading of its port.
 *
 * The procedure may call back into the queue and the library.
 * @param[in] msg An item from MSGPeekMessage; NULL, messages posted to no
 *            window, items of destroyed windows and items of killed timers
 *            are skipped.
 */
MSGQUEUE_API void MSGDispatchMessage(const MSGMessage *msg);

/**
 * @brief Takes and dispatches the items that are due now, at most max of
 * them, without waiting: one pass over the queue.
 *
 * The same as MSGPeekMessage and MSGDispatchMessage in turn until nothing is
 * due or max items have been dispatched. The bound keeps a procedure that
 * posts again, or a port that keeps receiving, from holding the caller in
 * the pass; what is left stays due for the next one. Messages posted to no
 * window are taken and dropped, as MSGDispatchMessage runs nothing for them:
 * a thread that takes such messages (the notifications of a link opened
 * without a window) loops over MSGPeekMessage itself.
 * @param[in] max Most items to dispatch; 0 or negative dispatches nothing.
 * @return The number of items taken and dispatched, 0..max; 0 when none was due.
 */
MSGQUEUE_API int MSGDispatchPending(int max);

/**
 * @brief Sleeps until an item is due or timeoutMs has passed.
 *
 * Only the calling thread posts to its queue, so with no timer running,
 * nothing posted and no port read at wire speed, a wait without limit never
 * ends. On Windows any message of the thread ends the wait, a post from
 * another thread included.
 * @param[in] timeoutMs Longest wait in ms; 0 only looks; -1 (any negative
 *            value): no limit.
 * @return 1 when an item is due, 0 on timeout.
 */
MSGQUEUE_API int MSGWaitMessage(int timeoutMs);

/**
 * @brief A descriptor of the calling thread's queue for other event loops
 * (Qt, GLib, poll).
 *
 * It polls readable while an item is due; take items with MSGPeekMessage
 * until it returns 0, then wait on the descriptor again. The queue owns it;
 * callers never read from or close it. Repeated calls return the same one.
 * @return The descriptor, or -1 when it cannot be made; always -1 on
 *         Windows, whose programs wait on the thread's message queue itself.
 */
MSGQUEUE_API int MSGQueueFd(void);

#ifdef __cplusplus
}
#endif

#endif
