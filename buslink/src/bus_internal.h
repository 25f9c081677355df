// The blocking layer above the I2C link: its state, the check every call
// makes first, and the waits that the transfer and slave units share. All of
// it runs on the service thread (bus_service.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <buslink/bus.h>

// The master-side operation whose outcome the adapter still owes. Each kind
// has its own set of outcomes (bus.cpp): a notification outside it cannot
// be this operation's and does not end its wait.
enum class BusOp : uint8_t { None, Open, Write, Read, ChangeAddress, ChangeGeneralCall };

struct BusHandle {
    uint32_t Generation;  // which open this handle came from, for the log
};

// The port a link runs on: a COM number (the device BUSLINK_COMn names,
// else the platform's own COMn), or a device path given explicitly.
struct BusPortTarget {
    uint32_t ComNo = 0;  // 1..9 for a COM number, 0 for a device path
    std::string Device;  // the device path; "" for a COM number
    bool operator==(const BusPortTarget &) const = default;
};

// The target that a resolved port name opens.
BusPortTarget BusTargetOf(const BusPort &port);

// One per process, as the link below it. Service thread only.
struct BusState {
    std::vector<BusHandle *> Handles;  // the open handles, all on the one link
    uint32_t Generation = 0;           // counts handles given out
    BusPortTarget Port;                // the link's port while handles are open
    BusOptions Options{};              // the link's, as the first handle opened it
    bool LinkUp = false;               // the handshake is done and the link not closed since
    std::deque<uint32_t> SlaveEvents;  // slave-side codes not yet taken by BusSlaveWait, oldest first
    BusOp Outstanding = BusOp::None;   // operation at the adapter whose outcome is awaited
    uint32_t Outcome = 0;              // the outcome notified for it; 0 before
    uint32_t Firmware = 0;             // adapter firmware once open
    std::string LogPath;               // the library points to it while open
    std::string OpenDetail;            // why the open now failing failed, for BusOpenDetail
    std::function<void()> IdleHook;    // tests: runs instead of sleeping in a wait
};

BusState &BusStateRef();

// True when handle is one of the open handles.
bool BusValidHandle(const BusHandle *handle);

// Runs call on the service thread for an open handle: BUS_ERR_HANDLE when
// it is not one, BUS_ERR_CANCELLED when cancelled before its turn.
uint32_t BusWithHandle(BusHandle *handle, const std::function<uint32_t()> &call);

// At unload, on the service thread: closes a link still open and drops its handles.
void BusCloseAtUnload();

// After the port of an open would not open (I2C_ERR_OPEN_PARAM): the code
// that says why (BUS_ERR_PORT_...), and the detail text for BusOpenDetail,
// kept for the thread whose open failed (see BusServe).
uint32_t BusPortFailure(const BusPortTarget &port);

// Any thread, after its open: keeps what BusOpenDetail tells the thread,
// detail or, when empty, the code's text; nothing after a success.
void BusKeepOpenDetail(uint32_t rc, const std::string &detail);

// Milliseconds of the clock that the library's timing reads.
uint64_t BusNow();
// The deadline of a call: timeoutMs from now, or defaultMs when it is negative.
uint64_t BusDeadline(int32_t timeoutMs, uint64_t defaultMs);
// Runs the thread's queue until done() holds: BUS_OK; BUS_ERR_TIMEOUT when
// the deadline passed first, BUS_ERR_CANCELLED when BusCancel came.
uint32_t BusWaitUntil(const std::function<bool()> &done, uint64_t deadline);

// Calls, and calls again while the data link still holds the previous frame
// (I2C_ERR_NOT_ACCEPTED) and time is left. Returns the library's result, or
// BUS_ERR_CANCELLED.
uint32_t BusSubmit(const std::function<uint32_t()> &call, uint64_t deadline);
// Starts a library operation of kind op: first lets a late outcome of an
// earlier operation arrive, then submits the call.
uint32_t BusStart(const std::function<uint32_t()> &call, BusOp op, uint64_t deadline);
// Starts and waits for the outcome: BUS_OK when it is the operation's
// success, else the refusal, its other outcome, BUS_ERR_TIMEOUT or
// BUS_ERR_CANCELLED.
uint32_t BusRun(const std::function<uint32_t()> &call, BusOp op, uint64_t deadline);

// Default limits: above the library's own failure times (10 s for the open,
// about 9 s after a frame went out), growing with the bytes moved.
constexpr uint64_t BUS_OPEN_MS = 12000;
constexpr uint64_t BUS_SEND_MS = 12000;
uint64_t BusStepMs(uint32_t txLength, uint32_t rxLength);

// Tests: replaces the sleep of every wait, so that a manual clock and a
// scripted adapter can run inside it (on the service thread). An empty
// function restores the sleep.
void BusSetIdleHookForTest(std::function<void()> hook);
