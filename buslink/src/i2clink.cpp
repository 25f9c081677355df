// I2C link: the twelve exported functions on top of the data link, the
// dispatch of the adapter's messages and the notification of the application.
// All of it runs on the application's thread; the data link's tick calls
// I2CDataLinkEvent from inside the application's message dispatch.
#include "i2clink.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "log.h"
#include "msgqueue_internal.h"

// The record crosses the library boundary: pin its packed layout, the
// interface's own with 4-byte pointers (99 bytes, 32-bit Windows) and the one
// with 8-byte pointers, where every field behind a pointer moves by 4.
static_assert(sizeof(void *) == 4 || sizeof(void *) == 8);
namespace {
constexpr size_t At(size_t narrow, size_t wide) { return sizeof(void *) == 4 ? narrow : wide; }
}  // namespace
static_assert(sizeof(I2CLinkParams) == At(99, 107));
static_assert(offsetof(I2CLinkParams, ComPortNo) == 0);
static_assert(offsetof(I2CLinkParams, Reserved) == 1);
static_assert(offsetof(I2CLinkParams, WmMsgNo) == At(9, 9));
static_assert(offsetof(I2CLinkParams, CallBack) == At(13, 13));
static_assert(offsetof(I2CLinkParams, LogFilePath) == At(17, 21));
static_assert(offsetof(I2CLinkParams, LogLevel) == At(21, 29));
static_assert(offsetof(I2CLinkParams, LogRewindLines) == At(22, 30));
static_assert(offsetof(I2CLinkParams, HostSlaveAddr) == At(26, 34));
static_assert(offsetof(I2CLinkParams, BusTimeOut) == At(27, 35));
static_assert(offsetof(I2CLinkParams, MasterBitRate) == At(31, 39));
static_assert(offsetof(I2CLinkParams, MasterRxBufSize) == At(32, 40));
static_assert(offsetof(I2CLinkParams, MasterTxBufSize) == At(36, 44));
static_assert(offsetof(I2CLinkParams, MasterArbRetry) == At(40, 48));
static_assert(offsetof(I2CLinkParams, SlaveRxGCEnable) == At(41, 49));
static_assert(offsetof(I2CLinkParams, SlaveRxBufSize) == At(42, 50));
static_assert(offsetof(I2CLinkParams, SlaveTxBufSize) == At(46, 54));
static_assert(offsetof(I2CLinkParams, MasterStatus) == At(50, 58));
static_assert(offsetof(I2CLinkParams, SlaveStatus) == At(54, 62));
static_assert(offsetof(I2CLinkParams, LinkOpen) == At(58, 66));
static_assert(offsetof(I2CLinkParams, MasterTxCount) == At(62, 70));
static_assert(offsetof(I2CLinkParams, MasterRxMsgPresent) == At(66, 74));
static_assert(offsetof(I2CLinkParams, MasterRxCount) == At(70, 78));
static_assert(offsetof(I2CLinkParams, SlaveTxRequest) == At(74, 82));
static_assert(offsetof(I2CLinkParams, SlaveRxMsgPresent) == At(75, 83));
static_assert(offsetof(I2CLinkParams, SlaveRxCount) == At(79, 87));
static_assert(offsetof(I2CLinkParams, SlaveRxInfo) == At(83, 91));
static_assert(offsetof(I2CLinkParams, DllVersion) == At(87, 95));
static_assert(offsetof(I2CLinkParams, ApiVersion) == At(91, 99));
static_assert(offsetof(I2CLinkParams, FirmwareVersion) == At(95, 103));

// The data link takes the receive mode as the application gives it.
static_assert(I2C_RX_TICK == DL_RX_TICK && I2C_RX_WIRE == DL_RX_WIRE);

