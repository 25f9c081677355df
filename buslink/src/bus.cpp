// The blocking layer: one handle, the outcome matching of the library's
// notifications, the waits, open and close, and the port mapping.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "bus_internal.h"
#include "clock.h"
#include "log.h"
#include <buslink/msgqueue.h>

namespace {

BusState Bus;

// Slave-side codes kept for BusSlaveWait; the oldest go first.
constexpr size_t MAX_SLAVE_EVENTS = 64;
// Items dispatched per look at the queue, so that a window procedure that
// keeps posting cannot hold a wait.
constexpr int DISPATCH_BATCH = 256;
// Longest sleep of a wait, and the pause before asking the data link again.
constexpr uint64_t WAIT_SLICE_MS = 1000;
constexpr uint64_t RETRY_PAUSE_MS = 50;
// Per part of a transfer: a write goes out in commands of 16 bytes, two 50 ms
// ticks each when all goes well; a read arrives in messages of up to 17
// bytes, one a tick. The limits allow several times those rates.
constexpr uint64_t MS_PER_TX_CHUNK = 500;
constexpr uint32_t TX_CHUNK = 16;
constexpr uint64_t MS_PER_RX_CHUNK = 200;
constexpr uint32_t RX_CHUNK = 17;
constexpr uint32_t LOG_REWIND_LINES = 100000;
constexpr uint32_t MAX_BUS_TIMEOUT_MS = 0xFFFF;
constexpr uint32_t MAX_COM_PORT = 9;

// ---------------------------------------------------------------- notifications

// The outcomes each operation can have, its success first. Anything else
// notified while it waits (a repeated open response, say) is not its own.
struct OpOutcomes {
    BusOp op;
    uint32_t success;
    std::initializer_list<uint32_t> failures;
};
const OpOutcomes OP_OUTCOMES[] = {
    {BusOp::Open, I2C_OPEN_COMPLETE, {I2C_NOT_RESPONDING}},
    {BusOp::Write,
     I2C_MASTER_TX_COMPLETE,
     {I2C_ADAPTER_BUSY, I2C_BUS_ERROR, I2C_SLAVE_NACK, I2C_ARB_LOSS, I2C_BUS_TIMEOUT, I2C_ERR_NOT_ACCEPTED,
      I2C_NOT_RESPONDING}},
    {BusOp::Read,
     I2C_MASTER_RX_COMPLETE,
     {I2C_ADAPTER_BUSY, I2C_BUS_ERROR, I2C_SLAVE_NACK, I2C_ARB_LOSS, I2C_BUS_TIMEOUT, I2C_NOT_RESPONDING}},
    {BusOp::ChangeAddress, I2C_SLAVE_ADDR_CHANGED, {I2C_NOT_RESPONDING}},
    {BusOp::ChangeGeneralCall, I2C_SLAVE_GC_CHANGED, {I2C_NOT_RESPONDING}},
};

const OpOutcomes *OutcomesOf(BusOp op) {
    for (const OpOutcomes &o : OP_OUTCOMES)
        if (o.op == op)
            return &o;
    return nullptr;
}

bool IsOutcomeOf(BusOp op, uint32_t code) {
    const OpOutcomes *o = OutcomesOf(op);
    return o != nullptr && (code == o->success || std::ranges::find(o->failures, code) != o->failures.end());
}

void QueueSlaveEvent(uint32_t code) {
    // A repeated read request stands for the same reader: one answer serves it.
    if (code == I2C_SLAVE_TX_REQUEST && !Bus.SlaveEvents.empty() && Bus.SlaveEvents.back() == code)
        return;
    if (Bus.SlaveEvents.size() == MAX_SLAVE_EVENTS)
        Bus.SlaveEvents.pop_front();
    Bus.SlaveEvents.push_back(code);
}

void EndOutstanding(uint32_t code) {
    if (Bus.Outstanding == BusOp::None) {
        LOGPrint(2, "Bus: NOTICE - Outcome Without an Operation Dropped (%#X).", code);
        return;
    }
    if (!IsOutcomeOf(Bus.Outstanding, code)) {
        LOGPrint(2, "Bus: WARNING - Code %#X Cannot End the Operation, Ignored.", code);
        return;
    }
    Bus.Outcome = code;
    Bus.Outstanding = BusOp::None;
}

// The library's CallBack: sorts each code to the side that waits for it.
void Notified(uint32_t code) {
    switch (code) {
    case I2C_SLAVE_RX_MSG:
    case I2C_SLAVE_TX_REQUEST:
        QueueSlaveEvent(code);
        break;
    case I2C_NOT_RESPONDING:
        QueueSlaveEvent(code);
        EndOutstanding(code);
        break;
    case I2C_ERR_NOT_ACCEPTED:
        // Notified for a refused chunk of a master write, or of a slave reply.
        if (Bus.Outstanding == BusOp::Write)
            EndOutstanding(code);
        else
            QueueSlaveEvent(code);
        break;
    default:
        EndOutstanding(code);
        break;
    }
}

// ---------------------------------------------------------------- waiting

void DispatchDue() {
    MSGMessage m;
    for (int i = 0; i < DISPATCH_BATCH && MSGPeekMessage(&m); ++i)
        MSGDispatchMessage(&m);
}

void Idle(uint64_t until) {
    if (Bus.IdleHook) {
        Bus.IdleHook();
        return;
    }
    const uint64_t now = BusNow();
    if (now < until)
        MSGWaitMessage(static_cast<int>(std::min(until - now, WAIT_SLICE_MS)));
}

// ---------------------------------------------------------------- open and close

std::string ComVariable(uint32_t n) { return "BUSLINK_COM" + std::to_string(n); }

#if defined(_WIN32)
// A name without a backslash is a Windows device name: "COM12" is \\.\COM12.
std::string DevicePath(const char *device) {
    return std::strchr(device, '\\') != nullptr ? std::string(device) : "\\\\.\\" + std::string(device);
}

// COM1..COM9 are opened by their own names, without a variable: 0 for any
// other device.
uint32_t OwnComNumber(const std::string &path) {
    const char *name = path.c_str() + (path.rfind("\\\\.\\", 0) == 0 ? 4 : 0);
    if (_strnicmp(name, "COM", 3) != 0 || name[3] < '1' || name[3] > '9' || name[4] != '\0')
        return 0;
    return static_cast<uint32_t>(name[3] - '0');
}

void SetVariable(const std::string &name, const std::string &value) { _putenv_s(name.c_str(), value.c_str()); }
void UnsetVariable(const std::string &name) { _putenv_s(name.c_str(), ""); }  // an empty value removes it
#else
std::string DevicePath(const char *device) {
    return std::strchr(device, '/') != nullptr ? std::string(device) : "/dev/" + std::string(device);
}

uint32_t OwnComNumber(const std::string &) { return 0; }

void SetVariable(const std::string &name, const std::string &value) { setenv(name.c_str(), value.c_str(), 1); }
void UnsetVariable(const std::string &name) { unsetenv(name.c_str()); }
#endif

bool IsUnset(const char *value) { return value == nullptr || value[0] == '\0'; }

// The COM number for a device: one that names it already, else on Windows
// the port's own number, else the first unset one (mustSet then says that
// BUSLINK_COMn is to be set).
uint32_t FindPort(const std::string &path, uint32_t &comNo, bool &mustSet) {
    for (uint32_t n = 1; n <= MAX_COM_PORT; ++n) {
        const char *v = std::getenv(ComVariable(n).c_str());
        if (v != nullptr && path == v) {
            comNo = n;
            mustSet = false;
            return BUS_OK;
        }
    }
    if (const uint32_t own = OwnComNumber(path); own != 0 && IsUnset(std::getenv(ComVariable(own).c_str()))) {
        comNo = own;
        mustSet = false;
        return BUS_OK;
    }
    for (uint32_t n = 1; n <= MAX_COM_PORT; ++n) {
        if (IsUnset(std::getenv(ComVariable(n).c_str()))) {
            comNo = n;
            mustSet = true;
            return BUS_OK;
        }
    }
    return BUS_ERR_NO_FREE_PORT;
}

// Ends the handle: no more calls with it; the variable this open set goes.
void Release() {
    if (Bus.SetComNo != 0)
        UnsetVariable(ComVariable(Bus.SetComNo));
    Bus.SetComNo = 0;
    std::lock_guard<std::mutex> lock(Bus.Guard);
    delete Bus.Handle;
    Bus.Handle = nullptr;
}

// Closes a link still open when its thread ends: the library's own guard for
// the thread is destroyed after this one, which is created later.
struct ThreadEndClose {
    ~ThreadEndClose() {
        bool mine = false;
        {
            std::lock_guard<std::mutex> lock(Bus.Guard);
            mine = Bus.Handle != nullptr && Bus.Owner == std::this_thread::get_id();
        }
        if (mine && !Bus.Waiting) {
            LOGPrint(1, "Bus: WARNING - Thread Ended With the Bus Open, Closing.");
            I2CClose();
            Release();
        }
    }
};

I2CLinkParams LinkParams(uint32_t comNo, const BusOptions &o) {
    I2CLinkParams p;
    std::memset(&p, 0, sizeof p);
    p.ComPortNo = static_cast<uint8_t>(comNo);
    p.CallBack = Notified;
    p.LogFilePath = Bus.LogPath.c_str();
    p.LogLevel = static_cast<uint8_t>(std::min<uint32_t>(o.LogLevel, 255));
    p.LogRewindLines = LOG_REWIND_LINES;
    p.HostSlaveAddr = static_cast<uint8_t>(o.OwnAddress);
    p.BusTimeOut = o.BusTimeoutMs;
    p.MasterBitRate = static_cast<uint8_t>(std::min<uint32_t>(o.BitRate, 255));
    p.MasterRxBufSize = BUS_BUFFER_SIZE;
    p.MasterTxBufSize = BUS_BUFFER_SIZE;
    p.SlaveRxGCEnable = o.GeneralCall != 0 ? 1 : 0;
    p.SlaveRxBufSize = BUS_BUFFER_SIZE;
    p.SlaveTxBufSize = BUS_BUFFER_SIZE;
    return p;
}

// What the library does not check of the options. An own address above 0xFF
// would reach it cut to 8 bits, so it is refused as the library refuses a bad one.
uint32_t CheckOptions(const BusOptions &o) {
    if (o.ReceiveMode > I2C_RX_WIRE || o.BusTimeoutMs > MAX_BUS_TIMEOUT_MS)
        return BUS_ERR_OPTION;
    if (o.OwnAddress > 0xFF)
        return I2C_ERR_SLAVE_ADDR;
    return BUS_OK;
}

// Takes the one handle for the calling thread, or says why not.
uint32_t Reserve() {
    std::lock_guard<std::mutex> lock(Bus.Guard);
    if (Bus.Handle != nullptr)
        return I2C_ERR_ALREADY_OPEN;
    Bus.Handle = new BusHandle{++Bus.Generation};
    Bus.Owner = std::this_thread::get_id();
    return BUS_OK;
}

uint32_t OpenLink(uint32_t comNo, const BusOptions &o, BusHandle **handle) {
    Bus.Outstanding = BusOp::None;
    Bus.Outcome = 0;
    Bus.SlaveEvents.clear();
    Bus.Firmware = 0;
    Bus.LogPath = o.LogFilePath != nullptr ? o.LogFilePath : "";
    I2CLinkParams p = LinkParams(comNo, o);
    const uint64_t deadline = BusDeadline(o.OpenTimeoutMs, BUS_OPEN_MS);
    // Refused as I2COpen would be, while the library's own link is open.
    if (uint32_t refused = I2CSetReceiveMode(o.ReceiveMode); refused != 0)
        return refused;
    Bus.Waiting = true;
    uint32_t rc = BusRun([&p] { return I2COpen(nullptr, 0, &p); }, BusOp::Open, deadline);
    Bus.Waiting = false;
    if (rc == BUS_ERR_TIMEOUT) {
        LOGPrint(1, "Bus: FAILURE - No Answer to the Open Within the Timeout, Stopping It.");
        I2CClose();
        Bus.Outstanding = BusOp::None;
    }
    if (rc != BUS_OK)
        return rc;
    I2CLinkParams st;
    I2CGetStatus(&st);
    Bus.Firmware = st.FirmwareVersion;
    thread_local ThreadEndClose closer;
    static_cast<void>(closer);
    LOGPrint(1, "Bus: Bus %u Open on COM%u, Firmware %u.%02u.", Bus.Handle->Generation, comNo, Bus.Firmware / 100,
             Bus.Firmware % 100);
    *handle = Bus.Handle;
    return BUS_OK;
}

uint32_t OpenCommon(uint32_t comNo, const BusOptions *options, BusHandle **handle, uint32_t setComNo,
                    const std::string &device) {
    BusOptions o;
    BusOptionsInit(&o);
    if (options != nullptr)
        o = *options;
    uint32_t rc = CheckOptions(o);
    if (rc == BUS_OK && (comNo < 1 || comNo > MAX_COM_PORT))
        rc = I2C_ERR_PORT;
    if (rc == BUS_OK)
        rc = Reserve();
    if (rc != BUS_OK)
        return rc;
    if (setComNo != 0) {
        SetVariable(ComVariable(setComNo), device);
        Bus.SetComNo = setComNo;
    }
    rc = OpenLink(comNo, o, handle);
    if (rc != BUS_OK)
        Release();
    return rc;
}

}  // namespace

