// The service thread's wake-up on Linux: an eventfd that its queue watches.
#include "bus_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "msgqueue_internal.h"

namespace {

std::atomic<int> WakeFd{-1};

void Drain() {
    uint64_t count = 0;
    const ssize_t n = read(WakeFd.load(), &count, sizeof count);
    static_cast<void>(n);  // nothing to read is as good: the calls are looked at next
}

}  // namespace

bool BusWakeInit() {
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return false;
    WakeFd.store(fd);
    if (!MSGWatchFd(fd, Drain)) {
        WakeFd.store(-1);
        close(fd);
        return false;
    }
    return true;
}

void BusWake() {
    const int fd = WakeFd.load();
    if (fd < 0)
        return;
    const uint64_t one = 1;
    const ssize_t n = write(fd, &one, sizeof one);  // async-signal-safe
    static_cast<void>(n);
}

void BusWakeEnd() {
    const int fd = WakeFd.exchange(-1);
    if (fd < 0)
        return;
    MSGUnwatchFd(fd);
    close(fd);
}
