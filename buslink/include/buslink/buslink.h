/*
 * buslink.h - drive an I2C bus through a Vantik serial I2C host adapter.
 *
 * One link per process, used from one thread: the thread that calls I2COpen
 * must keep dispatching its message queue (msgqueue.h), because the library's
 * 50 ms tick and every notification run from that dispatch.
 *
 * Every function returns at once with a code: 0 means accepted (the outcome
 * follows as a notification) or done; anything else is a refusal, listed
 * below. Notifications are posted to the window given to I2COpen as message
 * WmMsgNo (wParam = code, lParam = 0) when WmMsgNo is non-zero, else passed
 * to CallBack. Calls made from inside CallBack re-enter the library on the
 * same thread and are allowed.
 */
#ifndef BUSLINK_BUSLINK_H
#define BUSLINK_BUSLINK_H

#include <stdint.h>

#include "msgqueue.h"

#if defined(BUSLINK_BUILDING_LIBRARY)
#define BUSLINK_API __attribute__((visibility("default")))
#else
#define BUSLINK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Notification function: receives one I2C link code. */
typedef void (*I2CCallBackProc)(uint32_t code);

/*
 * Parameter and status record. Packed, little-endian, 107 bytes with 8-byte
 * pointers. The application fills the configuration part (ComPortNo to
 * SlaveTxBufSize) for I2COpen, which copies the record; I2CGetStatus copies
 * the library's record, status part included, back out. The texts and the
 * callback it points to must stay valid while the link is open.
 */
#pragma pack(push, 1)
typedef struct I2CLinkParams {
    uint8_t ComPortNo;        /* COM port 1..9 (see README for the device mapping) */
    uint8_t Reserved[8];      /* never read; copied in and out unchanged */
    uint32_t WmMsgNo;         /* message number for posted notifications: 0, 1 or 1024..65530; 0 = use CallBack */
    I2CCallBackProc CallBack; /* used when WmMsgNo is 0; may be NULL */
    const char *LogFilePath;  /* diagnostic log file; NULL or "" = no log */
    uint8_t LogLevel;         /* 0 = no log, 1..4 = detail (larger acts as 4); also sent to the adapter */
    uint32_t LogRewindLines;  /* the log rewinds after this many lines (at least 20) */
    uint8_t HostSlaveAddr;    /* the adapter's own slave address, 8-bit form, non-zero and even */
    uint32_t BusTimeOut;      /* bus timeout in ms; the adapter gets the low 16 bits */
    uint8_t MasterBitRate;    /* bit-rate selector: 1 or 2 */
    uint32_t MasterRxBufSize; /* below 512 becomes 512 */
    uint32_t MasterTxBufSize; /* below 512 becomes 512 */
    uint8_t MasterArbRetry;   /* not implemented; forced to 0 */
    uint8_t SlaveRxGCEnable;  /* non-zero: receive general-call messages */
    uint32_t SlaveRxBufSize;  /* 0 becomes 1; the adapter gets the low 16 bits */
    uint32_t SlaveTxBufSize;  /* below 512 becomes 512 */
    /* status part, written by the library */
    uint32_t MasterStatus;       /* master status or last master-side event code */
    uint32_t SlaveStatus;        /* slave status or last slave-side event code */
    uint32_t LinkOpen;           /* 1 while the link is open */
    uint32_t MasterTxCount;      /* bytes of the current master transmit reported done */
    uint32_t MasterRxMsgPresent; /* 1 while a complete master receive message waits */
    uint32_t MasterRxCount;      /* bytes in the master receive buffer */
    uint8_t SlaveTxRequest;      /* 1 after I2C_SLAVE_TX_REQUEST until I2CSlaveTx supplies data */
    uint32_t SlaveRxMsgPresent;  /* 1 while a complete slave receive message waits */
    uint32_t SlaveRxCount;       /* bytes in the slave receive buffer */
    uint32_t SlaveRxInfo;        /* information byte of the last slave receive message */
    uint32_t DllVersion;         /* library version, 211 = 2.11 */
    uint32_t ApiVersion;         /* interface version, 2 */
    uint32_t FirmwareVersion;    /* adapter firmware, 200 = 2.00; 0 until the link is open */
} I2CLinkParams;
#pragma pack(pop)

/* Status values */
#define I2C_MASTER_IDLE 0x101u
#define I2C_MASTER_BUSY 0x102u
#define I2C_SLAVE_IDLE  0x202u

/* Notified events (also stored in MasterStatus / SlaveStatus) */
#define I2C_OPEN_COMPLETE      0x111u
#define I2C_NOT_RESPONDING     0x112u
#define I2C_ADAPTER_BUSY       0x113u
#define I2C_BUS_ERROR          0x114u
#define I2C_SLAVE_NACK         0x115u
#define I2C_ARB_LOSS           0x116u
#define I2C_BUS_TIMEOUT        0x117u
#define I2C_MASTER_TX_COMPLETE 0x118u
#define I2C_MASTER_RX_COMPLETE 0x119u
#define I2C_SLAVE_RX_MSG       0x211u
#define I2C_SLAVE_TX_REQUEST   0x212u
#define I2C_SLAVE_ADDR_CHANGED 0x213u
#define I2C_SLAVE_GC_CHANGED   0x214u

