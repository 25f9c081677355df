/**
 * @mainpage buslink
 *
 * buslink drives an I2C bus through a Vantik serial I2C host adapter: twelve
 * C functions (buslink.h) on top of a per-thread message queue (msgqueue.h),
 * and a blocking layer over them for programs and bindings that want one
 * call, one result (bus.h).
 *
 * @section threading Threading and dispatch
 *
 * One link per process, used from one thread: the thread that calls I2COpen
 * must keep dispatching its message queue (msgqueue.h), because the library's
 * 50 ms tick and every notification run from that dispatch (and, at wire
 * speed, see I2CSetReceiveMode, the reading of the serial port).
 *
 * Every function returns at once with a code: 0 means accepted (the outcome
 * follows as a notification) or done; anything else is a refusal, listed
 * below. Notifications are posted to the window given to I2COpen as message
 * WmMsgNo (wParam = code, lParam = 0) when WmMsgNo is non-zero, else passed
 * to CallBack. Calls made from inside CallBack re-enter the library on the
 * same thread and are allowed.
 *
 * Nothing in the library is locked: call every function from the thread that
 * called I2COpen. From the accepted I2COpen until the link is closed (by
 * I2CClose or after I2C_NOT_RESPONDING), a call from any other thread is
 * refused: it returns I2C_ERR_SYSTEM (the two message collectors return 0),
 * changes nothing and writes "I2C Link: FAILURE - Call Not on the Thread That
 * Opened the Link." into the log. Calls from inside CallBack run on the
 * opening thread and are allowed. Once the link is closed, any one thread may
 * open it again. A program that ends with the link open still closes it,
 * when the opening thread ends or when the library is unloaded.
 *
 * @section codes Return codes
 *
 * All functions but the two message collectors return one 32-bit code:
 *
 * - 0: accepted (a command went to the adapter; its outcome follows as a
 *   notification) or done (nothing to wait for).
 * - A refusal, one of the I2C_ERR_ codes: nothing was sent and nothing will
 *   be notified for this call. Each function lists its refusals in the order
 *   it checks them, so when several apply the first listed is returned. Each
 *   refusal writes one log line that names the reason. Before all of them,
 *   every function refuses a call from a thread other than the one that
 *   opened the link with I2C_ERR_SYSTEM (see @ref threading).
 *
 * I2CGetMasterRxMsg and I2CGetSlaveRxMsg return a byte count instead; 0 when
 * nothing was copied, and the log says why.
 *
 * @section notifications Notifications
 *
 * The outcome of an accepted operation, and every event of the bus or the
 * adapter, arrives later as one code: I2C_OPEN_COMPLETE to
 * I2C_MASTER_RX_COMPLETE, I2C_SLAVE_RX_MSG to I2C_SLAVE_GC_CHANGED, and
 * I2C_ERR_NOT_ACCEPTED (the one refusal code that is also notified). Before a
 * code is notified it is stored in MasterStatus (0x1xx and 0x323) or
 * SlaveStatus (0x2xx) of the record, which I2CGetStatus reads.
 *
 * It is delivered in one of three ways, chosen by the record given to I2COpen:
 * - WmMsgNo non-zero: posted to the window given to I2COpen as message
 *   WmMsgNo with wParam = code and lParam = 0, in the order produced. With
 *   no window (NULL) it is posted to the opening thread's own queue, where
 *   MSGPeekMessage returns it with wnd NULL. A post that is refused (unknown
 *   or destroyed window, full queue) loses the notification and writes
 *   "I2C Link: FAILURE - PostMessage NOT Accepted." into the log.
 * - else CallBack non-NULL: CallBack(code), called from inside the library's
 *   dispatch; the library has finished its own changes for the event before
 *   it calls.
 * - else: dropped, with a NOTICE line in the log.
 *
 * @section answers The adapter's answers
 *
 * The open, every master transfer and the slave address and general-call
 * changes wait for the adapter's answer, and the wait is bounded: from the
 * moment the adapter has acknowledged the command, its answer (during a long
 * receive: its next part) must come within BusTimeOut (the low 16 bits, as
 * the adapter gets it) plus 9 s. Otherwise I2C_NOT_RESPONDING is notified and
 * the link is closed, as when the adapter stops acknowledging frames. A live
 * adapter answers within its own bus timeout and never meets the bound, and
 * nothing extra goes on the line. Slave-side waits, which wait for an
 * external master, have no bound.
 *
 * An answer is taken whether or not the adapter's acknowledgement of its
 * command has been seen: the answer may overtake an ACK that was lost on the
 * line, and the data link recovers that ACK with a RACK. Answers that cannot
 * belong to the operation under way are acknowledged, logged with a WARNING
 * line and dropped: master receive data while a complete message still waits
 * for I2CGetMasterRxMsg or while no receive is outstanding, a transmit answer
 * (the adapter's request for the next chunk, or its report that the write is
 * done) while no write is outstanding, and HA_OPEN_RSP on a link that is
 * already open. A message shorter than its layout is logged and not
 * acknowledged, so that the adapter sends it again. After a NACK of the
 * library, or an ACK that repeats the character the adapter has seen (the
 * answer to its RACK), the adapter may send the frame it had on the line
 * once more; a frame equal to the one taken last then is acknowledged and
 * dropped, once (a real frame with the same bytes is sent again and taken).
 * A master command or slave setting change that the adapter took more than
 * once (it answered with its old ACK character unasked) would be answered
 * more than once: the link is closed with I2C_NOT_RESPONDING instead, so that
 * the later answers cannot pass for the next operation's.
 * The line's 8-bit checksum cannot show every fault (a lost 0x00 byte), so
 * verify what matters, such as what was written to a memory. README.md,
 * "Where the library differs from the protocol's words", lists every such
 * rule with its reason.
 *
 * @section versions Versions
 *
 * This is library version 2.11 (DllVersion 211, shared library
 * libbuslink.so.2 on Linux, buslink.dll on Windows) of interface version 2
 * (ApiVersion 2). Everything in
 * buslink.h exists since interface version 2.0. Version numbers read as
 * value / 100 and value % 100: 211 is 2.11, adapter firmware 200 is 2.00.
 * I2CMasterTxRx, and I2CMasterRxExt with Nack and Stop differing, need
 * adapter firmware 2.00 or later (FirmwareVersion, known from
 * I2C_OPEN_COMPLETE on).
 *
 * @section debugging Debugging: the log
 *
 * The library never prints. With LogFilePath set and LogLevel 1 to 4, I2COpen
 * creates (mode 0644 less the umask) or truncates that file and every layer
 * writes into it until the link closes: level 1 opening, closing and
 * failures; 2 warnings, notices and main events; 3 frame detail; 4 every byte
 * on the serial line. Each line is "HH:MM:SS Ln: text", at most 80
 * characters, ending in CR LF; every function's call and every refusal has
 * its line. After LogRewindLines lines (at least 20) the file rewinds to just
 * behind its header, so it never grows without bound. LogLevel is also sent
 * to the adapter, whose own log text appears as "H/A Log:" lines.
 *
 * The log is never opened through another user's symlink in a sticky
 * world-writable folder such as /tmp (a link of the caller, of the folder's
 * owner or of root is followed, as the kernel's fs.protected_symlinks rule
 * does), nor through one more hard link of a file there; I2COpen then fails
 * with I2C_ERR_LOG_OPEN and touches no file. The check covers every link on
 * the way to the file. Anything but a regular file at the path (a FIFO, a
 * device, a folder) is refused the same way, at once and untouched: opening a
 * FIFO for writing would wait for a reader for ever.
 */
