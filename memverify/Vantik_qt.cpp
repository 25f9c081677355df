// The wrapper's wait under Qt: the library's queue is joined to Qt's event
// loop by a socket notifier on its descriptor.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "VantikQt.h"
#include "VantikWait.h"

namespace {

// Dispatches the library's queue from Qt's loop; owned by the application.
QSocketNotifier *QueueNotifier = nullptr;

// Items dispatched per pass; the queue's descriptor stays readable for the rest.
constexpr int DISPATCH_BATCH = 256;

void DispatchLibraryQueue() { MSGDispatchPending(DISPATCH_BATCH); }

void HookLibraryQueue() {
    QCoreApplication *app = QCoreApplication::instance();
    if (QueueNotifier || !app)
        return;
    const int fd = MSGQueueFd();
    if (fd < 0)
        return;
    QueueNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, app);
    QObject::connect(QueueNotifier, &QSocketNotifier::activated, &DispatchLibraryQueue);
    QObject::connect(QueueNotifier, &QObject::destroyed, [] { QueueNotifier = nullptr; });
}

void DropPosted(MSGWnd, uint32_t, uintptr_t, intptr_t, void *) {}

}  // namespace

uint32_t WaitForEvent() {
    HookLibraryQueue();
    VantikWaitGuard guard;
    // Wakes the loop for the guard's looks when nothing else does.
    QTimer look;
    look.setTimerType(Qt::PreciseTimer);
    look.start(guard.LookIntervalMs());
    // The library's queue is dispatched by its notifier inside processEvents.
    for (;;) {
        if (const uint32_t r = guard.Outcome())
            return r;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

MSGWnd VantikAttach(QObject *owner) {
    HookLibraryQueue();
    MSGWnd wnd = MSGCreateWindow(&DropPosted, nullptr);
    QObject::connect(owner, &QObject::destroyed, [wnd] { MSGDestroyWindow(wnd); });
    return wnd;
}
