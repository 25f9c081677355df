// I2C link: the internal side of the twelve exported functions. The data
// link's event handler, the notification of the application, the adapter
// message types, and a read-only view of the link state for white-box tests.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "buslink_version.h"
#include "datalink.h"
#include <buslink/buslink.h>

// Adapter message types: byte 0 of every data frame between host and adapter.
constexpr uint8_t CMD_OPEN = 0x01;
constexpr uint8_t HA_OPEN_RSP = 0x02;
constexpr uint8_t CMD_MASTER_TX = 0x11;
constexpr uint8_t CMD_MASTER_TX_MORE = 0x12;
constexpr uint8_t HA_MASTER_TX_REQ = 0x13;
constexpr uint8_t HA_MASTER_TX_DONE = 0x14;
constexpr uint8_t CMD_MASTER_TX_NOSTOP = 0x15;
constexpr uint8_t CMD_MASTER_RX = 0x21;
constexpr uint8_t HA_MASTER_RX_DATA = 0x22;
constexpr uint32_t MASTER_RX_DATA_MAX = 17;  // received bytes in one HA_MASTER_RX_DATA
constexpr uint8_t CMD_MASTER_RX_EXT = 0x23;
constexpr uint8_t CMD_MASTER_TXRX_STOP = 0x24;
constexpr uint8_t CMD_MASTER_TXRX_NOSTOP = 0x25;
constexpr uint8_t HA_SLAVE_RX_DATA = 0x31;
constexpr uint8_t HA_SLAVE_RX_LAST = 0x32;
constexpr uint8_t HA_SLAVE_TX_START = 0x41;
constexpr uint8_t HA_SLAVE_TX_MORE = 0x42;
constexpr uint8_t CMD_SLAVE_TX = 0x43;
constexpr uint8_t CMD_CLOSE = 0x51;
constexpr uint8_t CMD_CHANGE_SLAVE_ADDR = 0x61;
constexpr uint8_t HA_SLAVE_ADDR_DONE = 0x62;
constexpr uint8_t CMD_CHANGE_GC_ENABLE = 0x71;
constexpr uint8_t HA_GC_ENABLE_DONE = 0x72;
constexpr uint8_t HA_BUSY = 0x81;
constexpr uint8_t HA_SLAVE_NACK = 0x82;
constexpr uint8_t HA_ARB_LOSS = 0x83;
constexpr uint8_t HA_BUS_ERROR = 0x84;
constexpr uint8_t HA_BUS_TIMEOUT = 0x85;
constexpr uint8_t HA_LOG = 0x86;

// Kind of the last master operation: decides whether address 0xFF may continue it.
enum MasterOp : uint8_t {
    MASTER_OP_NONE = 0,
    MASTER_OP_TX_STOP = 1,
    MASTER_OP_TX_NOSTOP = 2,
    MASTER_OP_RX_STOP = 3,
    MASTER_OP_RX_NOSTOP = 4,
};

// The library's version in the link record: 211 for 2.11.
constexpr uint32_t I2C_DLL_VERSION = BUSLINK_DLL_VERSION;
constexpr uint32_t I2C_API_VERSION = 2;
constexpr uint32_t I2C_CMD_FRAME_SIZE = 20;
constexpr uint32_t I2C_RX_MSG_SIZE = 18;

// The link record at load: all zero but the idle status words and the versions.
constexpr I2CLinkParams I2CInitialRecord() {
    I2CLinkParams r{};
    r.MasterStatus = I2C_MASTER_IDLE;
    r.SlaveStatus = I2C_SLAVE_IDLE;
    r.DllVersion = I2C_DLL_VERSION;
    r.ApiVersion = I2C_API_VERSION;
    return r;
}