/**
 * @file buslink.h
 * @brief The twelve functions, the parameter and status record and the codes.
 */
#ifndef BUSLINK_BUSLINK_H
#define BUSLINK_BUSLINK_H

#include <stdint.h>

#include "msgqueue.h"

/** Marks a function that the shared library exports: on Windows exported
 *  from buslink.dll and imported by its users (define BUSLINK_STATIC when the
 *  library's objects are linked into the program itself).
 *
 *  Calling convention on Windows, 32-bit and 64-bit alike: every function of
 *  these headers, and the CallBack it calls, uses the C convention, __cdecl
 *  (the caller removes the arguments), the compilers' default. buslink.dll
 *  exports the names undecorated, as declared (I2COpen, never _I2COpen or
 *  I2COpen@12), so that GetProcAddress(dll, "I2COpen") and a .def file find
 *  them. A 32-bit program compiled with another default convention (MSVC's
 *  /Gz or /Gr) declares its CallBack and any function pointer to these
 *  functions __cdecl. */
#if defined(_WIN32)
#if defined(BUSLINK_BUILDING_LIBRARY)
#define BUSLINK_API __declspec(dllexport)
#elif defined(BUSLINK_STATIC)
#define BUSLINK_API
#else
#define BUSLINK_API __declspec(dllimport)
#endif
#elif defined(BUSLINK_BUILDING_LIBRARY)
#define BUSLINK_API __attribute__((visibility("default")))
#else
#define BUSLINK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Notification function: receives one I2C link code (see @ref notifications).
 * @since 2.0
 */
typedef void (*I2CCallBackProc)(uint32_t code);

/**
 * Parameter and status record. Packed, little-endian: 99 bytes with 4-byte
 * pointers (32-bit Windows, the interface's own layout), 107 with 8-byte
 * pointers, where each field behind CallBack and LogFilePath lies 4 bytes
 * further per pointer. The application fills the configuration part (ComPortNo to
 * SlaveTxBufSize) for I2COpen, which copies the record; I2CGetStatus copies
 * the library's record, status part included, back out. The texts and the
 * callback it points to must stay valid while the link is open.
 * @since 2.0
 */
