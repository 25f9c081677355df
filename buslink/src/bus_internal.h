// The blocking layer above the I2C link: its state, the check every call
// makes first, and the waits that the transfer and slave units share.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <buslink/bus.h>

// The master-side operation whose outcome the adapter still owes. Each kind
// has its own set of outcomes (bus.cpp): a notification outside it cannot
// be this operation's and does not end its wait.
enum class BusOp : uint8_t { None, Open, Write, Read, ChangeAddress, ChangeGeneralCall };

struct BusHandle {
    uint32_t Generation;  // which open this handle came from, for the log
};

// One per process, as the link below it.
struct BusState {
    std::mutex Guard;                  // guards Handle and Owner: what calls from other threads look at
    BusHandle *Handle = nullptr;       // the open (or opening) handle; null when none
    std::thread::id Owner;             // the thread that opened it
    uint32_t Generation = 0;           // counts opens
    bool Waiting = false;              // a call of the owner thread is inside its wait
    BusOp Outstanding = BusOp::None;   // operation at the adapter whose outcome is awaited
    uint32_t Outcome = 0;              // the outcome notified for it; 0 before
    std::deque<uint32_t> SlaveEvents;  // slave-side codes not yet taken by BusSlaveWait, oldest first
    uint32_t Firmware = 0;             // adapter firmware once open
    uint32_t SetComNo = 0;             // the BUSLINK_COMn this open set, 0 = none
    std::string LogPath;               // the library points to it while open
    std::function<void()> IdleHook;    // tests: runs instead of sleeping in a wait
};

BusState &BusStateRef();

// Checks the handle, the thread and nesting on entry and marks the thread as
// inside a bus call until destroyed. Refusal() is 0 when the call may go on.
class BusCall {
public:
    explicit BusCall(BusHandle *handle);
    ~BusCall();
    BusCall(const BusCall &) = delete;
    BusCall &operator=(const BusCall &) = delete;
    uint32_t Refusal() const { return refusal; }

private:
    uint32_t refusal;
};

// Milliseconds of the clock that the library's timing reads.
uint64_t BusNow();
// The deadline of a call: timeoutMs from now, or defaultMs when it is negative.
uint64_t BusDeadline(int32_t timeoutMs, uint64_t defaultMs);
// Runs the thread's queue until done() holds or the deadline passes; returns done().
bool BusWaitUntil(const std::function<bool()> &done, uint64_t deadline);

// Calls, and calls again while the data link still holds the previous frame
// (I2C_ERR_NOT_ACCEPTED) and time is left. Returns the library's result.
uint32_t BusSubmit(const std::function<uint32_t()> &call, uint64_t deadline);
// Starts a library operation of kind op: first lets a late outcome of an
// earlier operation arrive, then submits the call.
uint32_t BusStart(const std::function<uint32_t()> &call, BusOp op, uint64_t deadline);
// Starts and waits for the outcome: BUS_OK when it is the operation's
// success, else the refusal, its other outcome, or BUS_ERR_TIMEOUT.
uint32_t BusRun(const std::function<uint32_t()> &call, BusOp op, uint64_t deadline);

// Default limits: above the library's own failure times (10 s for the open,
// about 9 s after a frame went out), growing with the bytes moved.
constexpr uint64_t BUS_OPEN_MS = 12000;
constexpr uint64_t BUS_SEND_MS = 12000;
uint64_t BusStepMs(uint32_t txLength, uint32_t rxLength);

// Tests: replaces the sleep of every wait, so that a manual clock and a
// scripted adapter can run inside it. An empty function restores the sleep.
void BusSetIdleHookForTest(std::function<void()> hook);