// The link record and the link state. One instance per process, owned by
// i2clink.cpp; it survives close and is overwritten by the next I2COpen.
struct I2CLinkState {
    I2CLinkParams Record = I2CInitialRecord();  // the link record: configuration and status words
    bool LinkOpen;                              // HA_OPEN_RSP arrived; cleared by close and teardown
    bool DataLinkOpen;                          // DLOpen accepted and DLClose not yet called
    MSGWnd AppWnd;                              // target of posted notifications
    uint8_t *lpvMasterRxBuf;                    // owned buffers, null when released
    uint8_t *lpvMasterTxBuf;
    uint8_t *lpvSlaveRxBuf;
    uint8_t *lpvSlaveTxBuf;
    uint8_t *lpMasterRxNext;    // next master receive byte; null until a receive is set up
    uint32_t MasterRxExpect;    // length of the master receive message; 0 = count-prefixed
    uint8_t *lpMasterTxNext;    // start of the next master transmit chunk; null = nothing to continue
    uint32_t MasterTxRemain;    // master transmit bytes not yet put into a chunk
    uint32_t MasterTxChunkLen;  // data bytes of the last master chunk sent
    uint8_t MasterTxStop;       // Stop of the master transmit under way
    uint8_t MasterLastOp;       // a MasterOp
    uint8_t *lpSlaveRxNext;     // next slave receive byte
    uint8_t *lpSlaveTxNext;     // start of the next slave chunk; null = none loaded or all sent
    uint32_t SlaveTxRemain;     // slave transmit bytes not yet sent
    uint8_t SlaveTxPending;     // 0, HA_SLAVE_TX_START or HA_SLAVE_TX_MORE not yet served
    // The adapter's answer to the last master command or CMD_OPEN. Once the
    // data link reports the command acknowledged, the answer must come within
    // the bus timeout plus the data link's own not-responding time.
    bool AnswerAwaited;      // the command went out and its answer is not in
    bool CmdUnacked;         // ... and the data link has not yet reported it acknowledged
    bool MasterRxActive;     // a master receive is outstanding: its data are taken once acknowledged
    uint32_t AnswerTimerId;  // the bound on the answer; 0 when none runs
    // Two command buffers. The data link resends from the one it was last
    // given until that frame's outcome, so each command is built in the other
    // one, and the two swap roles only when DLTxData accepts.
    uint8_t CmdFrame[2][I2C_CMD_FRAME_SIZE];
    uint8_t CmdHeld;                    // index of the frame the data link holds
    uint8_t RxMsgBuf[I2C_RX_MSG_SIZE];  // the adapter message being handled
    DLLinkParams DLParams;              // the record given to DLOpen
    uint32_t RxMode;                    // I2C_RX_TICK or I2C_RX_WIRE, for the next open
    // The thread whose queue runs the link, from the accepted I2COpen to the
    // data link's close. The only fields another thread may read: every
    // exported call looks at them first, to refuse calls from other threads.
    std::atomic<bool> Owned;
    std::atomic<pthread_t> Owner;
};

// The data link's event callback.
void I2CDataLinkEvent(uint32_t code);

// Tells the application a code that the caller has already stored in
// MasterStatus or SlaveStatus: posted message, else CallBack, else a NOTICE line.
void I2CNotify(uint32_t code);

// The unload hook: closes an open link, or stops a data link still running
// for an outstanding open. Runs as the library destructor, and at the end of
// the thread that opened the link (see i2clink.cpp).
void I2CUnload();

const I2CLinkState &I2CStateForTest();

// I2COpen on a device given by path instead of COM<ComPortNo>'s (null: as
// I2COpen), for the blocking layer; the path is read during the call only.
uint32_t I2COpenDevice(MSGWnd wnd, uintptr_t instance, I2CLinkParams *params, const char *devicePath);

// The data link's counts of what the line has shown since the last open.
void I2CGetLineStats(DLLineStats *dest);

// Why the port would not open at the last open that failed with I2C_ERR_OPEN_PARAM.
const PortOpenFailure &I2CPortFailure();