#pragma pack(push, 1)
typedef struct I2CLinkParams {
    uint8_t ComPortNo;        /**< COM port 1..9 (see README for the device mapping) */
    uint8_t Reserved[8];      /**< never read; copied in and out unchanged */
    uint32_t WmMsgNo;         /**< message number for posted notifications: 0, 1 or 1024..65530; 0 = use CallBack */
    I2CCallBackProc CallBack; /**< used when WmMsgNo is 0; may be NULL */
    const char *LogFilePath;  /**< diagnostic log file; NULL or "" = no log */
    uint8_t LogLevel;         /**< 0 = no log, 1..4 = detail (larger acts as 4); also sent to the adapter */
    uint32_t LogRewindLines;  /**< the log rewinds after this many lines (at least 20) */
    uint8_t HostSlaveAddr;    /**< the adapter's own slave address, 8-bit form, non-zero and even */
    uint32_t BusTimeOut;      /**< bus timeout in ms; the adapter gets the low 16 bits */
    uint8_t MasterBitRate;    /**< bit-rate selector: 1 or 2 */
    uint32_t MasterRxBufSize; /**< below 512 becomes 512 */
    uint32_t MasterTxBufSize; /**< below 512 becomes 512 */
    uint8_t MasterArbRetry;   /**< not implemented; forced to 0 */
    uint8_t SlaveRxGCEnable;  /**< non-zero: receive general-call messages */
    uint32_t SlaveRxBufSize;  /**< 0 becomes 1; the adapter gets the low 16 bits */
    uint32_t SlaveTxBufSize;  /**< below 512 becomes 512 */
    /* status part, written by the library */
    uint32_t MasterStatus;       /**< master status or last master-side event code */
    uint32_t SlaveStatus;        /**< slave status or last slave-side event code */
    uint32_t LinkOpen;           /**< 1 while the link is open */
    uint32_t MasterTxCount;      /**< bytes of the current master transmit reported done */
    uint32_t MasterRxMsgPresent; /**< 1 while a complete master receive message waits */
    uint32_t MasterRxCount;      /**< bytes in the master receive buffer */
    uint8_t SlaveTxRequest;      /**< 1 after I2C_SLAVE_TX_REQUEST until I2CSlaveTx supplies data */
    uint32_t SlaveRxMsgPresent;  /**< 1 while a complete slave receive message waits */
    uint32_t SlaveRxCount;       /**< bytes in the slave receive buffer */
    uint32_t SlaveRxInfo;        /**< information byte of the last slave receive message */
    uint32_t DllVersion;         /**< library version, 211 = 2.11 */
    uint32_t ApiVersion;         /**< interface version, 2 */
    uint32_t FirmwareVersion;    /**< adapter firmware, 200 = 2.00; 0 until the link is open */
} I2CLinkParams;
#pragma pack(pop)

/* The record crosses the library boundary: a compiler that lays it out in
 * any other way (91 bytes and two pointers, no padding) stops here. */
#if defined(__cplusplus)
static_assert(sizeof(I2CLinkParams) == 91 + 2 * sizeof(void *), "I2CLinkParams must be packed");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(I2CLinkParams) == 91 + 2 * sizeof(void *), "I2CLinkParams must be packed");
#endif

/** @name Status values
 *  Values of MasterStatus and SlaveStatus while no event is recorded there.
 *  @{ */
#define I2C_MASTER_IDLE 0x101u /**< master side: nothing outstanding; a new operation may start */
#define I2C_MASTER_BUSY 0x102u /**< master side: the open, a master transfer or a slave setting change is outstanding */
#define I2C_SLAVE_IDLE  0x202u /**< slave side: no slave event recorded */
/** @} */

/** @name Notified events (also stored in MasterStatus / SlaveStatus)
 *  @{ */
#define I2C_OPEN_COMPLETE      0x111u /**< the adapter answered the open: the link is open, FirmwareVersion set */
#define I2C_NOT_RESPONDING     0x112u /**< the adapter did not answer or stopped; the link is closed, I2COpen again */
#define I2C_ADAPTER_BUSY       0x113u /**< the adapter was busy and did not take the master transfer */
#define I2C_BUS_ERROR          0x114u /**< a bus error ended the master transfer */
#define I2C_SLAVE_NACK         0x115u /**< the addressed slave did not acknowledge (absent, or busy writing) */
#define I2C_ARB_LOSS           0x116u /**< another master won the bus arbitration; the transfer did not finish */
#define I2C_BUS_TIMEOUT        0x117u /**< bus acquisition or a byte transfer took longer than BusTimeOut */
#define I2C_MASTER_TX_COMPLETE 0x118u /**< master transmit done; MasterTxCount holds the bytes reported */
#define I2C_MASTER_RX_COMPLETE 0x119u /**< master receive done; collect it with I2CGetMasterRxMsg */
#define I2C_SLAVE_RX_MSG       0x211u /**< an external master wrote to the adapter; collect it with I2CGetSlaveRxMsg */
#define I2C_SLAVE_TX_REQUEST   0x212u /**< an external master reads from the adapter; answer with I2CSlaveTx */
#define I2C_SLAVE_ADDR_CHANGED 0x213u /**< the adapter took its new own slave address */
#define I2C_SLAVE_GC_CHANGED   0x214u /**< the adapter took the new general-call setting */
/** @} */

