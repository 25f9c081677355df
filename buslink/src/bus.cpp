// The blocking layer: the handles on the one link, the outcome matching of
// the library's notifications, the waits, open and close. Every function
// here but the exported ones runs on the service thread (bus_service.h).
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "bus_internal.h"
#include "bus_remote.h"
#include "bus_service.h"
#include "clock.h"
#include "i2clink.h"
#include "log.h"
#include <buslink/msgqueue.h>

namespace {

BusState Bus;

// Slave-side codes kept for BusSlaveWait; the oldest go first.
constexpr size_t MAX_SLAVE_EVENTS = 64;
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
        Bus.LinkUp = false;  // the library has closed the link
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

// The options that make the link what it is: a second handle must want the
// same. The log and the open's own timeout are the first handle's.
bool SameLink(const BusOptions &a, const BusOptions &b) {
    return a.BitRate == b.BitRate && a.BusTimeoutMs == b.BusTimeoutMs && a.OwnAddress == b.OwnAddress &&
           (a.GeneralCall != 0) == (b.GeneralCall != 0) && a.ReceiveMode == b.ReceiveMode;
}

// The link's handshake, on a link that is not up: BUS_OK once open.
uint32_t Handshake(const BusPortTarget &port, const BusOptions &o) {
    Bus.Outstanding = BusOp::None;
    Bus.Outcome = 0;
    Bus.SlaveEvents.clear();
    Bus.Firmware = 0;
    Bus.LogPath = o.LogFilePath != nullptr ? o.LogFilePath : "";
    // A device path goes to the port in place of COM1's device: the library
    // takes a port number in any case.
    I2CLinkParams p = LinkParams(port.ComNo != 0 ? port.ComNo : 1, o);
    const uint64_t deadline = BusDeadline(o.OpenTimeoutMs, BUS_OPEN_MS);
    // Refused as I2COpen would be, while the library's own link is open.
    if (uint32_t refused = I2CSetReceiveMode(o.ReceiveMode); refused != 0)
        return refused;
    const char *device = port.Device.empty() ? nullptr : port.Device.c_str();
    uint32_t rc = BusRun([&p, device] { return I2COpenDevice(nullptr, 0, &p, device); }, BusOp::Open, deadline);
    if (rc == BUS_ERR_TIMEOUT || rc == BUS_ERR_CANCELLED) {
        LOGPrint(1, rc == BUS_ERR_TIMEOUT ? "Bus: FAILURE - No Answer to the Open Within the Timeout, Stopping It."
                                          : "Bus: Open Cancelled, Stopping It.");
        I2CClose();
        Bus.Outstanding = BusOp::None;
    }
    if (rc == I2C_ERR_OPEN_PARAM)
        rc = BusPortFailure(port);
    if (rc != BUS_OK)
        return rc;
    I2CLinkParams st;
    I2CGetStatus(&st);
    Bus.Firmware = st.FirmwareVersion;
    Bus.LinkUp = true;
    return BUS_OK;
}

std::string PortText(const BusPortTarget &port) {
    return port.Device.empty() ? "COM" + std::to_string(port.ComNo) : port.Device;
}

// Where the link is, or about to be: a handle for the port given, or why not.
uint32_t CheckSamePort(const BusPortTarget &port, const BusOptions &o) {
    if (Bus.Handles.empty())
        return BUS_OK;
    if (port.ComNo != Bus.Port.ComNo || port.Device != Bus.Port.Device) {
        LOGPrint(1, "Bus: FAILURE - %s Refused: the Bus Is Open on %s.", PortText(port).c_str(),
                 PortText(Bus.Port).c_str());
        return BUS_ERR_OTHER_PORT;
    }
    if (!SameLink(o, Bus.Options)) {
        LOGPrint(1, "Bus: FAILURE - Second Handle Refused: Other Link Options.");
        return BUS_ERR_OPTIONS_DIFFER;
    }
    return BUS_OK;
}

uint32_t OpenJob(const BusPortTarget &port, const BusOptions &o, BusHandle **handle) {
    if (const uint32_t rc = CheckSamePort(port, o))
        return rc;
    if (Bus.Handles.empty()) {
        Bus.Port = port;
        Bus.Options = o;
    }
    if (!Bus.LinkUp) {
        if (const uint32_t rc = Handshake(port, o)) {
            if (Bus.Handles.empty())
                BusServiceStopWhenIdle();
            return rc;
        }
    }
    auto *h = new BusHandle{++Bus.Generation};
    Bus.Handles.push_back(h);
    BusServiceStopWhenIdle(false);  // a close just before may have asked for the end
    LOGPrint(1, "Bus: Handle %u Open on %s, Firmware %u.%02u (%u Open).", h->Generation, PortText(port).c_str(),
             Bus.Firmware / 100, Bus.Firmware % 100, static_cast<unsigned>(Bus.Handles.size()));
    *handle = h;
    return BUS_OK;
}

uint32_t OpenCommon(const BusPortTarget &port, const BusOptions *options, BusHandle **handle) {
    if (handle == nullptr)
        return I2C_ERR_NULL_POINTER;
    *handle = nullptr;
    BusOptions o;
    BusOptionsInit(&o);
    if (options != nullptr)
        o = *options;
    if (const uint32_t rc = CheckOptions(o))
        return rc;
    std::string detail;
    const uint32_t rc = BusServe([&] {
        Bus.OpenDetail.clear();
        const uint32_t r = OpenJob(port, o, handle);
        detail = std::move(Bus.OpenDetail);
        return r;
    });
    BusKeepOpenDetail(rc, detail);
    return rc;
}

uint32_t CloseJob(BusHandle *handle) {
    const auto at = std::ranges::find(Bus.Handles, handle);
    if (handle == nullptr || at == Bus.Handles.end())
        return BUS_ERR_HANDLE;
    Bus.Handles.erase(at);
    LOGPrint(1, "Bus: Handle %u Closed (%u Open).", handle->Generation, static_cast<unsigned>(Bus.Handles.size()));
    delete handle;
    if (!Bus.Handles.empty())
        return BUS_OK;
    I2CClose();
    Bus.LinkUp = false;
    Bus.Outstanding = BusOp::None;
    BusServiceStopWhenIdle();
    return BUS_OK;
}

}  // namespace