namespace {

// Texts shared by several operations.
constexpr const char *NOT_OPEN_W = "I2C Link: WARNING - Link NOT Open.";
constexpr const char *NOT_OPEN_F = "I2C Link: FAILURE - I2C Link NOT Open.";
constexpr const char *LINK_BUSY = "I2C Link: WARNING - Link Operation in Progress.";
constexpr const char *SLAVE_BUSY = "Data Link: WARNING - Slave Operation in Progress.";
constexpr const char *GENERAL_CALL = "I2C Link: FAILURE - Master Read to General Call I2C Slave Address NOT Allowed.";
constexpr const char *ODD = "I2C Link: FAILURE - Destination I2C Slave Address NOT Even (%d).";
constexpr const char *NO_PREVIOUS = "I2C Link: FAILURE - No Previous I2C Message to Continue.";
constexpr const char *ZERO_LENGTH = "I2C Link: WARNING - Zero Length Argument Detected.";
constexpr const char *NO_RX_BUF = "I2C Link: SYSTEM FAILURE - Null lpvMasterRxBuf Pointer Detected.";
constexpr const char *NO_TX_BUF = "I2C Link: SYSTEM FAILURE - Null lpvMasterTxBuf Pointer Detected.";
constexpr const char *NO_SLAVE_TX_BUF = "I2C Link: SYSTEM FAILURE - Null lpvSlaveTxBuf Pointer Detected.";
constexpr const char *NOT_ACCEPTED = "I2C Link: FAILURE - Command Frame Tx Not Accepted.";
constexpr const char *NEEDS_V2 = "I2C Link: WARNING - Requires Vantik Firmware V2.00+.";
constexpr const char *NULL_ARG = "I2C Link: WARNING - Null Pointer Argument Detected.";
constexpr const char *NULL_DATA = "I2C Link: FAILURE - Null Data Buffer Pointer Argument Detected.";
constexpr const char *RX_OVER_BUFFER = "I2C Link: FAILURE - Msg Length Argument (%d) > MasterRxBufSize (%d).";
constexpr const char *RX_OVER_FIELD = "I2C Link: FAILURE - Rx Msg Length Argument (%d) > Maximum (65535).";
constexpr const char *INVALID_HOST_ADDR = "I2C Link: FAILURE - Invalid Host Adapter I2C Slave Address (%d).";
constexpr const char *NO_CALLBACK = "I2C Link: NOTICE - No App Msg or CallBack Specified.";
// A message shorter than the bytes its handler reads.
constexpr const char *SHORT_MESSAGE = "I2C Link: WARNING - Short Frame Received (%#X, %u Bytes), Not Acked.";
constexpr const char *FOREIGN_THREAD = "I2C Link: FAILURE - Call Not on the Thread That Opened the Link.";

constexpr uint8_t CONTINUE_ADDR = 0xFF;
constexpr uint32_t CHUNK_MAX = 16;          // data bytes of one transmit chunk
constexpr uint32_t TXRX_TX_MAX = 12;        // transmit part of a combined command
constexpr uint32_t RX_LENGTH_MAX = 0xFFFF;  // the 16-bit length field of the receive commands
constexpr uint32_t FIRMWARE_V2 = 200;
constexpr uint32_t BUF_SIZE_MIN = 512;
// How long the data link waits for an unanswered frame before it reports the
// adapter not responding (5 s, then two RACKs 2 s apart); added to the bus
// timeout, it bounds the adapter's answer to an acknowledged command.
constexpr uint32_t NOT_RESPONDING_MS = 9000;
constexpr uint32_t BUS_TIMEOUT_FIELD = 0xFFFF;  // what reaches the adapter of BusTimeOut
constexpr const char *DLL_LOG_TITLE = "NVX Vantik Win32 DLL Log File";

// Adapter answers that only log, acknowledge, set the status words and notify.
struct Completion {
    uint8_t type;
    const char *text;
    uint32_t level;
    uint32_t masterStatus;
    uint32_t slaveStatus;  // 0: unchanged
    uint32_t code;
};
constexpr Completion COMPLETIONS[] = {
    {HA_SLAVE_ADDR_DONE, "I2C Link: Slave Change Address Complete.", 1, I2C_MASTER_IDLE, I2C_SLAVE_ADDR_CHANGED,
     I2C_SLAVE_ADDR_CHANGED},
    {HA_GC_ENABLE_DONE, "I2C Link: Change Slave Gen. Call Enable Complete.", 1, I2C_MASTER_IDLE, I2C_SLAVE_GC_CHANGED,
     I2C_SLAVE_GC_CHANGED},
    {HA_BUSY, "I2C Link: Host Adapter Busy, Master Tx/Rx Msg Not Accepted.", 1, I2C_ADAPTER_BUSY, 0, I2C_ADAPTER_BUSY},
    {HA_SLAVE_NACK, "I2C Link: Addressed Slave Not Aknowledging.", 2, I2C_SLAVE_NACK, 0, I2C_SLAVE_NACK},
    {HA_ARB_LOSS, "I2C Link: Bus Abritration Loss Detected.", 2, I2C_ARB_LOSS, 0, I2C_ARB_LOSS},
    {HA_BUS_ERROR, "I2C Link: Bus Error Detected.", 1, I2C_BUS_ERROR, 0, I2C_BUS_ERROR},
    {HA_BUS_TIMEOUT, "I2C Link: Bus Aquisition/Byte Transfer Timeout Detected.", 2, I2C_BUS_TIMEOUT, 0,
     I2C_BUS_TIMEOUT},
};

// The open's buffer steps: size default, its lines, and the allocation failure.
struct BufferStep {
    uint32_t minSize;
    const char *defaultNotice;
    const char *usingText;
    const char *failText;
};
constexpr BufferStep MASTER_RX_BUFFER = {BUF_SIZE_MIN, "I2C Link: NOTICE - Using Default MasterRxBufSize.",
                                         "I2C Link: Using MasterRxBufSize = (%d).",
                                         "I2C Link: FAILURE - Unable to allocate Master Rx Buffer."};
constexpr BufferStep MASTER_TX_BUFFER = {BUF_SIZE_MIN, "I2C Link: NOTICE - Using Default MasterTxBufSize.",
                                         "I2C Link: Using MasterTxBufSize = (%d).",
                                         "I2C Link: FAILURE - Unable to allocate Master Tx Buffer."};
constexpr BufferStep SLAVE_RX_BUFFER = {1, "I2C Link: NOTICE - Using Default SlaveRxBufSize.",
                                        "I2C Link: Using SlaveRxBufSize = (%d).",
                                        "I2C Link: FAILURE - Unable to allocate Slave Rx Buffer."};
constexpr BufferStep SLAVE_TX_BUFFER = {BUF_SIZE_MIN, "I2C Link: NOTICE - Using Default SlaveTxBufSize.",
                                        "I2C Link: Using SlaveTxBufSize = (%d).",
                                        "I2C Link: FAILURE - Unable to allocate Slave Tx Buffer."};

// Names of the receive modes for the log, by mode.
constexpr const char *RX_MODE_NAMES[] = {"Tick Paced", "Wire Speed"};

// The two message collectors differ only in their texts and their fields.
struct RxMsgTexts {
    const char *entry;
    const char *none;
    const char *complete;
};
constexpr RxMsgTexts MASTER_RX_MSG = {"I2C Link: I2CGetMasterRxMsg(%u, %p).",
                                      "I2C Link: WARNING - No Master Rx Message Present.",
                                      "I2C Link: I2CGetMasterRxMsg() Complete."};
constexpr RxMsgTexts SLAVE_RX_MSG = {"I2C Link: I2CGetSlaveRxMsg(%u, %p).",
                                     "I2C Link: WARNING - No Slave Rx Message Present.",
                                     "I2C Link: I2CGetSlaveRxMsg() Complete."};

constinit I2CLinkState I2C{};

// A call from a thread other than the one that opened the link: the link's
// timer, queue and state belong to that thread, and a close from here could
// not stop its timer (the next open would run two). Logged when refused.
bool FromForeignThread() {
    if (!I2C.Owned.load(std::memory_order_acquire) ||
        pthread_equal(I2C.Owner.load(std::memory_order_relaxed), pthread_self()))
        return false;
    LOGPrint(1, "%s", FOREIGN_THREAD);
    return true;
}

// Logs a refusal's line and returns its code; args fill the line's placeholders.
template <typename... Args>
uint32_t Reject(uint32_t level, const char *text, uint32_t code, Args... args) {
    if constexpr (sizeof...(Args) == 0)
        LOGPrint(level, "%s", text);
    else
        LOGPrint(level, text, args...);
    return code;
}

bool MasterBusy() { return I2C.Record.MasterStatus == I2C_MASTER_BUSY; }

void PutBe16(uint8_t *p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

// The command buffer that the data link does not hold: commands are built here.
uint8_t *NextFrame() { return I2C.CmdFrame[I2C.CmdHeld ^ 1]; }

// Hands the command built in NextFrame() to the data link; the buffers swap
// roles only when it is accepted, so a refusal leaves a pending frame intact.
uint32_t SendCommand(uint32_t length) {
    uint32_t rc = DLTxData(length, NextFrame());
    if (rc == 0)
        I2C.CmdHeld ^= 1;
    return rc;
}

void Release(uint8_t *&buf) {
    std::free(buf);
    buf = nullptr;
}

// Positions into the buffers go with them, so nothing can point into freed memory.
void ReleaseBuffers() {
    Release(I2C.lpvMasterTxBuf);
    Release(I2C.lpvMasterRxBuf);
    Release(I2C.lpvSlaveTxBuf);
    Release(I2C.lpvSlaveRxBuf);
    I2C.lpMasterTxNext = nullptr;
    I2C.lpMasterRxNext = nullptr;
    I2C.lpSlaveTxNext = nullptr;
    I2C.lpSlaveRxNext = nullptr;
}

// ---------------------------------------------------------------- the answer bound

void TearDown(const char *failure);
uint32_t CloseLink();

void StopAnswerBound() {
    if (I2C.AnswerTimerId != 0)
        MSGKillTimer(I2C.AnswerTimerId);
    I2C.AnswerTimerId = 0;
}

// An adapter that acknowledged a command and then fell silent: the data link
// sees nothing wrong, since nothing of its own is outstanding.
void AnswerOverdue() {
    StopAnswerBound();
    LOGPrint(1, "I2C Link: FAILURE - No Answer from Host Adapter in Time.");
    TearDown("I2C Link: FAILURE - Host Adapter Not Responding.");
}

// (Re)starts the bound: the adapter's bus timeout plus the data link's
// not-responding time from now. A running bound is moved on, as every
// partial answer does, rather than made again.
void StartAnswerBound() {
    if (I2C.AnswerTimerId != 0 && MSGRestartTimer(I2C.AnswerTimerId))
        return;
    const uint32_t ms = (I2C.Record.BusTimeOut & BUS_TIMEOUT_FIELD) + NOT_RESPONDING_MS;
    I2C.AnswerTimerId = MSGSetTimer(ms, AnswerOverdue);
    if (I2C.AnswerTimerId == 0)
        LOGPrint(1, "I2C Link: WARNING - No Timer, Answer Not Bounded.");
}

// The commands whose answer ends an operation of the application.
constexpr uint8_t ANSWERED_COMMANDS[] = {
    CMD_MASTER_TX,        CMD_MASTER_TX_MORE,     CMD_MASTER_TX_NOSTOP,  CMD_MASTER_RX,        CMD_MASTER_RX_EXT,
    CMD_MASTER_TXRX_STOP, CMD_MASTER_TXRX_NOSTOP, CMD_CHANGE_SLAVE_ADDR, CMD_CHANGE_GC_ENABLE,
};

bool AwaitsAnswer(uint8_t type) { return std::ranges::find(ANSWERED_COMMANDS, type) != std::end(ANSWERED_COMMANDS); }

// A master command or CMD_OPEN was taken by the data link.
void AwaitAnswer() {
    I2C.AnswerAwaited = true;
    I2C.CmdUnacked = true;
}

// The adapter answered: nothing of the master side waits any more.
void AnswerIn() {
    I2C.AnswerAwaited = false;
    I2C.CmdUnacked = false;
    I2C.MasterRxActive = false;
    StopAnswerBound();
}

// The data link's acknowledgement of the frame it held.
void CommandAcknowledged() {
    if (!I2C.CmdUnacked)
        return;
    I2C.CmdUnacked = false;
    if (I2C.AnswerAwaited)
        StartAnswerBound();
}

void StopDataLink() {
    DLClose();
    I2C.DataLinkOpen = false;
    I2C.Owned.store(false, std::memory_order_release);
    AnswerIn();
}

void LogRxData(const uint8_t *bytes, uint32_t count) {
    char text[LOG_HEX_TEXT_SIZE];
    LOGHexText(bytes, count, text);
    LOGPrint(3, "I2C Link: Rx Data = \"%s\".", text);
}

// Received bytes that still fit into a buffer of size bytes holding have.
uint32_t Fitting(uint32_t have, uint32_t incoming, uint32_t size, const char *warning) {
    if (have + incoming <= size)
        return incoming;
    LOGPrint(1, "%s", warning);
    return have < size ? size - have : 0;
}

// ---------------------------------------------------------------- open and close

void ResetStatusPart() {
    I2CLinkParams &r = I2C.Record;
    r.MasterStatus = I2C_MASTER_BUSY;
    r.SlaveStatus = I2C_SLAVE_IDLE;
    r.LinkOpen = 0;
    r.MasterTxCount = 0;
    r.MasterRxMsgPresent = 0;
    r.MasterRxCount = 0;
    r.SlaveTxRequest = 0;
    r.SlaveRxMsgPresent = 0;
    r.SlaveRxCount = 0;
    r.SlaveRxInfo = 0;
    r.DllVersion = I2C_DLL_VERSION;
    r.ApiVersion = I2C_API_VERSION;
    r.FirmwareVersion = 0;
}

// A refused open after its checks began: nothing of it stays.
uint32_t OpenFailure(uint32_t code) {
    I2C.Record.MasterStatus = I2C_MASTER_IDLE;
    ReleaseBuffers();
    LOGClose();
    return code;
}

// Settles size (below the step's minimum it becomes the minimum), logs it
// and allocates the buffer; null when the allocation fails (logged).
uint8_t *SetUpBuffer(const BufferStep &step, uint32_t &size) {
    if (size < step.minSize) {
        LOGPrint(2, "%s", step.defaultNotice);
        size = step.minSize;
    }
    LOGPrint(1, step.usingText, size);
    auto *buf = static_cast<uint8_t *>(std::malloc(size));
    if (buf == nullptr)
        LOGPrint(1, "%s", step.failText);
    return buf;
}

// The checks of the configuration part, in their fixed order; 0 when all pass.
uint32_t CheckOpenParams() {
    const I2CLinkParams &r = I2C.Record;
    if (r.ComPortNo < 1 || r.ComPortNo > 9)
        return Reject(1, "I2C Link: FAILURE - Invalid Port No. = %d.", I2C_ERR_PORT, r.ComPortNo);
    LOGPrint(1, "I2C Link: Using Com Port No. (%d).", r.ComPortNo);
    uint32_t msgNo = r.WmMsgNo;
    if ((msgNo > 1 && msgNo < 1024) || msgNo > 65530)
        return Reject(1, "I2C Link: FAILURE - Invalid Windows Msg Number (%d).", I2C_ERR_MSG_NO, msgNo);
    if (msgNo != 0)
        LOGPrint(1, "I2C Link: Using WmMsgNo = (%d).", msgNo);
    else if (r.CallBack != nullptr)
        LOGPrint(1, "I2C Link: Using CallBack Function.");
    else
        LOGPrint(1, "%s", NO_CALLBACK);
    if (r.HostSlaveAddr == 0 || (r.HostSlaveAddr & 1))
        return Reject(1, INVALID_HOST_ADDR, I2C_ERR_SLAVE_ADDR, r.HostSlaveAddr);
    LOGPrint(1, "I2C Link: Using HostSlaveAddr = (%#X).", static_cast<unsigned>(r.HostSlaveAddr));
    LOGPrint(1, "I2C Link: Using BusTimeOut = (%d) Msec.", r.BusTimeOut);
    if (r.MasterBitRate < 1 || r.MasterBitRate > 2)
        return Reject(1, "I2C Link: FAILURE - Invalid I2C Bit Rate (%d).", I2C_ERR_BIT_RATE, r.MasterBitRate);
    LOGPrint(1, "I2C Link: Using I2C MasterBitRate = (%d).", r.MasterBitRate);
    return 0;
}

// The buffer steps with the arbitration and general-call lines between them.
uint32_t AllocateBuffers() {
    I2CLinkParams &r = I2C.Record;
    uint32_t size = r.MasterRxBufSize;
    I2C.lpvMasterRxBuf = SetUpBuffer(MASTER_RX_BUFFER, size);
    r.MasterRxBufSize = size;
    if (I2C.lpvMasterRxBuf == nullptr)
        return I2C_ERR_NO_MEMORY;
    I2C.lpMasterRxNext = nullptr;

    size = r.MasterTxBufSize;
    I2C.lpvMasterTxBuf = SetUpBuffer(MASTER_TX_BUFFER, size);
    r.MasterTxBufSize = size;
    if (I2C.lpvMasterTxBuf == nullptr)
        return I2C_ERR_NO_MEMORY;
    I2C.lpMasterTxNext = nullptr;

    LOGPrint(1, "I2C Link: Using MasterArbRetry = (%d).", r.MasterArbRetry);
    if (r.MasterArbRetry != 0)
        LOGPrint(1, "I2C Link: NOTICE - Arbitration Retry Not Implemented.");
    r.MasterArbRetry = 0;
    LOGPrint(1, "I2C Link: Using SlaveRxGCEnable = (%d).", r.SlaveRxGCEnable);

    size = r.SlaveRxBufSize;
    I2C.lpvSlaveRxBuf = SetUpBuffer(SLAVE_RX_BUFFER, size);
    r.SlaveRxBufSize = size;
    if (I2C.lpvSlaveRxBuf == nullptr)
        return I2C_ERR_NO_MEMORY;
    I2C.lpSlaveRxNext = I2C.lpvSlaveRxBuf;

    size = r.SlaveTxBufSize;
    I2C.lpvSlaveTxBuf = SetUpBuffer(SLAVE_TX_BUFFER, size);
    r.SlaveTxBufSize = size;
    if (I2C.lpvSlaveTxBuf == nullptr)
        return I2C_ERR_NO_MEMORY;
    return 0;
}

// Ends the link from the data link's side (silent adapter, refused CMD_OPEN).
// Everything is down before the application hears of it, so that an
// I2COpen from inside its callback starts a link that stays up.
void TearDown(const char *failure) {
    LOGPrint(1, "%s", failure);
    I2C.Record.MasterStatus = I2C_NOT_RESPONDING;
    StopDataLink();
    ReleaseBuffers();
    LOGClose();
    I2C.LinkOpen = false;
    I2C.SlaveTxPending = 0;
    I2CNotify(I2C_NOT_RESPONDING);
}

void SendOpenCommand() {
    LOGPrint(1, "I2C Link: Sending I2C Link Open Frame.\n");
    const I2CLinkParams &r = I2C.Record;
    uint8_t *f = NextFrame();
    f[0] = CMD_OPEN;
    f[1] = r.HostSlaveAddr;
    PutBe16(f + 2, r.BusTimeOut);
    f[4] = r.MasterBitRate;
    f[5] = r.SlaveRxGCEnable;
    f[6] = r.LogLevel;
    PutBe16(f + 7, r.SlaveRxBufSize);
    if (SendCommand(9) != 0)
        TearDown("I2C Link: FAILURE - Data Frame Tx Not Accepted.");
    else
        AwaitAnswer();
}

// ---------------------------------------------------------------- master transfers

uint32_t I2CMasterTxx(uint8_t SlaveAddr) {
    char who[16];
    if (SlaveAddr == CONTINUE_ADDR)
        std::snprintf(who, sizeof who, "Continued");
    else
        std::snprintf(who, sizeof who, "%x", static_cast<unsigned>(SlaveAddr));
    LOGPrint(1, "I2C Link: I2CMasterTxx(%s).", who);
    if (MasterBusy() && SlaveAddr != CONTINUE_ADDR)
        return Reject(1, "I2C Link: FAILURE - I2C Operation in Progress.", I2C_ERR_OP_IN_PROGRESS);
    I2C.Record.MasterStatus = I2C_MASTER_IDLE;
    if (!I2C.LinkOpen)
        return Reject(1, NOT_OPEN_F, I2C_ERR_NOT_OPEN);
    if (SlaveAddr != CONTINUE_ADDR && (SlaveAddr & 1))
        return Reject(1, ODD, I2C_ERR_SLAVE_ADDR, SlaveAddr);
    if (SlaveAddr == CONTINUE_ADDR && I2C.lpMasterTxNext == nullptr)
        return Reject(1, NO_PREVIOUS, I2C_ERR_SLAVE_ADDR);
    if (I2C.lpvMasterTxBuf == nullptr)
        return Reject(1, NO_TX_BUF, I2C_ERR_SYSTEM);

    const bool last = I2C.MasterTxRemain <= CHUNK_MAX;
    const uint32_t n = std::min(I2C.MasterTxRemain, CHUNK_MAX);
    const bool stopHere = last && I2C.MasterTxStop != 0;
    uint8_t *f = NextFrame();
    if (SlaveAddr != CONTINUE_ADDR) {
        const bool noStop = I2C.MasterTxStop == 0 && I2C.Record.FirmwareVersion >= FIRMWARE_V2;
        f[0] = noStop ? CMD_MASTER_TX_NOSTOP : CMD_MASTER_TX;
        f[1] = static_cast<uint8_t>(SlaveAddr | (stopHere ? 1 : 0));
    } else {
        f[0] = CMD_MASTER_TX_MORE;
        f[1] = stopHere ? 1 : 0;
    }
    if (n > 0)
        std::memcpy(f + 2, I2C.lpMasterTxNext, n);
    I2C.MasterTxChunkLen = n;
    I2C.lpMasterTxNext += n;
    I2C.MasterTxRemain -= n;
    if (SendCommand(n + 2) != 0)
        return Reject(1, NOT_ACCEPTED, I2C_ERR_NOT_ACCEPTED);
    AwaitAnswer();
    I2C.Record.MasterStatus = I2C_MASTER_BUSY;
    LOGPrint(1, "I2C Link: I2CMasterTxx() Accepted.");
    return 0;
}

// Admission shared by the two receive operations; 0 when the receive may go on.
uint32_t RxAdmission(uint32_t SlaveAddr, uint8_t Stop) {
    if (MasterBusy())
        return Reject(1, LINK_BUSY, I2C_ERR_OP_IN_PROGRESS);
    if (I2C.SlaveTxPending != 0)
        return Reject(2, SLAVE_BUSY, I2C_ERR_OP_IN_PROGRESS);
    I2C.Record.MasterStatus = I2C_MASTER_IDLE;
    if (!I2C.LinkOpen)
        return Reject(1, NOT_OPEN_F, I2C_ERR_NOT_OPEN);
    if (SlaveAddr == 0)
        return Reject(1, GENERAL_CALL, I2C_ERR_SLAVE_ADDR);
    if (SlaveAddr != CONTINUE_ADDR && (SlaveAddr & 1))
        return Reject(1, ODD, I2C_ERR_SLAVE_ADDR, SlaveAddr);
    if (SlaveAddr == CONTINUE_ADDR) {
        if (I2C.lpMasterRxNext == nullptr)
            return Reject(1, NO_PREVIOUS, I2C_ERR_SLAVE_ADDR);
        if (I2C.MasterLastOp != MASTER_OP_RX_NOSTOP)
            return Reject(1, "I2C Link: FAILURE - No Previous Master Rx to Continue.", I2C_ERR_SLAVE_ADDR);
    }
    I2C.MasterLastOp = Stop ? MASTER_OP_RX_STOP : MASTER_OP_RX_NOSTOP;
    return 0;
}

// Room for a receive: the buffer size, the 16-bit length field, the buffer itself.
uint32_t CheckRxRoom(uint32_t RxLength, const char *overBuffer) {
    const uint32_t size = I2C.Record.MasterRxBufSize;
    if (RxLength > size)
        return Reject(1, overBuffer, I2C_ERR_LENGTH, RxLength, size);
    if (RxLength > RX_LENGTH_MAX)
        return Reject(1, RX_OVER_FIELD, I2C_ERR_LENGTH, RxLength);
    if (I2C.lpvMasterRxBuf == nullptr)
        return Reject(1, NO_RX_BUF, I2C_ERR_SYSTEM);
    return 0;
}

void SetUpMasterRx(uint32_t RxLength) {
    I2C.lpMasterRxNext = I2C.lpvMasterRxBuf;
    I2C.MasterRxExpect = RxLength;
    I2C.Record.MasterRxCount = 0;
    I2C.Record.MasterRxMsgPresent = 0;
}

// The adapter sends received data as HA_MASTER_RX_DATA of up to
// MASTER_RX_DATA_MAX bytes, full ones until the last: the data link then
// need not look at the line before the rest of such a frame can be in. A
// count-prefixed message brings at least its count byte.
void ExpectMasterRxData() {
    const uint32_t expect = I2C.MasterRxExpect, count = I2C.Record.MasterRxCount;
    const uint32_t left = expect == 0 ? 1 : expect > count ? expect - count : 0;
    DLExpectRxFrame(HA_MASTER_RX_DATA, left == 0 ? 0 : 1 + std::min(left, MASTER_RX_DATA_MAX) + 1);
}

// Sends the receive command built in NextFrame() and finishes the operation.
uint32_t SendMasterCommand(uint32_t length, const char *accepted) {
    if (SendCommand(length) != 0)
        return Reject(1, NOT_ACCEPTED, I2C_ERR_NOT_ACCEPTED);
    ExpectMasterRxData();
    AwaitAnswer();
    I2C.MasterRxActive = true;
    I2C.Record.MasterStatus = I2C_MASTER_BUSY;
    LOGPrint(1, "%s", accepted);
    return 0;
}

// ---------------------------------------------------------------- slave transmit

// One CMD_SLAVE_TX chunk of the loaded message (none left: an empty chunk).
uint32_t SendSlaveChunk() {
    LOGPrint(1, "I2C Link: I2CSlaveTxMsg().");
    if (I2C.lpvSlaveTxBuf == nullptr)
        return Reject(1, NO_SLAVE_TX_BUF, I2C_ERR_SYSTEM);
    if (I2C.lpSlaveTxNext == nullptr)
        I2C.SlaveTxRemain = 0;
    const uint32_t k = std::min(I2C.SlaveTxRemain, CHUNK_MAX);
    uint8_t *f = NextFrame();
    f[0] = CMD_SLAVE_TX;
    if (k > 0) {
        std::memcpy(f + 1, I2C.lpSlaveTxNext, k);
        I2C.lpSlaveTxNext += k;
        I2C.SlaveTxRemain -= k;
    }
    if (I2C.SlaveTxRemain == 0)
        I2C.lpSlaveTxNext = nullptr;
    if (SendCommand(1 + k) != 0)
        return Reject(1, NOT_ACCEPTED, I2C_ERR_NOT_ACCEPTED);
    I2C.Record.SlaveStatus = I2C_SLAVE_IDLE;
    LOGPrint(1, "I2C Link: I2CSlaveTxMsg() Complete.");
    return 0;
}

// Serves the adapter's slave-transmit request: the next chunk when a message
// is loaded or more is asked for, else a request to the application.
void I2CSlaveTxMsg() {
    const bool send = I2C.lpSlaveTxNext == I2C.lpvSlaveTxBuf || I2C.SlaveTxPending == HA_SLAVE_TX_MORE;
    I2C.SlaveTxPending = 0;  // served now; cleared before any notification
    if (send) {
        if (SendSlaveChunk() != 0) {
            I2C.Record.MasterStatus = I2C_ERR_NOT_ACCEPTED;
            I2CNotify(I2C_ERR_NOT_ACCEPTED);
        }
        return;
    }
    I2C.lpSlaveTxNext = nullptr;  // the rest of an earlier message is dropped
    I2C.SlaveTxRemain = 0;
    I2C.Record.SlaveTxRequest = 1;
    I2C.Record.SlaveStatus = I2C_SLAVE_TX_REQUEST;
    I2CNotify(I2C_SLAVE_TX_REQUEST);
}

// ---------------------------------------------------------------- adapter messages

void Acknowledge() { DLTxAck(); }

void HandleOpenRsp(uint32_t) {
    Acknowledge();
    if (I2C.LinkOpen) {
        // The adapter repeated its answer to CMD_OPEN (a resend that crossed
        // our acknowledgement, say). The link is open already; taken, it
        // would overwrite the status of whatever operation now waits.
        LOGPrint(2, "I2C Link: WARNING - Open Response on an Open Link Ignored.");
        return;
    }
    AnswerIn();
    I2CLinkParams &r = I2C.Record;
    r.FirmwareVersion = I2C.RxMsgBuf[1] * 256u + I2C.RxMsgBuf[2];
    I2C.LinkOpen = true;
    r.MasterStatus = I2C_OPEN_COMPLETE;
    // Versions print as major.minor, the minor in two digits (200 is " 2.00").
    LOGPrint(1, "I2C Link: Vantik Firmware Ver %2u.%02u.", r.FirmwareVersion / 100, r.FirmwareVersion % 100);
    LOGPrint(1, "I2C Link: Connection Established, Open Complete.");
    I2CNotify(I2C_OPEN_COMPLETE);
}

// Why a transmit answer (HA_MASTER_TX_DONE or _REQ) cannot be the write's
// own, or null when it can. It is taken whether or not the data link has
// seen the write's acknowledgement yet: the answer may overtake a lost ACK,
// which the data link then recovers with a RACK.
const char *MasterTxAnswerRefusal() {
    const bool writing = I2C.MasterLastOp == MASTER_OP_TX_STOP || I2C.MasterLastOp == MASTER_OP_TX_NOSTOP;
    if (!I2C.AnswerAwaited || !writing || I2C.lpMasterTxNext == nullptr)
        return "I2C Link: WARNING - No Master Tx Under Way, Answer Dropped.";
    return nullptr;
}

// Acknowledges a transmit answer; false (logged) when it is not the write's own.
bool TakeMasterTxAnswer() {
    if (const char *refusal = MasterTxAnswerRefusal()) {
        Acknowledge();
        LOGPrint(1, "%s", refusal);
        return false;
    }
    return true;
}

void FinishMasterTx() {
    // Done while chunks of the message were never sent: the adapter ended the
    // transfer early (a command that reached it short, say), so the message
    // is not on the bus and must not be reported complete.
    const bool early = I2C.MasterTxRemain != 0;
    LOGPrint(1, early ? "I2C Link: WARNING - Master Tx Ended Before Its Last Chunk." : "I2C Link: Master Tx Complete.");
    Acknowledge();
    AnswerIn();
    I2C.lpMasterTxNext = nullptr;
    I2C.MasterTxRemain = 0;
    I2C.Record.MasterTxCount += I2C.RxMsgBuf[1];
    const uint32_t code = early ? I2C_ERR_NOT_ACCEPTED : I2C_MASTER_TX_COMPLETE;
    I2C.Record.MasterStatus = code;
    I2CNotify(code);
}

void HandleMasterTxDone(uint32_t) {
    if (!TakeMasterTxAnswer())
        return;
    FinishMasterTx();
}

void HandleMasterTxReq(uint32_t n) {
    // Its count byte is read only when nothing is left to send.
    if (I2C.MasterTxRemain == 0 && n < 2) {
        LOGPrint(1, SHORT_MESSAGE, static_cast<unsigned>(HA_MASTER_TX_REQ), n);
        return;
    }
    if (!TakeMasterTxAnswer())
        return;
    LOGPrint(2, "I2C Link: Master Tx Request Received.");
    I2C.Record.MasterTxCount += I2C.MasterTxChunkLen;
    if (I2C.MasterTxRemain == 0) {
        LOGPrint(2, "I2C Link: Master Tx Buffer Empty, Converting to Master Tx Complete.");
        FinishMasterTx();
        return;
    }
    Acknowledge();
    AnswerIn();  // the next chunk's command awaits an answer of its own
    if (I2CMasterTxx(CONTINUE_ADDR) != 0) {
        I2C.lpMasterTxNext = nullptr;
        I2C.Record.MasterStatus = I2C_ERR_NOT_ACCEPTED;
        I2CNotify(I2C_ERR_NOT_ACCEPTED);
    }
}

// Why received master data cannot belong to the receive under way, or null
// when they can: no receive is set up, or its message is complete and not
// yet collected. Data are taken whether or not the data link has seen the
// command's acknowledgement.
const char *MasterRxDataRefusal() {
    if (I2C.Record.MasterRxMsgPresent == 1)
        return "I2C Link: WARNING - Master Rx Data Dropped, Message Not Collected.";
    if (I2C.lpMasterRxNext == nullptr || !I2C.MasterRxActive)
        return "I2C Link: WARNING - No Master Rx Set Up, Data Dropped.";
    return nullptr;
}

void HandleMasterRxData(uint32_t n) {
    Acknowledge();
    LOGPrint(2, "I2C Link: Master Rx Data Received.");
    LogRxData(I2C.RxMsgBuf + 1, n - 1);
    if (const char *refusal = MasterRxDataRefusal()) {
        LOGPrint(1, "%s", refusal);
        return;
    }
    I2CLinkParams &r = I2C.Record;
    const uint32_t kept =
        Fitting(r.MasterRxCount, n - 1, r.MasterRxBufSize, "I2C Link: WARNING - Trimming Excess Master Rx Data.");
    std::memcpy(I2C.lpMasterRxNext, I2C.RxMsgBuf + 1, kept);
    I2C.lpMasterRxNext += kept;
    r.MasterRxCount += kept;
    // A count-prefixed message: its first byte counts the bytes after it.
    if (I2C.MasterRxExpect == 0 && n >= 2)
        I2C.MasterRxExpect = I2C.RxMsgBuf[1] + 1u;
    if (I2C.MasterRxExpect == 0 || r.MasterRxCount < I2C.MasterRxExpect) {
        ExpectMasterRxData();
        StartAnswerBound();  // the adapter is alive: the bound runs from its latest data
        return;
    }
    AnswerIn();
    r.MasterRxMsgPresent = 1;
    r.MasterStatus = I2C_MASTER_RX_COMPLETE;
    I2CNotify(I2C_MASTER_RX_COMPLETE);
}

void HandleSlaveRx(uint32_t n) {
    I2CLinkParams &r = I2C.Record;
    if (r.SlaveRxMsgPresent == 1)
        return;  // left unacknowledged: the adapter offers it again once the application collected
    const bool lastPart = I2C.RxMsgBuf[0] == HA_SLAVE_RX_LAST;
    Acknowledge();
    LOGPrint(2, lastPart ? "I2C Link: Slave Rx Last Received." : "I2C Link: Slave Rx Data Received.");
    LogRxData(I2C.RxMsgBuf + 1, n - 1);
    const uint32_t incoming = n >= 3 ? n - 2 : 0;
    const uint32_t kept =
        Fitting(r.SlaveRxCount, incoming, r.SlaveRxBufSize, "I2C Link: WARNING - Trimming Excess Slave Rx Data.");
    std::memcpy(I2C.lpSlaveRxNext, I2C.RxMsgBuf + 2, kept);
    I2C.lpSlaveRxNext += kept;
    r.SlaveRxCount += kept;
    if (lastPart) {
        r.SlaveRxMsgPresent = 1;
        r.SlaveStatus = I2C_SLAVE_RX_MSG;
        r.SlaveRxInfo = n >= 2 ? I2C.RxMsgBuf[1] : 0;
        I2CNotify(I2C_SLAVE_RX_MSG);
    }
}

void HandleSlaveTxRequest(uint32_t) {
    const uint8_t type = I2C.RxMsgBuf[0];
    Acknowledge();
    LOGPrint(2, type == HA_SLAVE_TX_START ? "I2C Link: Slave Tx Start Request Received."
                                          : "I2C Link: Slave Tx More Request Received.");
    I2C.SlaveTxPending = type;
    if (MasterBusy()) {
        // Served once the adapter has answered the master command with HA_BUSY.
        LOGPrint(2, "I2C Link: WARNING - Master Operation in Progress.");
        return;
    }
    I2CSlaveTxMsg();
}

void HandleAdapterLog(uint32_t n) {
    LOGPrint(1, "H/A Log: %.*s.", static_cast<int>(n - 1), reinterpret_cast<const char *>(I2C.RxMsgBuf + 1));
    Acknowledge();
}

// minLength: the bytes the handler reads. A shorter message (one that lost
// a 0x00 on the line, whose sum still holds) is refused as an unknown type
// is: not acknowledged, so that the adapter sends it again.
struct MessageHandler {
    uint8_t type;
    uint32_t minLength;
    void (*handle)(uint32_t n);
};
constexpr MessageHandler HANDLERS[] = {
    {HA_OPEN_RSP, 3, HandleOpenRsp},
    {HA_MASTER_TX_REQ, 1, HandleMasterTxReq},
    {HA_MASTER_TX_DONE, 2, HandleMasterTxDone},
    {HA_MASTER_RX_DATA, 1, HandleMasterRxData},
    {HA_SLAVE_RX_DATA, 1, HandleSlaveRx},
    {HA_SLAVE_RX_LAST, 1, HandleSlaveRx},
    {HA_SLAVE_TX_START, 1, HandleSlaveTxRequest},
    {HA_SLAVE_TX_MORE, 1, HandleSlaveTxRequest},
    {HA_LOG, 1, HandleAdapterLog},
};

void HandleCompletion(const Completion &c) {
    LOGPrint(c.level, "%s", c.text);
    Acknowledge();
    AnswerIn();
    I2C.Record.MasterStatus = c.masterStatus;
    if (c.slaveStatus != 0)
        I2C.Record.SlaveStatus = c.slaveStatus;
    I2CNotify(c.code);
}

void HandleMessage(uint32_t n) {
    const uint8_t type = I2C.RxMsgBuf[0];
    for (const Completion &c : COMPLETIONS)
        if (c.type == type)
            return HandleCompletion(c);
    for (const MessageHandler &h : HANDLERS) {
        if (h.type != type)
            continue;
        if (n < h.minLength) {
            LOGPrint(1, SHORT_MESSAGE, static_cast<unsigned>(type), n);
            return;
        }
        return h.handle(n);
    }
    LOGPrint(1, "I2C Link: WARNING - Unknown Frame Type Received (%#X).", static_cast<unsigned>(type));
}

void HandleRxData() {
    const int32_t n = DLGetRxData(I2C_RX_MSG_SIZE, I2C.RxMsgBuf);
    if (n <= 0)
        return;
    HandleMessage(static_cast<uint32_t>(n));
    if (I2C.SlaveTxPending != 0 && I2C.Record.MasterStatus == I2C_ADAPTER_BUSY)
        I2CSlaveTxMsg();
}

// Copies out a complete received message; taken tells whether it was consumed.
uint32_t CopyOutRxMsg(const RxMsgTexts &t, uint32_t MaxLength, void *lpvDest, uint32_t present, const uint8_t *buf,
                      uint32_t count, bool &taken) {
    taken = false;
    LOGPrint(1, t.entry, MaxLength, lpvDest);
    if (FromForeignThread())
        return 0;
    if (!I2C.LinkOpen) {
        I2C.Record.MasterStatus = I2C_MASTER_IDLE;
        LOGPrint(2, "%s", NOT_OPEN_W);
        return 0;
    }
    const char *refusal = MaxLength == 0       ? ZERO_LENGTH
                          : lpvDest == nullptr ? NULL_ARG
                          : present == 0       ? t.none
                                               : nullptr;
    if (refusal != nullptr) {
        LOGPrint(1, "%s", refusal);
        LOGPrint(1, "%s", t.complete);
        return 0;
    }
    const uint32_t n = std::min(MaxLength, count);
    if (n > 0)
        std::memcpy(lpvDest, buf, n);
    taken = true;
    LOGPrint(1, "%s", t.complete);
    return n;
}

// Refusal of the change operations while not open, busy or serving the slave side.
uint32_t ChangeAdmission() {
    if (!I2C.LinkOpen) {
        I2C.Record.MasterStatus = I2C_MASTER_IDLE;
        return Reject(2, NOT_OPEN_W, I2C_ERR_NOT_OPEN);
    }
    if (MasterBusy())
        return Reject(2, LINK_BUSY, I2C_ERR_OP_IN_PROGRESS);
    if (I2C.SlaveTxPending != 0)
        return Reject(2, SLAVE_BUSY, I2C_ERR_OP_IN_PROGRESS);
    return 0;
}

__attribute__((destructor)) void UnloadHook() { I2CUnload(); }

// The link runs on the message queue of the thread that opened it, and that
// queue is thread-local: at process exit it is destroyed before any library
// destructor runs, so UnloadHook alone would stop the timer of a queue that
// is gone. This guard is created after DLOpen has started the timer, so it
// is destroyed first and closes a link still open while the queue exists.
struct ThreadEndGuard {
    ~ThreadEndGuard() {
        if (I2C.DataLinkOpen && pthread_equal(I2C.Owner.load(std::memory_order_relaxed), pthread_self()))
            I2CUnload();
    }
};

void GuardThreadEnd() {
    thread_local ThreadEndGuard guard;
    static_cast<void>(guard);
}

}  // namespace

// ---------------------------------------------------------------- internal interface

void I2CNotify(uint32_t code) {
    const I2CLinkParams &r = I2C.Record;
    if (r.WmMsgNo != 0) {
        if (!MSGPostMessage(I2C.AppWnd, r.WmMsgNo, code, 0))
            LOGPrint(1, "I2C Link: FAILURE - PostMessage NOT Accepted.");
    } else if (r.CallBack != nullptr) {
        r.CallBack(code);
    } else {
        LOGPrint(2, "%s", NO_CALLBACK);
    }
}

void I2CDataLinkEvent(uint32_t code) {
    switch (code) {
    case DL_EV_CONNECTED:
        SendOpenCommand();
        break;
    case DL_EV_OPEN_TIMEOUT:
    case DL_EV_NOT_RESPONDING:
    case DL_EV_TX_NOT_ACKED:
        TearDown("I2C Link: FAILURE - Host Adapter Not Responding.");
        break;
    case DL_EV_TX_COMPLETE:
        if (DLTxTakenAgain() && AwaitsAnswer(I2C.CmdFrame[I2C.CmdHeld][0])) {
            // The adapter ran the command more than once, and each run's
            // answers are on their way: taken, they would pass for the next
            // operation's. Closing the link drops them; the next open resets
            // the adapter.
            TearDown("I2C Link: FAILURE - Command Taken Twice by Adapter, Link Closed.");
            break;
        }
        CommandAcknowledged();  // the outcome itself is always the adapter's answer
        break;
    case DL_EV_RX_DATA:
        HandleRxData();
        break;
    default:
        LOGPrint(1, "I2C Link: Undefined Data Link Event Code [%#X].", code);
        break;
    }
}

void I2CUnload() {
    if (I2C.LinkOpen || I2C.DataLinkOpen) {
        LOGPrint(1, "I2C Link: I2CClose().\n");
        (void)CloseLink();
    }
}

const I2CLinkState &I2CStateForTest() { return I2C; }

// ---------------------------------------------------------------- exported functions

extern "C" BUSLINK_API uint32_t I2COpen(MSGWnd wnd, uintptr_t instance, I2CLinkParams *params) {
    return I2COpenDevice(wnd, instance, params, nullptr);
}

const PortOpenFailure &I2CPortFailure() { return DLPortFailure(); }

void I2CGetLineStats(DLLineStats *dest) { DLGetLineStats(dest); }

uint32_t I2COpenDevice(MSGWnd wnd, uintptr_t instance, I2CLinkParams *params, const char *devicePath) {
    // The window handle and the second argument print as numbers: decimal
    // here, hexadecimal in the line repeated into a log opened just now.
    const auto window = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(wnd));
    const auto second = static_cast<unsigned long>(instance);
    LOGPrint(1, "I2C Link: I2COpen(%lu, %lu, %p).", window, second, static_cast<void *>(params));
    if (FromForeignThread())
        return I2C_ERR_SYSTEM;
    // An outstanding open counts as in progress even when a "not open"
    // refusal has since set MasterStatus to idle: its buffers and data link
    // are in use.
    if (MasterBusy() || (I2C.DataLinkOpen && !I2C.LinkOpen))
        return Reject(2, "Data Link: WARNING - Master Operation in Progress.", I2C_ERR_IN_PROGRESS);
    if (I2C.SlaveTxPending != 0)
        return Reject(2, SLAVE_BUSY, I2C_ERR_IN_PROGRESS);
    if (I2C.LinkOpen) {
        I2C.Record.MasterStatus = I2C_MASTER_IDLE;
        return Reject(2, "I2C Link: WARNING - Link Already Open.", I2C_ERR_ALREADY_OPEN);
    }
    if (params == nullptr) {
        I2C.Record.MasterStatus = I2C_MASTER_IDLE;
        return Reject(1, NULL_ARG, I2C_ERR_NULL_POINTER);
    }
    std::memcpy(&I2C.Record, params, sizeof(I2CLinkParams));
    ResetStatusPart();