/** @name Refusals (results)
 *  @{ */
#define I2C_ERR_ALREADY_OPEN    0x301u /**< I2COpen: the link is already open */
#define I2C_ERR_IN_PROGRESS     0x302u /**< I2COpen: an open, a master operation or a slave request is outstanding */
#define I2C_ERR_LOG_OPEN        0x303u /**< I2COpen: the log file could not be created */
#define I2C_ERR_PORT            0x304u /**< I2COpen: ComPortNo is not 1..9 */
#define I2C_ERR_OPEN_PARAM      0x305u /**< I2COpen: the serial port could not be opened or set up (see the log) */
#define I2C_ERR_MSG_NO          0x306u /**< I2COpen: WmMsgNo is not 0, 1 or 1024..65530 */
#define I2C_ERR_SLAVE_ADDR      0x307u /**< invalid address: zero, odd, a general-call read, or nothing to continue */
#define I2C_ERR_BIT_RATE        0x308u /**< I2COpen: MasterBitRate is not 1 or 2 */
#define I2C_ERR_NO_MEMORY       0x309u /**< I2COpen: a message buffer could not be allocated */
#define I2C_ERR_NOT_OPEN        0x321u /**< the link is not open (closed, still opening, or after I2C_NOT_RESPONDING) */
#define I2C_ERR_OP_IN_PROGRESS  0x322u /**< another operation is outstanding, or the slave transmit buffer is in use */
#define I2C_ERR_NOT_ACCEPTED    0x323u /**< the data link did not take the command; also notified for a later chunk */
#define I2C_ERR_LENGTH          0x324u /**< a length is zero where that is not allowed, or too large */
#define I2C_ERR_SYSTEM          0x325u /**< an internal buffer is missing, or the call is not on the opener's thread */
#define I2C_ERR_NACK_STOP       0x326u /**< I2CMasterRxExt: Nack 0 with Stop non-zero */
#define I2C_ERR_FIRMWARE        0x327u /**< needs adapter firmware 2.00 (FirmwareVersion is 0 until the link opens) */
#define I2C_ERR_NULL_POINTER    0x331u /**< a pointer argument is NULL */
#define I2C_ERR_NOT_IMPLEMENTED 0x999u /**< reserved for "not implemented"; no function returns it */
/** @} */

/** @name Special 8-bit addresses
 *  @{ */
#define I2C_GENERAL_CALL_ADDR 0x00u /**< general call: write only */
#define I2C_CONTINUE_ADDR     0xFFu /**< continue the previous message that ended without a stop */
/** @} */

/** @name Receive modes (I2CSetReceiveMode)
 *  @{ */
#define I2C_RX_TICK 0u /**< default: the port is read by the 50 ms tick */
#define I2C_RX_WIRE 1u /**< the port is read as soon as it has bytes */
/** @} */

/**
 * @brief Chooses when the links opened from now on read the serial port.
 *
 * With I2C_RX_TICK, the default, the port is read by the library's 50 ms
 * tick, which takes at most one frame a tick: a page write costs two ticks.
 * With I2C_RX_WIRE the thread's queue also watches the port, and every frame
 * is taken and answered as soon as it has arrived, so that a transfer runs at
 * the speed of the line. For the same calls and the same answers of the
 * adapter both modes put the same bytes on the line, and both keep the same
 * times: 1 s between INIT frames and 10 s for the open, 5 s for an
 * acknowledgement, 9 s after a frame went out until I2C_NOT_RESPONDING.
 * At wire speed the queue's descriptor (MSGQueueFd) is also readable while
 * the port has bytes, so an application's loop needs no change; the items
 * MSGPeekMessage then hands out have wnd NULL and message 0 and only need
 * dispatching. Inside a frame the thread is not woken for each byte: the
 * port is looked at again when the rest of the frame can have crossed the
 * line (on Linux, on a thread that has not asked for MSGQueueFd). Nothing else
 * changes, no field of I2CLinkParams in particular; the open names the mode
 * in the log.
 *
 * @param[in] mode I2C_RX_TICK or I2C_RX_WIRE.
 * @return 0, or the first refusal that applies, in the order checked:
 * @retval 0 Set: it holds for every I2COpen from now on, until changed.
 * @retval I2C_ERR_ALREADY_OPEN A link is open or still opening; the mode
 *         stays as it was. Close the link first.
 * @retval I2C_ERR_OPEN_PARAM mode is neither I2C_RX_TICK nor I2C_RX_WIRE.
 * @par Notifications
 * None.
 * @since 2.11
 */
BUSLINK_API uint32_t I2CSetReceiveMode(uint32_t mode);