// ---------------------------------------------------------------- shared with the other units

BusState &BusStateRef() { return Bus; }

bool BusValidHandle(const BusHandle *handle) {
    return handle != nullptr && std::ranges::find(Bus.Handles, handle) != Bus.Handles.end();
}

uint32_t BusWithHandle(BusHandle *handle, const std::function<uint32_t()> &call) {
    if (handle == nullptr)
        return BUS_ERR_HANDLE;
    return BusServe([&] { return BusValidHandle(handle) ? call() : BUS_ERR_HANDLE; });
}

void BusCloseAtUnload() {
    if (Bus.Handles.empty())
        return;
    LOGPrint(1, "Bus: WARNING - Library Unloaded With the Bus Open, Closing.");
    for (BusHandle *h : Bus.Handles)
        delete h;
    Bus.Handles.clear();
    I2CClose();
    Bus.LinkUp = false;
}

uint64_t BusNow() { return CLKNowMs(); }

uint64_t BusDeadline(int32_t timeoutMs, uint64_t defaultMs) {
    return BusNow() + (timeoutMs < 0 ? defaultMs : static_cast<uint64_t>(timeoutMs));
}

uint64_t BusStepMs(uint32_t txLength, uint32_t rxLength) {
    return BUS_SEND_MS + (txLength / TX_CHUNK + 1) * MS_PER_TX_CHUNK + (rxLength / RX_CHUNK + 1) * MS_PER_RX_CHUNK;
}

uint32_t BusWaitUntil(const std::function<bool()> &done, uint64_t deadline) {
    for (;;) {
        BusDispatchDue();
        if (done())
            return BUS_OK;
        if (BusJobCancelled())
            return BUS_ERR_CANCELLED;
        if (BusNow() >= deadline)
            return BUS_ERR_TIMEOUT;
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
            if (BusJobCancelled())
                return BUS_ERR_CANCELLED;
            Idle(until);
            BusDispatchDue();
        }
    }
}