    const I2CLinkParams &r = I2C.Record;
    if (r.LogFilePath != nullptr && r.LogFilePath[0] != '\0' && r.LogLevel != 0) {
        if (!LOGOpen(r.LogFilePath, r.LogLevel, r.LogRewindLines, DLL_LOG_TITLE)) {
            I2C.Record.MasterStatus = I2C_MASTER_IDLE;
            return I2C_ERR_LOG_OPEN;
        }
        LOGPrint(1, "I2C Link: I2COpen(%#lX, %#lX, %p).", window, second, static_cast<void *>(params));
    }
    LOGPrint(1, "I2C Link: API Ver %u, DLL Ver %2u.%02u.", r.ApiVersion, r.DllVersion / 100, r.DllVersion % 100);

    uint32_t rc = CheckOpenParams();
    if (rc == 0)
        rc = AllocateBuffers();
    if (rc != 0)
        return OpenFailure(rc);

    I2C.lpSlaveTxNext = nullptr;
    I2C.SlaveTxPending = 0;
    I2C.MasterLastOp = MASTER_OP_NONE;
    I2C.AppWnd = wnd;

    I2C.DLParams = DLLinkParams{};
    I2C.DLParams.ComPortNo = r.ComPortNo;
    I2C.DLParams.BaudRateText = "19200";
    I2C.DLParams.DevicePath = devicePath;
    I2C.DLParams.CallBack = I2CDataLinkEvent;
    I2C.DLParams.RxMode = I2C.RxMode;
    if (I2C.RxMode == I2C_RX_WIRE)  // the tick-paced default keeps the open's lines as they always were
        LOGPrint(1, "I2C Link: Using Receive Mode = (%s).", RX_MODE_NAMES[I2C.RxMode]);
    if (DLOpen(wnd, instance, &I2C.DLParams) != 0) {
        LOGPrint(1, "I2C Link: FAILURE - Data Link Open Not Accepted.");
        return OpenFailure(I2C_ERR_OPEN_PARAM);
    }
    I2C.DataLinkOpen = true;
    I2C.Owner.store(pthread_self(), std::memory_order_relaxed);
    I2C.Owned.store(true, std::memory_order_release);
    GuardThreadEnd();
    LOGPrint(1, "I2C Link: I2COpen() Accepted.");
    return 0;
}