// ---------------------------------------------------------------- shared with the other units

BusState &BusStateRef() { return Bus; }

BusCall::BusCall(BusHandle *handle) {
    {
        std::lock_guard<std::mutex> lock(Bus.Guard);
        if (handle == nullptr || handle != Bus.Handle)
            refusal = BUS_ERR_HANDLE;
        else if (Bus.Owner != std::this_thread::get_id())
            refusal = BUS_ERR_WRONG_THREAD;
        else
            refusal = Bus.Waiting ? BUS_ERR_NESTED : BUS_OK;
    }
    if (refusal == BUS_OK)
        Bus.Waiting = true;
}

BusCall::~BusCall() {
    if (refusal == BUS_OK)
        Bus.Waiting = false;
}

uint64_t BusNow() { return CLKNowMs(); }

uint64_t BusDeadline(int32_t timeoutMs, uint64_t defaultMs) {
    return BusNow() + (timeoutMs < 0 ? defaultMs : static_cast<uint64_t>(timeoutMs));
}

uint64_t BusStepMs(uint32_t txLength, uint32_t rxLength) {
    return BUS_SEND_MS + (txLength / TX_CHUNK + 1) * MS_PER_TX_CHUNK + (rxLength / RX_CHUNK + 1) * MS_PER_RX_CHUNK;
}