/* Refusals (results) */
#define I2C_ERR_ALREADY_OPEN    0x301u
#define I2C_ERR_IN_PROGRESS     0x302u
#define I2C_ERR_LOG_OPEN        0x303u
#define I2C_ERR_PORT            0x304u
#define I2C_ERR_OPEN_PARAM      0x305u
#define I2C_ERR_MSG_NO          0x306u
#define I2C_ERR_SLAVE_ADDR      0x307u
#define I2C_ERR_BIT_RATE        0x308u
#define I2C_ERR_NO_MEMORY       0x309u
#define I2C_ERR_NOT_OPEN        0x321u
#define I2C_ERR_OP_IN_PROGRESS  0x322u
#define I2C_ERR_NOT_ACCEPTED    0x323u /* also notified when a continuation or slave chunk is refused */
#define I2C_ERR_LENGTH          0x324u
#define I2C_ERR_SYSTEM          0x325u
#define I2C_ERR_NACK_STOP       0x326u
#define I2C_ERR_FIRMWARE        0x327u
#define I2C_ERR_NULL_POINTER    0x331u
#define I2C_ERR_NOT_IMPLEMENTED 0x999u

/* Special 8-bit addresses */
#define I2C_GENERAL_CALL_ADDR 0x00u /* write only */
#define I2C_CONTINUE_ADDR     0xFFu /* continue the previous message that ended without a stop */

/* Starts opening the link: validates and copies *params, opens the log,
 * allocates the buffers, resets the adapter and begins the handshake.
 * 0: accepted, I2C_OPEN_COMPLETE or I2C_NOT_RESPONDING follows.
 * Else 0x301..0x309, or I2C_ERR_NULL_POINTER for a NULL params. */
BUSLINK_API uint32_t I2COpen(MSGWnd wnd, uintptr_t instance, I2CLinkParams *params);

/* Closes the link. 0: closed; I2C_ERR_NOT_OPEN: it was not open. */
BUSLINK_API uint32_t I2CClose(void);

/* Master write of TxLength bytes (copied at once) to SlaveAddr (8-bit, even;
 * 0x00 general call; 0xFF continues a write that ended without a stop).
 * Stop 0 leaves the bus held. Outcome: I2C_MASTER_TX_COMPLETE or a bus event. */
BUSLINK_API uint32_t I2CMasterTx(uint8_t SlaveAddr, const void *lpvTxData, uint32_t TxLength, uint8_t Stop);

/* Master read of RxLength (1..MasterRxBufSize) bytes. 0xFF continues a read
 * that ended without a stop. Outcome: I2C_MASTER_RX_COMPLETE, then I2CGetMasterRxMsg. */
BUSLINK_API uint32_t I2CMasterRx(uint32_t SlaveAddr, uint32_t RxLength, uint8_t Stop);

/* As I2CMasterRx with separate control of the last byte's acknowledge.
 * RxLength 0: the first byte read is a count N and N more bytes follow. */
BUSLINK_API uint32_t I2CMasterRxExt(uint32_t SlaveAddr, uint32_t RxLength, uint8_t Nack, uint8_t Stop);

/* Writes 1..12 bytes, then a repeated start and a read of RxLength bytes
 * (0: count-prefixed), in one command. Needs firmware 2.00 or later. */
BUSLINK_API uint32_t I2CMasterTxRx(uint32_t SlaveAddr, const void *lpvTxData, uint32_t TxLength, uint32_t RxLength,
                                   uint8_t Stop);

/* Copies the library's record, status part included, to *lpvParams. */
BUSLINK_API uint32_t I2CGetStatus(I2CLinkParams *lpvParams);

/* Copy out a complete received message (at most MaxLength bytes; the rest is
 * dropped) and free its buffer. Return the number of bytes copied; 0 when
 * nothing was copied (the log says why). */
BUSLINK_API uint32_t I2CGetMasterRxMsg(uint32_t MaxLength, void *lpvDest);
BUSLINK_API uint32_t I2CGetSlaveRxMsg(uint32_t MaxLength, void *lpvDest);

/* Loads the message that an external master reads from the adapter (copied
 * at once); sent at once when the adapter has asked (I2C_SLAVE_TX_REQUEST). */
BUSLINK_API uint32_t I2CSlaveTx(const void *lpvTxData, uint32_t TxLength);

/* Change the adapter's own slave address (8-bit, non-zero, even) or its
 * general-call reception. Outcome: I2C_SLAVE_ADDR_CHANGED / I2C_SLAVE_GC_CHANGED. */
BUSLINK_API uint32_t I2CChangeSlaveAddress(uint8_t NewSlaveAddr);
BUSLINK_API uint32_t I2CChangeSlaveGCEnable(uint8_t GCEnable);

#ifdef __cplusplus
}
#endif

#endif