extern "C" BUSLINK_API uint32_t I2CSetReceiveMode(uint32_t mode) {
    LOGPrint(1, "I2C Link: I2CSetReceiveMode(%u).", mode);
    if (FromForeignThread())
        return I2C_ERR_SYSTEM;
    if (I2C.LinkOpen || I2C.DataLinkOpen)
        return Reject(2, "I2C Link: WARNING - Link Already Open.", I2C_ERR_ALREADY_OPEN);
    if (mode >= std::size(RX_MODE_NAMES))
        return Reject(1, "I2C Link: FAILURE - Invalid Receive Mode (%u).", I2C_ERR_OPEN_PARAM, mode);
    I2C.RxMode = mode;
    LOGPrint(1, "I2C Link: I2CSetReceiveMode() Complete.");
    return 0;
}

extern "C" BUSLINK_API uint32_t I2CClose(void) {
    LOGPrint(1, "I2C Link: I2CClose().\n");
    if (FromForeignThread())
        return I2C_ERR_SYSTEM;
    return CloseLink();
}

namespace {

uint32_t CloseLink() {
    ReleaseBuffers();
    if (I2C.LinkOpen) {
        NextFrame()[0] = CMD_CLOSE;
        (void)SendCommand(1);  // not awaited: the data link closes right after
        StopDataLink();
        LOGPrint(1, "I2C Link: I2CClose() Successful.");
        LOGClose();
        I2C.SlaveTxPending = 0;
        I2C.LinkOpen = false;
        I2C.Record.MasterStatus = I2C_MASTER_IDLE;
        return 0;
    }
    I2C.Record.MasterStatus = I2C_MASTER_IDLE;
    LOGPrint(2, "%s", NOT_OPEN_W);
    if (I2C.DataLinkOpen) {
        // An open still waiting for the adapter: stop it, so that no later
        // event of the data link reaches the released buffers.
        StopDataLink();
        LOGClose();
        I2C.SlaveTxPending = 0;
    }
    return I2C_ERR_NOT_OPEN;
}

}  // namespace