bool BusWaitUntil(const std::function<bool()> &done, uint64_t deadline) {
    for (;;) {
        DispatchDue();
        if (done())
            return true;
        if (BusNow() >= deadline)
            return false;
        Idle(deadline);
    }
}

uint32_t BusSubmit(const std::function<uint32_t()> &call, uint64_t deadline) {
    for (;;) {
        const uint32_t rc = call();
        if (rc != I2C_ERR_NOT_ACCEPTED || BusNow() >= deadline)
            return rc;
        // The data link still waits for the acknowledgement of the frame
        // before: give it a tick or two, then ask again.
        const uint64_t until = std::min(deadline, BusNow() + RETRY_PAUSE_MS);
        while (BusNow() < until) {
            Idle(until);
            DispatchDue();
        }
    }
}

uint32_t BusStart(const std::function<uint32_t()> &call, BusOp op, uint64_t deadline) {
    // A late outcome of an operation that timed out comes first, and goes.
    if (Bus.Outstanding != BusOp::None && !BusWaitUntil([] { return Bus.Outstanding == BusOp::None; }, deadline)) {
        LOGPrint(1, "Bus: FAILURE - Earlier Operation Still Unanswered.");
        return BUS_ERR_TIMEOUT;
    }
    Bus.Outcome = 0;
    const uint32_t rc = BusSubmit(call, deadline);
    if (rc == BUS_OK)
        Bus.Outstanding = op;
    return rc;
}