/**
 * @brief Starts opening the link: validates and copies *params, opens the
 * log, allocates the buffers, resets the adapter and begins the handshake.
 *
 * The link is open only when I2C_OPEN_COMPLETE arrives; until then the other
 * operations are refused as not open. From the log check on, a refusal leaves
 * nothing open or allocated and MasterStatus at I2C_MASTER_IDLE, while the
 * library's record (I2CGetStatus) already holds the new configuration.
 *
 * @param[in] wnd A window of this thread (MSGCreateWindow, or on Windows any
 *            window of the application's) that receives the
 *            posted notifications when WmMsgNo is non-zero, or NULL: then
 *            they are posted to this thread's queue with wnd NULL (or, with
 *            WmMsgNo 0, CallBack is used). With WmMsgNo non-zero and a window
 *            that is unknown or destroyed every notification is lost (the log
 *            says so).
 * @param[in] instance Any value; only logged.
 * @param[in] params The configuration part of the record (see I2CLinkParams);
 *            copied, so it may go away after the call. Must not be NULL.
 * @return 0, or the first refusal that applies, in the order checked:
 * @retval 0 Accepted: the reset and handshake run; one of the notifications
 *         below follows.
 * @retval I2C_ERR_IN_PROGRESS An open still waits for the adapter, a master
 *         operation or change is outstanding, or a slave transmit request
 *         is pending. Nothing changes.
 * @retval I2C_ERR_ALREADY_OPEN The link is open; it stays open, and
 *         MasterStatus becomes I2C_MASTER_IDLE.
 * @retval I2C_ERR_NULL_POINTER params is NULL.
 * @retval I2C_ERR_LOG_OPEN A log was asked for (LogFilePath not empty,
 *         LogLevel non-zero) and the file cannot be created, is not a
 *         regular file, or would be reached through a link that is not to
 *         be trusted (see @ref debugging).
 * @retval I2C_ERR_PORT ComPortNo is not 1..9.
 * @retval I2C_ERR_MSG_NO WmMsgNo is not 0, 1 or 1024..65530.
 * @retval I2C_ERR_SLAVE_ADDR HostSlaveAddr is 0 or odd.
 * @retval I2C_ERR_BIT_RATE MasterBitRate is not 1 or 2.
 * @retval I2C_ERR_NO_MEMORY A message buffer cannot be allocated.
 * @retval I2C_ERR_OPEN_PARAM The data link did not start: the serial device
 *         cannot be opened or set up (missing, no permission, in use by
 *         another program) or no timer can be had; the log says which.
 * @par Notifications
 * I2C_OPEN_COMPLETE once the adapter has answered (FirmwareVersion is then
 * known), or I2C_NOT_RESPONDING when the adapter does not answer the reset and
 * handshake within 10 s or stops acknowledging; everything is closed by then,
 * and I2COpen may be called again, also from inside the callback. An adapter
 * that takes the open message but never answers it meets the bound on its
 * answer (see @ref answers): I2C_NOT_RESPONDING.
 * @since 2.0
 */
BUSLINK_API uint32_t I2COpen(MSGWnd wnd, uintptr_t instance, I2CLinkParams *params);

/**
 * @brief Closes the link.
 *
 * Frees the message buffers in every case (a received message not yet
 * collected is lost). Allowed from inside the callback.
 *
 * @return 0, or a refusal:
 * @retval 0 Closed: the adapter was told (not awaited), the port is closed
 *         with DTR and RTS dropped, the log is closed.
 * @retval I2C_ERR_NOT_OPEN The link was not open. An open still waiting for
 *         the adapter is abandoned: port and log are closed and no
 *         notification of it follows.
 * @par Notifications
 * None.
 * @since 2.0
 */
BUSLINK_API uint32_t I2CClose(void);

/**
 * @brief Master write of TxLength bytes to a slave, with or without a stop.
 *
 * The bytes are copied at once; a message longer than 16 bytes goes out in
 * chunks of 16, each sent when the adapter asks for it. A refusal after the
 * continuation check still counts as the last master operation: its Stop
 * decides whether a later I2C_CONTINUE_ADDR is taken.
 *
 * @param[in] SlaveAddr The slave's 8-bit write address (7-bit address shifted
 *            left, even); I2C_GENERAL_CALL_ADDR writes a general call;
 *            I2C_CONTINUE_ADDR continues the previous I2CMasterTx that ended
 *            with Stop 0, once its I2C_MASTER_TX_COMPLETE has arrived.
 * @param[in] lpvTxData The bytes to write. Must not be NULL, not even with
 *            TxLength 0.
 * @param[in] TxLength 0..MasterTxBufSize; 0 writes the address alone (a probe).
 * @param[in] Stop Non-zero: the message ends with a stop. 0: it ends without
 *            one, the bus stays held, and I2CMasterTx to I2C_CONTINUE_ADDR
 *            continues it.
 * @return 0, or the first refusal that applies, in the order checked:
 * @retval 0 Accepted: MasterStatus is I2C_MASTER_BUSY until the outcome.
 * @retval I2C_ERR_NOT_OPEN The link is not open.
 * @retval I2C_ERR_OP_IN_PROGRESS A master operation or change is outstanding
 *         (not checked for I2C_CONTINUE_ADDR), or a slave transmit request is
 *         pending.
 * @retval I2C_ERR_SLAVE_ADDR I2C_CONTINUE_ADDR, but the last master operation
 *         was not an I2CMasterTx with Stop 0. Checked after I2C_ERR_SYSTEM:
 *         SlaveAddr is odd (the message is loaded by then, but not sent).
 * @retval I2C_ERR_NULL_POINTER lpvTxData is NULL.
 * @retval I2C_ERR_LENGTH TxLength is above MasterTxBufSize.
 * @retval I2C_ERR_SYSTEM The master transmit buffer is missing.
 * @retval I2C_ERR_NOT_ACCEPTED The data link still waits for the
 *         acknowledgement of an earlier frame; try again later.
 * @par Notifications
 * One of: I2C_MASTER_TX_COMPLETE; I2C_SLAVE_NACK, I2C_ARB_LOSS, I2C_BUS_ERROR,
 * I2C_BUS_TIMEOUT or I2C_ADAPTER_BUSY from the adapter; I2C_ERR_NOT_ACCEPTED
 * when a later chunk could not be sent or the adapter ended the message before
 * its last chunk (the message is then not complete on the bus);
 * I2C_NOT_RESPONDING.
 * @since 2.0
 */