extern "C" BUSLINK_API uint32_t I2CMasterTx(uint8_t SlaveAddr, const void *lpvTxData, uint32_t TxLength, uint8_t Stop) {
    LOGPrint(1, "I2C Link: I2CMasterTx(%#X, %p, %u, %u).", static_cast<unsigned>(SlaveAddr), lpvTxData, TxLength,
             static_cast<unsigned>(Stop));
    if (FromForeignThread())
        return I2C_ERR_SYSTEM;
    if (!I2C.LinkOpen) {
        I2C.Record.MasterStatus = I2C_MASTER_IDLE;
        return Reject(2, NOT_OPEN_W, I2C_ERR_NOT_OPEN);
    }
    if (MasterBusy() && SlaveAddr != CONTINUE_ADDR)
        return Reject(1, "I2C Link: WARNING - I2C Operation in Progress.", I2C_ERR_OP_IN_PROGRESS);
    if (I2C.SlaveTxPending != 0)
        return Reject(2, SLAVE_BUSY, I2C_ERR_OP_IN_PROGRESS);
    if (SlaveAddr == CONTINUE_ADDR && I2C.MasterLastOp != MASTER_OP_TX_NOSTOP)
        return Reject(1, "I2C Link: FAILURE - No Previous Master Tx to Continue.", I2C_ERR_SLAVE_ADDR);
    I2C.MasterLastOp = Stop ? MASTER_OP_TX_STOP : MASTER_OP_TX_NOSTOP;
    if (lpvTxData == nullptr)
        return Reject(1, NULL_DATA, I2C_ERR_NULL_POINTER);
    if (TxLength > I2C.Record.MasterTxBufSize)
        return Reject(1, "I2C Link: FAILURE - Msg Length Argument (%d) > MasterTxBufSize (%d).", I2C_ERR_LENGTH,
                      TxLength, I2C.Record.MasterTxBufSize);
    if (I2C.lpvMasterTxBuf == nullptr)
        return Reject(1, NO_TX_BUF, I2C_ERR_SYSTEM);
    if (TxLength > 0)
        std::memcpy(I2C.lpvMasterTxBuf, lpvTxData, TxLength);
    I2C.lpMasterTxNext = I2C.lpvMasterTxBuf;
    I2C.MasterTxRemain = TxLength;
    I2C.Record.MasterTxCount = 0;
    I2C.MasterTxStop = Stop;
    const uint32_t rc = I2CMasterTxx(SlaveAddr);
    if (rc == 0)
        LOGPrint(1, "I2C Link: I2CMasterTx() Accepted.");
    return rc;
}