uint32_t BusRun(const std::function<uint32_t()> &call, BusOp op, uint64_t deadline) {
    const uint32_t rc = BusStart(call, op, deadline);
    if (rc != BUS_OK)
        return rc;
    if (!BusWaitUntil([] { return Bus.Outstanding == BusOp::None; }, deadline)) {
        LOGPrint(1, "Bus: FAILURE - No Outcome Within the Timeout.");
        return BUS_ERR_TIMEOUT;
    }
    return Bus.Outcome == OutcomesOf(op)->success ? BUS_OK : Bus.Outcome;
}

void BusSetIdleHookForTest(std::function<void()> hook) { Bus.IdleHook = std::move(hook); }

// ---------------------------------------------------------------- exported functions

extern "C" BUSLINK_API void BusOptionsInit(BusOptions *options) {
    if (options == nullptr)
        return;
    std::memset(options, 0, sizeof *options);
    options->BitRate = 2;
    options->BusTimeoutMs = 1000;
    options->OwnAddress = 0xFE;
    options->OpenTimeoutMs = BUS_TIMEOUT_DEFAULT;
}

extern "C" BUSLINK_API uint32_t BusOpen(uint32_t comNo, const BusOptions *options, BusHandle **handle) {
    if (handle == nullptr)
        return I2C_ERR_NULL_POINTER;
    *handle = nullptr;
    return OpenCommon(comNo, options, handle, 0, "");
}