BUSLINK_API uint32_t I2CMasterTx(uint8_t SlaveAddr, const void *lpvTxData, uint32_t TxLength, uint8_t Stop);

/**
 * @brief Master read of RxLength bytes from a slave.
 *
 * Once the checks have passed, a master receive message not yet collected is
 * dropped, and the new one fills the buffer from its start. A refusal after
 * the address checks still counts as the last master operation: its Stop
 * decides whether a later I2C_CONTINUE_ADDR is taken.
 *
 * @param[in] SlaveAddr The slave's 8-bit write address, even and not
 *            I2C_GENERAL_CALL_ADDR; or I2C_CONTINUE_ADDR to continue a read
 *            that ended with Stop 0. The checks use the whole value, the
 *            command carries its low 8 bits.
 * @param[in] RxLength 1..MasterRxBufSize, and at most 65535.
 * @param[in] Stop Non-zero: a stop follows the last byte. 0: the bus stays
 *            held, and a read from I2C_CONTINUE_ADDR continues.
 * @return 0, or the first refusal that applies, in the order checked:
 * @retval 0 Accepted: MasterStatus is I2C_MASTER_BUSY until the outcome.
 * @retval I2C_ERR_OP_IN_PROGRESS A master operation or change is
 *         outstanding, or a slave transmit request is pending.
 * @retval I2C_ERR_NOT_OPEN The link is not open.
 * @retval I2C_ERR_SLAVE_ADDR SlaveAddr is 0 or odd, or I2C_CONTINUE_ADDR with
 *         no receive since the open or a last master operation that was not a
 *         receive with Stop 0.
 * @retval I2C_ERR_LENGTH RxLength is 0, above MasterRxBufSize or above 65535.
 * @retval I2C_ERR_SYSTEM The master receive buffer is missing.
 * @retval I2C_ERR_NOT_ACCEPTED The data link still waits for the
 *         acknowledgement of an earlier frame; try again later.
 * @par Notifications
 * One of: I2C_MASTER_RX_COMPLETE, after which I2CGetMasterRxMsg collects the
 * bytes; I2C_SLAVE_NACK, I2C_ARB_LOSS, I2C_BUS_ERROR, I2C_BUS_TIMEOUT or
 * I2C_ADAPTER_BUSY from the adapter; I2C_NOT_RESPONDING.
 * @since 2.0
 */
BUSLINK_API uint32_t I2CMasterRx(uint32_t SlaveAddr, uint32_t RxLength, uint8_t Stop);

/**
 * @brief As I2CMasterRx, with separate control of the last byte's
 * acknowledge, and with a count-prefixed form.
 *
 * - Nack 0, Stop 0: the last byte is acknowledged, no stop (any firmware).
 * - Nack non-zero, Stop non-zero: the last byte is not acknowledged, then a
 *   stop (any firmware).
 * - Nack non-zero, Stop 0: not acknowledged, no stop; firmware 2.00 or later.
 * - Nack 0, Stop non-zero: invalid.
 *
 * @param[in] SlaveAddr As for I2CMasterRx.
 * @param[in] RxLength 0..MasterRxBufSize, and at most 65535. 0: the first
 *            byte read is a count N and N more bytes follow; the message is
 *            N + 1 bytes long, the count included.
 * @param[in] Nack Non-zero: the last byte is not acknowledged (the usual end
 *            of a read). 0: it is acknowledged, for a read that continues.
 * @param[in] Stop As for I2CMasterRx.
 * @return 0, or the first refusal that applies, in the order checked:
 * @retval 0 Accepted: MasterStatus is I2C_MASTER_BUSY until the outcome.
 * @retval I2C_ERR_OP_IN_PROGRESS A master operation or change is
 *         outstanding, or a slave transmit request is pending.
 * @retval I2C_ERR_NOT_OPEN The link is not open.
 * @retval I2C_ERR_SLAVE_ADDR As for I2CMasterRx.
 * @retval I2C_ERR_NACK_STOP Nack is 0 and Stop is non-zero.
 * @retval I2C_ERR_FIRMWARE Nack non-zero with Stop 0 on firmware below 2.00.
 * @retval I2C_ERR_LENGTH RxLength is above MasterRxBufSize or above 65535.
 * @retval I2C_ERR_SYSTEM The master receive buffer is missing.
 * @retval I2C_ERR_NOT_ACCEPTED The data link still waits for the
 *         acknowledgement of an earlier frame; try again later.
 * @par Notifications
 * As for I2CMasterRx.
 * @since 2.0
 */
