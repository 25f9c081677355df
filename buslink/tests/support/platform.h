// What the stand-ins and tests need of the platform: a readiness signal of
// the kind the queue watches, and whether the queue would wake.
#pragma once

// Set while the in-memory port has bytes: an eventfd on Linux, an event on
// Windows, handed to the queue as the port's descriptor.
class ReadySignal {
public:
    ReadySignal();
    ~ReadySignal();
    ReadySignal(const ReadySignal &) = delete;
    ReadySignal &operator=(const ReadySignal &) = delete;

    int Handle() const { return handle_; }  // -1 when none could be made
    void Set(bool on);

private:
    int handle_ = -1;
    bool set_ = false;
};

// Whether the calling thread's queue has an item due as an outside loop
// sees it: its descriptor (MSGQueueFd) polls readable on Linux; on Windows,
// which has none, a wait on the thread's queue ends at once.
bool QueueSignalled();

// Sets or removes an environment variable of the process.
void SetEnv(const char *name, const char *value);
void UnsetEnv(const char *name);