extern "C" BUSLINK_API uint32_t BusPortNumber(const char *device, uint32_t *comNo) {
    if (device == nullptr || comNo == nullptr)
        return I2C_ERR_NULL_POINTER;
    if (device[0] == '\0')
        return I2C_ERR_PORT;
    bool mustSet = false;
    return FindPort(DevicePath(device), *comNo, mustSet);
}

extern "C" BUSLINK_API uint32_t BusOpenDevice(const char *device, const BusOptions *options, BusHandle **handle) {
    if (handle == nullptr || device == nullptr)
        return I2C_ERR_NULL_POINTER;
    *handle = nullptr;
    if (device[0] == '\0')
        return I2C_ERR_PORT;
    const std::string path = DevicePath(device);
    uint32_t comNo = 0;
    bool mustSet = false;
    if (const uint32_t rc = FindPort(path, comNo, mustSet))
        return rc;
    return OpenCommon(comNo, options, handle, mustSet ? comNo : 0, path);
}

extern "C" BUSLINK_API uint32_t BusClose(BusHandle *handle) {
    {
        const BusCall call(handle);
        if (call.Refusal() != BUS_OK)
            return call.Refusal();
        I2CClose();
        Bus.Outstanding = BusOp::None;
    }
    Release();
    return BUS_OK;
}

extern "C" BUSLINK_API uint32_t BusFirmwareVersion(BusHandle *handle, uint32_t *version) {
    const BusCall call(handle);
    if (call.Refusal() != BUS_OK)
        return call.Refusal();
    if (version == nullptr)
        return I2C_ERR_NULL_POINTER;
    *version = Bus.Firmware;
    return BUS_OK;
}

extern "C" BUSLINK_API uint32_t BusGetStatus(BusHandle *handle, I2CLinkParams *status) {
    const BusCall call(handle);
    if (call.Refusal() != BUS_OK)
        return call.Refusal();
    if (status == nullptr)
        return I2C_ERR_NULL_POINTER;
    return I2CGetStatus(status);
}