uint32_t BusStart(const std::function<uint32_t()> &call, BusOp op, uint64_t deadline) {
    // A late outcome of an operation that timed out comes first, and goes.
    if (Bus.Outstanding != BusOp::None) {
        if (const uint32_t rc = BusWaitUntil([] { return Bus.Outstanding == BusOp::None; }, deadline)) {
            LOGPrint(1, "Bus: FAILURE - Earlier Operation Still Unanswered.");
            return rc;
        }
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
    if (const uint32_t waited = BusWaitUntil([] { return Bus.Outstanding == BusOp::None; }, deadline)) {
        LOGPrint(1, waited == BUS_ERR_TIMEOUT ? "Bus: FAILURE - No Outcome Within the Timeout."
                                              : "Bus: Wait Cancelled, a Late Outcome Will Be Dropped.");
        return waited;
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
    options->ReceiveMode = I2C_RX_WIRE;
    options->OpenTimeoutMs = BUS_TIMEOUT_DEFAULT;
}

extern "C" BUSLINK_API uint32_t BusOpen(uint32_t comNo, const BusOptions *options, BusHandle **handle) {
    if (handle != nullptr && (comNo < 1 || comNo > MAX_COM_PORT)) {
        *handle = nullptr;
        return I2C_ERR_PORT;
    }
    return BusOpenVia(("COM" + std::to_string(comNo)).c_str(), options, BUS_ACCESS_AUTO, handle);
}

extern "C" BUSLINK_API uint32_t BusOpenDevice(const char *device, const BusOptions *options, BusHandle **handle) {
    return BusOpenVia(device, options, BUS_ACCESS_AUTO, handle);
}

extern "C" BUSLINK_API uint32_t BusOpenVia(const char *device, const BusOptions *options, uint32_t access,
                                           BusHandle **handle) {
    if (handle == nullptr || device == nullptr)
        return I2C_ERR_NULL_POINTER;
    *handle = nullptr;
    if (access > BUS_ACCESS_DAEMON)
        return BUS_ERR_OPTION;
    BusPort port;
    if (const uint32_t rc = BusResolvePort(device, &port))
        return rc;
    const bool named = std::string_view(port.Device).starts_with("unix:");
    if (named && access == BUS_ACCESS_DIRECT)
        return BUS_ERR_OPTION;
    if (access != BUS_ACCESS_DIRECT) {
        BusOptions o;
        BusOptionsInit(&o);
        if (options != nullptr)
            o = *options;
        std::string detail;
        const uint32_t rc = BusRemoteOpen(port, o, handle, &detail);
        if (rc != BUS_ERR_NO_DAEMON || named || access == BUS_ACCESS_DAEMON) {
            BusKeepOpenDetail(rc, detail);
            return rc;
        }
    }
    return OpenCommon(BusTargetOf(port), options, handle);
}

extern "C" BUSLINK_API uint32_t BusClose(BusHandle *handle) {
    if (handle == nullptr)
        return BUS_ERR_HANDLE;
    if (BusRemoteOf(handle))
        return BusRemoteClose(handle);
    return BusServe([handle] { return CloseJob(handle); }, false);
}

extern "C" BUSLINK_API uint32_t BusLinkAccess(BusHandle *handle, uint32_t *access) {
    const bool remote = BusRemoteOf(handle) != nullptr;
    if (!remote && handle == nullptr)
        return BUS_ERR_HANDLE;
    if (remote) {
        if (access == nullptr)
            return I2C_ERR_NULL_POINTER;
        *access = BUS_ACCESS_DAEMON;
        return BUS_OK;
    }
    return BusWithHandle(handle, [access] {
        if (access == nullptr)
            return I2C_ERR_NULL_POINTER;
        *access = BUS_ACCESS_DIRECT;
        return BUS_OK;
    });
}

extern "C" BUSLINK_API uint32_t BusDaemonSocket(const char *device, char *path, uint32_t room) {
    if (device == nullptr || path == nullptr)
        return I2C_ERR_NULL_POINTER;
    BusPort port;
    if (const uint32_t rc = BusResolvePort(device, &port))
        return rc;
    if (room < BUS_PORT_PATH_MAX)
        return I2C_ERR_LENGTH;
    const std::string p = BusDaemonDefault(BusDevicePath(port));
    if (p.empty())
        return BUS_ERR_NO_DAEMON;
    if (p.size() >= room)
        return I2C_ERR_LENGTH;
    std::memcpy(path, p.c_str(), p.size() + 1);
    return BUS_OK;
}

extern "C" BUSLINK_API uint32_t BusFirmwareVersion(BusHandle *handle, uint32_t *version) {
    if (auto r = BusRemoteOf(handle))
        return BusRemoteFirmware(*r, version);
    return BusWithHandle(handle, [version] {
        if (version == nullptr)
            return I2C_ERR_NULL_POINTER;
        *version = Bus.Firmware;
        return BUS_OK;
    });
}

extern "C" BUSLINK_API uint32_t BusGetLineStats(BusHandle *handle, BusLineStats *stats) {
    if (auto r = BusRemoteOf(handle))
        return stats == nullptr ? I2C_ERR_NULL_POINTER : BusRemoteStatus(*r, nullptr, stats);
    return BusWithHandle(handle, [stats] {
        if (stats == nullptr)
            return I2C_ERR_NULL_POINTER;
        DLLineStats s;
        I2CGetLineStats(&s);
        *stats = BusLineStats{s.FramesSent,     s.FramesResent, s.NacksSent,     s.NacksReceived,
                              s.ChecksumErrors, s.RacksSent,    s.RacksAnswered, s.RepeatsDropped,
                              s.SendsRefused,   s.BytesSent,    s.BytesReceived};
        return BUS_OK;
    });
}

extern "C" BUSLINK_API uint32_t BusGetStatus(BusHandle *handle, I2CLinkParams *status) {
    if (auto r = BusRemoteOf(handle))
        return status == nullptr ? I2C_ERR_NULL_POINTER : BusRemoteStatus(*r, status, nullptr);
    return BusWithHandle(handle, [status] { return status == nullptr ? I2C_ERR_NULL_POINTER : I2CGetStatus(status); });
}