extern "C" BUSLINK_API uint32_t I2CMasterRx(uint32_t SlaveAddr, uint32_t RxLength, uint8_t Stop) {
    LOGPrint(1, "I2C Link: I2CMasterRx(%#X, %u, %u).", SlaveAddr, RxLength, static_cast<unsigned>(Stop));
    if (FromForeignThread())
        return I2C_ERR_SYSTEM;
    uint32_t rc = RxAdmission(SlaveAddr, Stop);
    if (rc != 0)
        return rc;
    if (RxLength == 0)
        return Reject(1, ZERO_LENGTH, I2C_ERR_LENGTH);
    if ((rc = CheckRxRoom(RxLength, RX_OVER_BUFFER)) != 0)
        return rc;
    SetUpMasterRx(RxLength);
    uint8_t *f = NextFrame();
    f[0] = CMD_MASTER_RX;
    f[1] = static_cast<uint8_t>(SlaveAddr);
    PutBe16(f + 2, RxLength);
    f[4] = Stop;
    return SendMasterCommand(5, "I2C Link: I2CMasterRx() Accepted.");
}

extern "C" BUSLINK_API uint32_t I2CMasterRxExt(uint32_t SlaveAddr, uint32_t RxLength, uint8_t Nack, uint8_t Stop) {
    LOGPrint(1, "I2C Link: I2CMasterRxExt(%#X, %u, %u, %u).", SlaveAddr, RxLength, static_cast<unsigned>(Nack),
             static_cast<unsigned>(Stop));
    if (FromForeignThread())
        return I2C_ERR_SYSTEM;
    uint32_t rc = RxAdmission(SlaveAddr, Stop);
    if (rc != 0)
        return rc;
    if (Nack == 0 && Stop != 0)
        return Reject(1, "I2C Link: WARNING - Invalid Nack/Stop Combination.", I2C_ERR_NACK_STOP);
    const bool v2 = I2C.Record.FirmwareVersion >= FIRMWARE_V2;
    if ((Nack != 0) != (Stop != 0) && !v2) {
        LOGPrint(1, "I2C Link: WARNING - Unsupported Nack/Stop Combination.");
        return Reject(1, NEEDS_V2, I2C_ERR_FIRMWARE);
    }
    if ((rc = CheckRxRoom(RxLength, RX_OVER_BUFFER)) != 0)
        return rc;
    SetUpMasterRx(RxLength);
    uint8_t *f = NextFrame();
    f[0] = v2 ? CMD_MASTER_RX_EXT : CMD_MASTER_RX;
    f[1] = static_cast<uint8_t>(SlaveAddr);
    PutBe16(f + 2, RxLength);
    if (v2) {
        f[4] = Nack;
        f[5] = Stop;
    } else {
        f[4] = Stop;  // Nack equals Stop in effect here
    }
    return SendMasterCommand(v2 ? 6 : 5, "I2C Link: I2CMasterRxExt() Accepted.");
}

