/*
 * Provides the readiness signal as an eventfd whose counter is 1 while set and 0 while clear,
 * along with the queue poll and environment helpers.
 */
#include "platform.h"

#include <buslink/msgqueue.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

ReadySignal::ReadySignal() : handle_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReadySignal::~ReadySignal() {
    if (handle_ >= 0)
        close(handle_);
}

void ReadySignal::Set(bool on) {
    // Skipping repeats keeps the counter at 0 or 1, and set_ changes only once the transfer has
    // succeeded.
    if (on == set_ || handle_ < 0)
        return;
    uint64_t value = 1;
    const ssize_t done = on ? write(handle_, &value, sizeof value) : read(handle_, &value, sizeof value);
    if (done == static_cast<ssize_t>(sizeof value))
        set_ = on;
}

bool QueueSignalled() {
    pollfd p{MSGQueueFd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

void SetEnv(const char *name, const char *value) { setenv(name, value, 1); }
void UnsetEnv(const char *name) { unsetenv(name); }