BUSLINK_API uint32_t I2CMasterRxExt(uint32_t SlaveAddr, uint32_t RxLength, uint8_t Nack, uint8_t Stop);

/**
 * @brief Writes 1..12 bytes, then a repeated start and a read of RxLength
 * bytes, in one command (a register read). Needs firmware 2.00 or later.
 *
 * The bytes are copied into the command at once. Nothing can be continued
 * after it with I2C_CONTINUE_ADDR, nor after a refusal past its address checks.
 *
 * @param[in] SlaveAddr The slave's 8-bit write address: even, not
 *            I2C_GENERAL_CALL_ADDR, not I2C_CONTINUE_ADDR. The checks use the
 *            whole value, the command carries its low 8 bits.
 * @param[in] lpvTxData The bytes to write. Must not be NULL.
 * @param[in] TxLength 1..12.
 * @param[in] RxLength 0..MasterRxBufSize, and at most 65535; 0 is
 *            count-prefixed as in I2CMasterRxExt.
 * @param[in] Stop Non-zero: a stop follows the read. 0: the bus stays held.
 * @return 0, or the first refusal that applies, in the order checked:
 * @retval 0 Accepted: MasterStatus is I2C_MASTER_BUSY until the outcome.
 * @retval I2C_ERR_FIRMWARE FirmwareVersion is below 200: older firmware, or
 *         the link has not opened yet (checked first, so before
 *         I2C_ERR_NOT_OPEN).
 * @retval I2C_ERR_OP_IN_PROGRESS A master operation or change is
 *         outstanding, or a slave transmit request is pending.
 * @retval I2C_ERR_NOT_OPEN The link is not open.
 * @retval I2C_ERR_SLAVE_ADDR SlaveAddr is 0, I2C_CONTINUE_ADDR or odd.
 * @retval I2C_ERR_LENGTH TxLength is 0. Checked after I2C_ERR_NULL_POINTER:
 *         TxLength is above 12, or RxLength above MasterRxBufSize or 65535.
 * @retval I2C_ERR_NULL_POINTER lpvTxData is NULL.
 * @retval I2C_ERR_SYSTEM The master receive buffer is missing.
 * @retval I2C_ERR_NOT_ACCEPTED The data link still waits for the
 *         acknowledgement of an earlier frame; try again later.
 * @par Notifications
 * As for I2CMasterRx: the outcome is reported as a receive.
 * @since 2.0
 */
BUSLINK_API uint32_t I2CMasterTxRx(uint32_t SlaveAddr, const void *lpvTxData, uint32_t TxLength, uint32_t RxLength,
                                   uint8_t Stop);

/**
 * @brief Copies the library's record, status part included, to *lpvParams.
 *
 * Works whether the link is open or not; before the first I2COpen the record
 * holds its initial values (MasterStatus I2C_MASTER_IDLE, SlaveStatus
 * I2C_SLAVE_IDLE, DllVersion, ApiVersion, the rest 0).
 *
 * @param[out] lpvParams Where the whole record is copied.
 * @return 0, or a refusal:
 * @retval 0 Copied.
 * @retval I2C_ERR_NULL_POINTER lpvParams is NULL.
 * @par Notifications
 * None.
 * @since 2.0
 */
BUSLINK_API uint32_t I2CGetStatus(I2CLinkParams *lpvParams);

/**
 * @brief Copies out the complete master receive message (at most MaxLength
 * bytes; the rest is dropped) and frees its buffer.
 *
 * A message is present from I2C_MASTER_RX_COMPLETE until it is collected or
 * the next master receive is accepted; the bytes of a message still arriving
 * cannot be had.
 *
 * @param[in] MaxLength Room in lpvDest, in bytes.
 * @param[out] lpvDest Where the bytes go.
 * @return The number of bytes copied; the message is gone then. 0 when
 *         nothing was copied (the log says why), for the first that applies:
 *         the link is not open; MaxLength is 0 or lpvDest is NULL (the message
 *         stays); no complete message is present.
 * @par Notifications
 * None.
 * @since 2.0
 */