extern "C" BUSLINK_API uint32_t I2CMasterTxRx(uint32_t SlaveAddr, const void *lpvTxData, uint32_t TxLength,
                                              uint32_t RxLength, uint8_t Stop) {
    LOGPrint(1, "I2C Link: I2CMasterTxRx(%#X, %p, %u, %u, %u).", SlaveAddr, lpvTxData, TxLength, RxLength,
             static_cast<unsigned>(Stop));
    if (FromForeignThread())
        return I2C_ERR_SYSTEM;
    if (I2C.Record.FirmwareVersion < FIRMWARE_V2) {
        LOGPrint(1, "I2C Link: WARNING - Unsupported Feature.");
        return Reject(1, NEEDS_V2, I2C_ERR_FIRMWARE);
    }
    if (MasterBusy())
        return Reject(1, LINK_BUSY, I2C_ERR_OP_IN_PROGRESS);
    if (I2C.SlaveTxPending != 0)
        return Reject(2, SLAVE_BUSY, I2C_ERR_OP_IN_PROGRESS);
    I2C.Record.MasterStatus = I2C_MASTER_IDLE;
    if (!I2C.LinkOpen)
        return Reject(1, NOT_OPEN_F, I2C_ERR_NOT_OPEN);
    if (SlaveAddr == 0)
        return Reject(1, GENERAL_CALL, I2C_ERR_SLAVE_ADDR);
    if (SlaveAddr == CONTINUE_ADDR)
        return Reject(1, "I2C Link: FAILURE - Continue Address Not Supported.", I2C_ERR_SLAVE_ADDR);
    if (SlaveAddr & 1)
        return Reject(1, ODD, I2C_ERR_SLAVE_ADDR, SlaveAddr);
    I2C.MasterLastOp = MASTER_OP_NONE;
    if (TxLength == 0)
        return Reject(1, ZERO_LENGTH, I2C_ERR_LENGTH);
    if (lpvTxData == nullptr)
        return Reject(1, NULL_DATA, I2C_ERR_NULL_POINTER);
    if (TxLength > TXRX_TX_MAX)
        return Reject(1, "I2C Link: FAILURE - Tx Msg Length Argument (%d) > Maximun (12).", I2C_ERR_LENGTH, TxLength);
    uint32_t rc = CheckRxRoom(RxLength, "I2C Link: FAILURE - Rx Msg Length Argument (%d) > MasterRxBufSize (%d).");
    if (rc != 0)
        return rc;
    SetUpMasterRx(RxLength);
    I2C.Record.MasterTxCount = 0;
    uint8_t *f = NextFrame();
    f[0] = Stop ? CMD_MASTER_TXRX_STOP : CMD_MASTER_TXRX_NOSTOP;
    f[1] = static_cast<uint8_t>(SlaveAddr | (Stop ? 1 : 0));
    PutBe16(f + 2, RxLength);
    std::memcpy(f + 4, lpvTxData, TxLength);
    return SendMasterCommand(TxLength + 4, "I2C Link: I2CMasterTxRx() Accepted.");
}

extern "C" BUSLINK_API uint32_t I2CGetStatus(I2CLinkParams *lpvParams) {
    LOGPrint(1, "I2C Link: I2CGetStatus(%p).", static_cast<void *>(lpvParams));
    if (FromForeignThread())
        return I2C_ERR_SYSTEM;
    if (lpvParams == nullptr)
        return Reject(1, NULL_ARG, I2C_ERR_NULL_POINTER);
    I2C.Record.LinkOpen = I2C.LinkOpen ? 1 : 0;
    std::memcpy(lpvParams, &I2C.Record, sizeof(I2CLinkParams));
    LOGPrint(1, "I2C Link: I2CGetStatus() Complete.");
    return 0;
}

extern "C" BUSLINK_API uint32_t I2CGetMasterRxMsg(uint32_t MaxLength, void *lpvDest) {
    I2CLinkParams &r = I2C.Record;
    bool taken = false;
    const uint32_t n = CopyOutRxMsg(MASTER_RX_MSG, MaxLength, lpvDest, r.MasterRxMsgPresent, I2C.lpvMasterRxBuf,
                                    r.MasterRxCount, taken);
    if (taken) {
        I2C.lpMasterRxNext = I2C.lpvMasterRxBuf;
        r.MasterRxMsgPresent = 0;
        r.MasterRxCount = 0;
    }
    return n;
}

extern "C" BUSLINK_API uint32_t I2CGetSlaveRxMsg(uint32_t MaxLength, void *lpvDest) {
    I2CLinkParams &r = I2C.Record;
    bool taken = false;
    const uint32_t n =
        CopyOutRxMsg(SLAVE_RX_MSG, MaxLength, lpvDest, r.SlaveRxMsgPresent, I2C.lpvSlaveRxBuf, r.SlaveRxCount, taken);
    if (taken) {
        I2C.lpSlaveRxNext = I2C.lpvSlaveRxBuf;
        r.SlaveRxMsgPresent = 0;
        r.SlaveRxCount = 0;
    }
    return n;
}

extern "C" BUSLINK_API uint32_t I2CSlaveTx(const void *lpvTxData, uint32_t TxLength) {
    LOGPrint(1, "I2C Link: I2CSlaveTx(%p, %u).", lpvTxData, TxLength);
    if (FromForeignThread())
        return I2C_ERR_SYSTEM;
    I2CLinkParams &r = I2C.Record;
    if (!I2C.LinkOpen) {
        r.MasterStatus = I2C_MASTER_IDLE;
        return Reject(2, NOT_OPEN_W, I2C_ERR_NOT_OPEN);
    }
    if (I2C.lpSlaveTxNext != nullptr)
        return Reject(1, "I2C Link: WARNING - Slave Tx Buffer Busy.", I2C_ERR_OP_IN_PROGRESS);
    if (lpvTxData == nullptr)
        return Reject(1, NULL_DATA, I2C_ERR_NULL_POINTER);
    if (TxLength == 0)
        return Reject(1, "I2C Link: FAILURE - Zero Msg Length Argument.", I2C_ERR_LENGTH);
    if (TxLength > r.SlaveTxBufSize)
        return Reject(1, "I2C Link: FAILURE - Msg Length Argument (%d) > SlaveTxBufSize (%d).", I2C_ERR_LENGTH,
                      TxLength, r.SlaveTxBufSize);
    if (I2C.lpvSlaveTxBuf == nullptr)
        return Reject(1, NO_SLAVE_TX_BUF, I2C_ERR_SYSTEM);
    std::memcpy(I2C.lpvSlaveTxBuf, lpvTxData, TxLength);
    I2C.lpSlaveTxNext = I2C.lpvSlaveTxBuf;
    I2C.SlaveTxRemain = TxLength;
    r.SlaveTxRequest = 0;
    if (r.SlaveStatus == I2C_SLAVE_TX_REQUEST) {
        const uint32_t rc = SendSlaveChunk();  // returned only, never notified
        if (rc != 0)
            return rc;
    }
    LOGPrint(1, "I2C Link: I2CSlaveTx() Complete.");
    return 0;
}

namespace {

// Sends a change of the adapter's own slave settings; the new value stands
// in the link record from the moment the data link takes the command.
uint32_t SendChange(uint8_t type, uint8_t value, uint8_t *field, const char *acceptedText) {
    uint8_t *f = NextFrame();
    f[0] = type;
    f[1] = value;
    if (SendCommand(2) != 0)
        return Reject(1, NOT_ACCEPTED, I2C_ERR_NOT_ACCEPTED);
    AwaitAnswer();
    *field = value;
    I2C.Record.MasterStatus = I2C_MASTER_BUSY;
    I2C.Record.SlaveStatus = I2C_SLAVE_IDLE;
    LOGPrint(1, "%s", acceptedText);
    return 0;
}

}  // namespace

extern "C" BUSLINK_API uint32_t I2CChangeSlaveAddress(uint8_t NewSlaveAddr) {
    LOGPrint(1, "I2C Link: I2CChangeSlaveAddress(%#X).", static_cast<unsigned>(NewSlaveAddr));
    if (FromForeignThread())
        return I2C_ERR_SYSTEM;
    uint32_t rc = ChangeAdmission();
    if (rc != 0)
        return rc;
    if (NewSlaveAddr == 0 || (NewSlaveAddr & 1)) {
        I2C.Record.MasterStatus = I2C_MASTER_IDLE;
        return Reject(1, INVALID_HOST_ADDR, I2C_ERR_SLAVE_ADDR, NewSlaveAddr);
    }
    return SendChange(CMD_CHANGE_SLAVE_ADDR, NewSlaveAddr, &I2C.Record.HostSlaveAddr,
                      "I2C Link: I2CChangeSlaveAddress() Accepted.");
}

extern "C" BUSLINK_API uint32_t I2CChangeSlaveGCEnable(uint8_t GCEnable) {
    LOGPrint(1, "I2C Link: I2CChangeSlaveGCEnable(%s).", GCEnable ? "ENABLE" : "DISABLE");
    if (FromForeignThread())
        return I2C_ERR_SYSTEM;
    uint32_t rc = ChangeAdmission();
    if (rc != 0)
        return rc;
    return SendChange(CMD_CHANGE_GC_ENABLE, GCEnable, &I2C.Record.SlaveRxGCEnable,
                      "I2C Link: I2CChangeSlaveGCEnable() Accepted.");
}