BUSLINK_API uint32_t I2CGetMasterRxMsg(uint32_t MaxLength, void *lpvDest);

/**
 * @brief Copies out the complete slave receive message (at most MaxLength
 * bytes; the rest is dropped) and frees its buffer.
 *
 * While a message waits here, the adapter holds back what an external master
 * writes next; collecting it lets the next message in. SlaveRxInfo of the
 * record holds the message's information byte.
 *
 * @param[in] MaxLength Room in lpvDest, in bytes.
 * @param[out] lpvDest Where the bytes go.
 * @return The number of bytes copied; the message is gone then. 0 when
 *         nothing was copied (the log says why), for the first that applies:
 *         the link is not open; MaxLength is 0 or lpvDest is NULL (the message
 *         stays); no complete message is present. A message without data
 *         bytes (SlaveRxCount 0) is taken and also gives 0.
 * @par Notifications
 * None.
 * @since 2.0
 */
BUSLINK_API uint32_t I2CGetSlaveRxMsg(uint32_t MaxLength, void *lpvDest);

/**
 * @brief Loads the message that an external master reads from the adapter
 * (copied at once); sent at once when the adapter has asked
 * (I2C_SLAVE_TX_REQUEST).
 *
 * A message loaded before the adapter asks is sent on its next request
 * without I2C_SLAVE_TX_REQUEST. It goes out 16 bytes per request of the
 * adapter; once all of it is on its way the buffer takes the next message.
 * Not refused while a master transfer is outstanding.
 *
 * @param[in] lpvTxData The bytes. Must not be NULL.
 * @param[in] TxLength 1..SlaveTxBufSize.
 * @return 0, or the first refusal that applies, in the order checked:
 * @retval 0 Loaded, and the first chunk sent when the adapter was waiting.
 * @retval I2C_ERR_NOT_OPEN The link is not open.
 * @retval I2C_ERR_OP_IN_PROGRESS An earlier message is not yet all sent.
 * @retval I2C_ERR_NULL_POINTER lpvTxData is NULL.
 * @retval I2C_ERR_LENGTH TxLength is 0 or above SlaveTxBufSize.
 * @retval I2C_ERR_SYSTEM The slave transmit buffer is missing.
 * @retval I2C_ERR_NOT_ACCEPTED The adapter was waiting and the data link did
 *         not take the first chunk (returned only, not notified).
 * @par Notifications
 * None of its own; I2C_ERR_NOT_ACCEPTED when a later chunk cannot be sent.
 * @since 2.0
 */
BUSLINK_API uint32_t I2CSlaveTx(const void *lpvTxData, uint32_t TxLength);

/**
 * @brief Changes the adapter's own slave address.
 *
 * The record's HostSlaveAddr holds the new address from acceptance on; no
 * master transfer or other change starts until the adapter has answered.
 *
 * @param[in] NewSlaveAddr 8-bit form, non-zero, even.
 * @return 0, or the first refusal that applies, in the order checked:
 * @retval 0 Accepted: MasterStatus is I2C_MASTER_BUSY until the answer.
 * @retval I2C_ERR_NOT_OPEN The link is not open.
 * @retval I2C_ERR_OP_IN_PROGRESS A master operation or change is
 *         outstanding, or a slave transmit request is pending.
 * @retval I2C_ERR_SLAVE_ADDR NewSlaveAddr is 0 or odd.
 * @retval I2C_ERR_NOT_ACCEPTED The data link still waits for the
 *         acknowledgement of an earlier frame; try again later.
 * @par Notifications
 * I2C_SLAVE_ADDR_CHANGED (MasterStatus back to I2C_MASTER_IDLE), or
 * I2C_NOT_RESPONDING.
 * @since 2.0
 */
BUSLINK_API uint32_t I2CChangeSlaveAddress(uint8_t NewSlaveAddr);

/**
 * @brief Changes whether the adapter receives general-call messages.
 *
 * The record's SlaveRxGCEnable holds the new value from acceptance on; no
 * master transfer or other change starts until the adapter has answered.
 *
 * @param[in] GCEnable 0: do not receive them; non-zero: receive them (sent
 *            to the adapter unchanged).
 * @return 0, or the first refusal that applies, in the order checked:
 * @retval 0 Accepted: MasterStatus is I2C_MASTER_BUSY until the answer.
 * @retval I2C_ERR_NOT_OPEN The link is not open.
 * @retval I2C_ERR_OP_IN_PROGRESS A master operation or change is
 *         outstanding, or a slave transmit request is pending.
 * @retval I2C_ERR_NOT_ACCEPTED The data link still waits for the
 *         acknowledgement of an earlier frame; try again later.
 * @par Notifications
 * I2C_SLAVE_GC_CHANGED (MasterStatus back to I2C_MASTER_IDLE), or
 * I2C_NOT_RESPONDING.
 * @since 2.0
 */
BUSLINK_API uint32_t I2CChangeSlaveGCEnable(uint8_t GCEnable);

#ifdef __cplusplus
}
#endif

#endif
