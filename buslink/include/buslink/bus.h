/**
 * @file bus.h
 * @brief Blocking calls on an I2C bus through a Vantik adapter.
 *
 * A layer over the twelve functions of buslink.h for programs and language
 * bindings that want one call, one result: each call starts the library's
 * operation, waits until that operation's own outcome has arrived, and
 * returns one code.
 *
 * @section bus_codes Return codes
 *
 * Every function that returns uint32_t returns BUS_OK (0) when it did what
 * was asked, else one code of the library's code space:
 *  - a refusal of the library (0x301..0x331, buslink.h), returned at once;
 *  - a notified outcome other than the one asked for: I2C_SLAVE_NACK (the
 *    address was not acknowledged), I2C_BUS_ERROR, I2C_ARB_LOSS,
 *    I2C_BUS_TIMEOUT, I2C_ADAPTER_BUSY, I2C_ERR_NOT_ACCEPTED, or
 *    I2C_NOT_RESPONDING (the adapter is gone; the link is closed and only
 *    BusClose and a new BusOpen help);
 *  - a code of this layer (BUS_ERR_..., below).
 *
 * BusCodeText() gives the one-line meaning of any code, BusCodeName() its name.
 *
 * A call ends only on an outcome its own operation can have: the open on
 * I2C_OPEN_COMPLETE or I2C_NOT_RESPONDING; a write on
 * I2C_MASTER_TX_COMPLETE, a bus report (I2C_ADAPTER_BUSY, I2C_BUS_ERROR,
 * I2C_SLAVE_NACK, I2C_ARB_LOSS, I2C_BUS_TIMEOUT), I2C_ERR_NOT_ACCEPTED or
 * I2C_NOT_RESPONDING; a read on I2C_MASTER_RX_COMPLETE, a bus report or
 * I2C_NOT_RESPONDING; BusSetOwnAddress and BusSetGeneralCall on their own
 * completion or I2C_NOT_RESPONDING. Any other code notified while it waits
 * (another operation's completion, say) is logged and ignored, and the wait
 * goes on. Slave-side codes go to BusSlaveWait.
 *
 * @section bus_threads Threads and handles
 *
 * The link runs on a service thread of this layer: it opens the link with
 * the twelve functions and runs its message queue, so that the library's
 * timer and notifications run there (the twelve functions keep their own
 * thread rule; do not mix them with these calls in one process). Calls of
 * bus.h from any thread are handed to it and served one at a time, in the
 * order they came; each call waits on its own thread for its own outcome.
 * A transfer (a repeated-start sequence) is never interleaved with another
 * call. The calling thread's own message queue is not run by the wait.
 *
 * One adapter per process: BusOpen or BusOpenDevice of the port that is
 * open already gives another handle on the same link (with the same link
 * options), and the link closes when the last handle closes. Another port
 * meanwhile is refused with BUS_ERR_OTHER_PORT. The service thread ends
 * with the last close; at unload a link still open is closed.
 *
 * Every waiting call, the open included, ends early with BUS_ERR_CANCELLED
 * when BusCancel is called (from any thread, or from a signal handler)
 * while it waits or is queued. A cancelled open is stopped; a cancelled
 * operation may still be under way at the adapter, and its late outcome is
 * discarded by the next call, as after a timeout.
 *
 * @section bus_daemon Through a daemon
 *
 * Where buslinkd serves a port, the adapter is shared by every program of
 * the machine: BusOpen and BusOpenDevice of that port (BUS_ACCESS_AUTO)
 * connect to the daemon when its socket (BusDaemonSocket) exists and
 * answers for that very device, and open the device themselves otherwise.
 * The port "unix:PATH" is the daemon at PATH. Every call then behaves as
 * on a direct link, one transfer atomic on the bus; each handle is a
 * connection of its own, usable from any thread, and any number of them may
 * be open in a process, besides a direct link on another port.
 * BusOpenVia insists on one access or the other; BusLinkAccess tells which
 * a handle got. BusSetOwnAddress, BusSetGeneralCall, BusSlaveWait and
 * BusSlaveReply through a daemon hold the adapter's slave side for the
 * handle's connection: another client meanwhile gets I2C_ERR_OP_IN_PROGRESS.
 * The link options of a daemon handle are the daemon's.
 *
 * @section bus_timeouts Timeouts
 *
 * Each waiting call takes timeoutMs: BUS_TIMEOUT_DEFAULT (any negative value)
 * picks a limit above the library's own failure times (about 12 s, more for
 * long transfers); 0 or more is the limit in milliseconds. When it passes,
 * the call returns BUS_ERR_TIMEOUT. The operation may still be under way at
 * the adapter; the next call on the handle first waits (within its own
 * timeout) for that late outcome and discards it.
 *
 * @section bus_addresses Addresses
 *
 * Addresses are the library's 8-bit form: the 7-bit address shifted left by
 * one (0x50 is 0xA0). 0x00 is the general call (write only).
 *
 * @section bus_debugging Debugging
 *
 * The log file of BusOptions.LogFilePath records every layer, this one with
 * the prefix "Bus: ".
 */
#ifndef BUSLINK_BUS_H
#define BUSLINK_BUS_H

#include <stdint.h>

#include "buslink.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Done as asked. */
#define BUS_OK 0u
/** First of this layer's own codes (BUS_ERR_...): BUS_ERR_FIRST..BUS_ERR_LAST is kept free of the library's. */
#define BUS_ERR_FIRST 0x341u
/** Last of this layer's own codes. */
#define BUS_ERR_LAST 0x35Fu
/** No outcome arrived within the call's timeout. */
#define BUS_ERR_TIMEOUT 0x341u
/** The handle is NULL, closed, or not the one open handle. */
#define BUS_ERR_HANDLE 0x343u
/** A field of BusOptions that the library does not check itself is out of range. */
#define BUS_ERR_OPTION 0x344u
/** A bus call was made from inside this layer's service thread (from a test's hook). */
#define BUS_ERR_NESTED 0x345u
/** BusPortNumber only: no COM number is free for the device, BUSLINK_COM1..9 are all set. */
#define BUS_ERR_NO_FREE_PORT 0x346u
/** The port does not exist (BusOpenDetail names the ports there are). */
#define BUS_ERR_PORT_MISSING 0x347u
/** The device opens, but it is no serial port to drive (a file, a console, a terminal). */
#define BUS_ERR_PORT_NOT_SERIAL 0x348u
/** Permission to open the port is denied (BusOpenDetail names the group that may). */
#define BUS_ERR_PORT_ACCESS 0x349u
/** Another program holds the port (BusOpenDetail names it where the system says). */
#define BUS_ERR_PORT_BUSY 0x34Au
/** BusCancel ended the call. */
#define BUS_ERR_CANCELLED 0x34Bu
/** The bus is open on another port: the library drives one adapter per process. */
#define BUS_ERR_OTHER_PORT 0x34Cu
/** The port is open already with other link options (bit rate, bus timeout, own
 *  address, general call, receive mode). */
#define BUS_ERR_OPTIONS_DIFFER 0x34Du
/** No daemon answers for the port: a "unix:" port, or BUS_ACCESS_DAEMON (BusOpenDetail says where it looked). */
#define BUS_ERR_NO_DAEMON 0x34Eu
/** The daemon closed the connection or broke its protocol; the handle only closes now. */
#define BUS_ERR_DAEMON 0x34Fu

/** Any negative timeoutMs: the call's own limit, above the library's failure times. */
#define BUS_TIMEOUT_DEFAULT (-1)

/** Bytes the link's buffers hold: the longest single read or write step. */
#define BUS_BUFFER_SIZE 4096u

/** An open link to one adapter. Opaque. */
typedef struct BusHandle BusHandle;

/** How BusOpen sets up the link. Fill with BusOptionsInit, then change fields. */
typedef struct BusOptions {
    uint32_t BitRate;        /**< bit-rate selector of the adapter: 1 or 2 (default 2) */
    uint32_t BusTimeoutMs;   /**< bus timeout of the adapter in ms, 0..65535 (default 1000) */
    const char *LogFilePath; /**< diagnostic log file; NULL or "" = none (default NULL). Copied at open. */
    uint32_t LogLevel;       /**< 0 = no log, 1..4 = detail (default 0) */
    uint32_t OwnAddress;     /**< the adapter's own slave address, 8-bit, non-zero and even (default 0xFE) */
    uint32_t GeneralCall;    /**< non-zero: receive general-call messages as slave (default 0) */
    uint32_t ReceiveMode;    /**< I2C_RX_WIRE (default: bytes are taken as they arrive) or I2C_RX_TICK
                                  (the library's own tick pacing, slower); BusOpen sets it with I2CSetReceiveMode */
    int32_t OpenTimeoutMs;   /**< limit of the handshake wait; negative = default (12 s) */
} BusOptions;

/**
 * Fills *options with the defaults: bit rate 2, bus timeout 1000 ms, own
 * address 0xFE, no general call, no log, receive mode I2C_RX_WIRE (unlike
 * I2COpen, whose link is tick-paced unless I2CSetReceiveMode says otherwise).
 *
 * @param[out] options The options to fill. NULL is ignored.
 * @since 2.11
 */
BUSLINK_API void BusOptionsInit(BusOptions *options);

/**
 * Opens the link on COM port comNo and waits for the adapter's handshake.
 *
 * COMn is the device named by the environment variable BUSLINK_COMn, else
 * /dev/ttyS<n-1> (COMn on Windows). The link is opened with
 * BUS_BUFFER_SIZE-byte buffers. When the port is open already, no handshake
 * is made: the handle is another one on the same link. Where buslinkd
 * serves the port, the handle goes through it instead (@ref bus_daemon
 * "Through a daemon"; BusOpenVia chooses).
 *
 * @param[in] comNo COM port number, 1..9.
 * @param[in] options Link options, or NULL for the defaults.
 * @param[out] handle Receives the handle on success, NULL otherwise. Must not be NULL.
 * @return BUS_OK when the link is open;
 *         I2C_ERR_NULL_POINTER when handle is NULL;
 *         I2C_ERR_PORT when comNo is outside 1..9;
 *         BUS_ERR_OPTION for a ReceiveMode other than I2C_RX_TICK or I2C_RX_WIRE, or a
 *         BusTimeoutMs above 65535;
 *         BUS_ERR_OTHER_PORT when a handle is open on another port;
 *         BUS_ERR_OPTIONS_DIFFER when the port is open with other link options;
 *         I2C_ERR_ALREADY_OPEN when the library's own link (buslink.h) is open;
 *         I2C_ERR_BIT_RATE, I2C_ERR_SLAVE_ADDR, I2C_ERR_LOG_OPEN for bad options;
 *         BUS_ERR_PORT_MISSING, BUS_ERR_PORT_NOT_SERIAL, BUS_ERR_PORT_ACCESS,
 *         BUS_ERR_PORT_BUSY when the port cannot be opened, for that reason, and
 *         I2C_ERR_OPEN_PARAM for any other (BusOpenDetail says more); for a
 *         network port BUS_ERR_PORT_MISSING when the host is unknown or the
 *         connection is refused, BUS_ERR_PORT_NOT_SERIAL when the server refuses
 *         COM port control, I2C_ERR_OPEN_PARAM for any other failure (no
 *         connection within 3 s, a malformed HOST:PORT);
 *         I2C_NOT_RESPONDING when the adapter does not answer (after 10 s);
 *         BUS_ERR_TIMEOUT when OpenTimeoutMs passed first, BUS_ERR_CANCELLED when
 *         BusCancel came (the open is stopped either way).
 * @since 2.11
 */
BUSLINK_API uint32_t BusOpen(uint32_t comNo, const BusOptions *options, BusHandle **handle);

/**
 * Opens the link on a port given by name, as BusOpen does: the name is
 * resolved by BusResolvePort, so "COM3" and "3" are COM port 3, and any
 * other name is the device it resolves to, opened as it is (whatever the
 * BUSLINK_COMn variables hold; the environment is not changed). As BusOpen,
 * it goes through buslinkd where one serves the device, and "unix:PATH" is
 * the daemon at PATH (BusOpenVia with BUS_ACCESS_AUTO).
 *
 * @param[in] device Port name. Must not be NULL or empty.
 * @param[in] options Link options, or NULL for the defaults.
 * @param[out] handle Receives the handle on success, NULL otherwise. Must not be NULL.
 * @return As BusOpen; also I2C_ERR_NULL_POINTER for a NULL device, and the
 *         refusals of BusResolvePort.
 * @since 2.11
 */
BUSLINK_API uint32_t BusOpenDevice(const char *device, const BusOptions *options, BusHandle **handle);

/** Room for a device path in BusPort, its terminating NUL included. */
#define BUS_PORT_PATH_MAX 256u

/** BusOpenVia, BusLinkAccess: through a daemon that serves the port when one answers, else direct. */
#define BUS_ACCESS_AUTO 0u
/** BusOpenVia, BusLinkAccess: the device opened by this process. */
#define BUS_ACCESS_DIRECT 1u
/** BusOpenVia, BusLinkAccess: through a daemon only. */
#define BUS_ACCESS_DAEMON 2u

/**
 * Opens the link on a port given by name as BusOpenDevice does, with the
 * access asked for (@ref bus_daemon "Through a daemon"). BusOpenDevice and
 * BusOpen are BusOpenVia with BUS_ACCESS_AUTO.
 *
 * @param[in] device Port name, as BusResolvePort takes it, or "unix:PATH" for
 *            the daemon listening at PATH. Must not be NULL or empty.
 * @param[in] options Link options, or NULL for the defaults. Through a daemon
 *            only OpenTimeoutMs counts (the link is the daemon's).
 * @param[in] access BUS_ACCESS_AUTO, BUS_ACCESS_DIRECT or BUS_ACCESS_DAEMON.
 * @param[out] handle Receives the handle on success, NULL otherwise. Must not be NULL.
 * @return As BusOpenDevice; also BUS_ERR_OPTION for another access, or a
 *         "unix:" port with BUS_ACCESS_DIRECT;
 *         BUS_ERR_NO_DAEMON when the daemon was asked for (BUS_ACCESS_DAEMON or
 *         a "unix:" port) and none answers; BUS_ERR_DAEMON when it answered
 *         but broke the protocol; I2C_NOT_RESPONDING when the daemon has no
 *         adapter now (it keeps trying to reopen it); BUS_ERR_PORT_BUSY for a
 *         direct open of a port a daemon holds (BusOpenDetail names it);
 *         BUS_ERR_PORT_ACCESS when the daemon's socket refuses this user.
 *         Through a daemon, a message longer than BUS_BUFFER_SIZE (even a
 *         BusWrite's) gives I2C_ERR_LENGTH: the daemon takes at most that
 *         much per message, and at most 4096 messages per transfer.
 * @since 2.11
 */
BUSLINK_API uint32_t BusOpenVia(const char *device, const BusOptions *options, uint32_t access, BusHandle **handle);

/**
 * How a handle reaches the adapter.
 *
 * @param[in] handle The open handle.
 * @param[out] access Receives BUS_ACCESS_DIRECT or BUS_ACCESS_DAEMON. Must not be NULL.
 * @return BUS_OK; I2C_ERR_NULL_POINTER; BUS_ERR_HANDLE.
 * @since 2.11
 */
BUSLINK_API uint32_t BusLinkAccess(BusHandle *handle, uint32_t *access);

/**
 * The socket that buslinkd serving a device listens on by default:
 * /run/buslink/NAME.sock for root, else $XDG_RUNTIME_DIR/buslink/NAME.sock,
 * where NAME is the base name of the device the port name resolves to, its
 * links followed ("ttyUSB0" for /dev/ttyUSB0 or a /dev/serial/by-id link to
 * it). BusOpen looks for a daemon at both places. Opens nothing.
 *
 * @param[in] device Port name, as BusResolvePort takes it. Must not be NULL.
 * @param[out] path Room for room bytes; receives the path. Must not be NULL.
 * @param[in] room Bytes that fit in path, at least BUS_PORT_PATH_MAX.
 * @return BUS_OK; I2C_ERR_NULL_POINTER; I2C_ERR_PORT for a name BusResolvePort
 *         refuses; I2C_ERR_LENGTH when room is too small; BUS_ERR_NO_DAEMON
 *         when not root and XDG_RUNTIME_DIR is unset, or on Windows (no daemon there).
 * @since 2.11
 */
BUSLINK_API uint32_t BusDaemonSocket(const char *device, char *path, uint32_t room);

/** What a port name stands for (BusResolvePort). */
typedef struct BusPort {
    uint32_t ComNo;                 /**< 1..9 for a COM number, 0 for a device path */
    char Device[BUS_PORT_PATH_MAX]; /**< the device path; for a COM number the device its
                                          BUSLINK_COMn names, "" when unset (the platform's own COMn) */
} BusPort;

/**
 * Turns a port name into the port it stands for, the one rule of every
 * program and binding of the library. Changes nothing, opens nothing.
 *
 *  - "COMn" (any case) or "n", n from 1 to 9: COM port n;
 *  - "tcp://HOST:PORT" or "rfc2217://HOST:PORT": the serial port that a
 *    server such as ser2net offers there, as a raw byte stream (its serial
 *    settings are the server's) or with Telnet COM port control (set to the
 *    link's settings at open), taken as it is; on Windows such a port does
 *    not open (I2C_ERR_OPEN_PARAM). A BUSLINK_COMn variable may hold one too;
 *  - "unix:PATH": the daemon listening at PATH (Device holds the whole name);
 *  - a name with a '/' (on Windows also '\'): that path;
 *  - any other name: the device of that name, "/dev/NAME" ("ttyUSB0" is
 *    /dev/ttyUSB0); on Windows `"\\.\NAME"`, so that "COM12" is `\\.\COM12`.
 *
 * @param[in] name The port name. Must not be NULL.
 * @param[out] port Receives what it stands for. Must not be NULL.
 * @return BUS_OK; I2C_ERR_NULL_POINTER for a NULL argument; I2C_ERR_PORT for an
 *         empty name, a COM number outside 1..9 ("COM0", "12" on Linux), or a
 *         path longer than BUS_PORT_PATH_MAX - 1 bytes.
 * @since 2.11
 */
BUSLINK_API uint32_t BusResolvePort(const char *name, BusPort *port);

/** One serial port of the machine (BusListPorts). */
typedef struct BusPortInfo {
    char Device[BUS_PORT_PATH_MAX];   /**< "/dev/ttyUSB0"; on Windows "COM3" */
    char ById[2 * BUS_PORT_PATH_MAX]; /**< its stable names under /dev/serial/by-id, which stay
                                             when the adapter moves to another socket, each
                                             ending with a newline; "" when none (always on Windows) */
} BusPortInfo;

/**
 * The serial ports to pick a port from: USB serial adapters (ttyUSB*,
 * ttyACM*) first, then on-board ports (ttyS*) that have a UART; on Windows
 * the COM ports the system knows. Opens nothing.
 *
 * @param[out] ports Room for room entries, filled in order. May be NULL when room is 0.
 * @param[in] room Entries that fit in ports.
 * @param[out] count Receives the number of ports, also when they do not fit. Must not be NULL.
 * @return BUS_OK; I2C_ERR_NULL_POINTER; I2C_ERR_LENGTH when more ports than room
 *         were found (the first room are filled).
 * @since 2.11
 */
BUSLINK_API uint32_t BusListPorts(BusPortInfo *ports, uint32_t room, uint32_t *count);

/**
 * What went wrong at the calling thread's last failed BusOpen or
 * BusOpenDevice, as one line that says what to do: the port that does not
 * exist and the ports there are, the group that may open it, the program
 * that holds it. "" when its last open succeeded or none was made.
 *
 * @param[out] text Room for room bytes; receives the text, NUL-terminated
 *             and cut to fit. May be NULL when room is 0.
 * @param[in] room Bytes that fit in text.
 * @return The length of the whole text, without its NUL (more than room - 1
 *         when it was cut).
 * @since 2.11
 */
BUSLINK_API uint32_t BusOpenDetail(char *text, uint32_t room);

/**
 * Ends every bus call that waits or is queued now, the open included: each
 * returns BUS_ERR_CANCELLED. Calls made afterwards are not affected. Safe
 * from any thread and from a signal handler (a Ctrl-C handler, say).
 * @since 2.11
 */
BUSLINK_API void BusCancel(void);

/**
 * The COM number that the library's earlier releases gave a device, changing
 * nothing. Not needed since BusOpenDevice opens any device itself.
 *
 * @param[in] device Path of the serial device (a name without '/' is taken under /dev).
 * @param[out] comNo Receives the number, 1..9. Must not be NULL.
 * @return BUS_OK; I2C_ERR_NULL_POINTER for a NULL argument; I2C_ERR_PORT for an
 *         empty device; BUS_ERR_NO_FREE_PORT when no number is free.
 * @since 2.11
 */
BUSLINK_API uint32_t BusPortNumber(const char *device, uint32_t *comNo);

/**
 * Closes the link and releases the handle, which must not be used again.
 * Also after I2C_NOT_RESPONDING, when the library has closed the link itself.
 *
 * @param[in] handle The open handle.
 * @return BUS_OK; BUS_ERR_HANDLE (nothing is closed). Other handles on the
 *         link stay open; the last one closes the link.
 * @since 2.11
 */
BUSLINK_API uint32_t BusClose(BusHandle *handle);

/**
 * The adapter's firmware version, as reported at open.
 *
 * @param[in] handle The open handle.
 * @param[out] version Receives the version: 200 is 2.00. Must not be NULL.
 * @return BUS_OK; I2C_ERR_NULL_POINTER; BUS_ERR_HANDLE.
 * @since 2.11
 */
BUSLINK_API uint32_t BusFirmwareVersion(BusHandle *handle, uint32_t *version);

/**
 * A copy of the library's parameter and status record (I2CGetStatus).
 *
 * @param[in] handle The open handle.
 * @param[out] status Receives the record. Must not be NULL.
 * @return BUS_OK; I2C_ERR_NULL_POINTER; BUS_ERR_HANDLE.
 * @since 2.11
 */
BUSLINK_API uint32_t BusGetStatus(BusHandle *handle, I2CLinkParams *status);

/** What the line to the adapter has shown since the link was opened (BusGetLineStats). */
typedef struct BusLineStats {
    uint32_t FramesSent;     /**< data frames sent, not counting resends */
    uint32_t FramesResent;   /**< data frames sent again after a NACK or an old ACK character */
    uint32_t NacksSent;      /**< NACKs sent: frames from the adapter that arrived garbled, or refused */
    uint32_t NacksReceived;  /**< NACKs from the adapter: our frames arrived garbled */
    uint32_t ChecksumErrors; /**< frames from the adapter whose checksum did not hold */
    uint32_t RacksSent;      /**< RACKs sent: resynchronisations after the adapter fell silent */
    uint32_t RacksAnswered;  /**< RACKs from the adapter, answered */
    uint32_t RepeatsDropped; /**< copies of a frame already taken, dropped */
    uint32_t SendsRefused;   /**< sends given up after every try was refused (a very noisy line) */
    uint64_t BytesSent;      /**< bytes written to the line */
    uint64_t BytesReceived;  /**< bytes read from the line */
} BusLineStats;

/**
 * The line's counts since the link was last opened (its handshake): how
 * noisy the line is, measured rather than read from the log. Also after
 * I2C_NOT_RESPONDING, until the next open.
 *
 * @param[in] handle The open handle.
 * @param[out] stats Receives the counts. Must not be NULL.
 * @return BUS_OK; I2C_ERR_NULL_POINTER; BUS_ERR_HANDLE.
 * @since 2.11
 */
BUSLINK_API uint32_t BusGetLineStats(BusHandle *handle, BusLineStats *stats);

/** BusMessage.Flags: the message reads (else it writes). Same value as Linux's I2C_M_RD. */
#define BUS_MSG_READ 0x0001u
/** BusMessage.Flags, with BUS_MSG_READ: the first byte read is a count N and N
 *  bytes follow (an SMBus block read). Same value as Linux's I2C_M_RECV_LEN. */
#define BUS_MSG_RECV_LEN 0x0400u

/** One message of a transfer: a start (or repeated start), the address, and bytes. */
typedef struct BusMessage {
    uint8_t *Data;   /**< write: the bytes to send; read: room for Length bytes. NULL only with Length 0 */
    uint32_t Length; /**< bytes to write or read; BUS_MSG_RECV_LEN: the room, set to the bytes read */
    uint16_t Flags;  /**< 0 (write), BUS_MSG_READ, BUS_MSG_READ | BUS_MSG_RECV_LEN */
    uint8_t Address; /**< 8-bit address: even; 0x00 (general call) only for writes */
} BusMessage;

/**
 * Master write of length bytes to address, ending with a stop.
 *
 * @param[in] handle The open handle.
 * @param[in] address 8-bit address, even; 0x00 is the general call.
 * @param[in] data The bytes. May be NULL when length is 0 (an address-only write).
 * @param[in] length 0 or more bytes; longer than BUS_BUFFER_SIZE is sent in parts.
 * @param[in] timeoutMs Limit of the call, or BUS_TIMEOUT_DEFAULT.
 * @return BUS_OK when the adapter reported the write done; I2C_SLAVE_NACK when
 *         the address (or a byte) was not acknowledged; the other codes of
 *         @ref bus_codes "Return codes".
 * @since 2.11
 */
BUSLINK_API uint32_t BusWrite(BusHandle *handle, uint8_t address, const uint8_t *data, uint32_t length,
                              int32_t timeoutMs);

/**
 * Master read of exactly length bytes from address, ending with a stop.
 *
 * @param[in] handle The open handle.
 * @param[in] address 8-bit address, even, not 0x00.
 * @param[out] data Room for length bytes. Must not be NULL.
 * @param[in] length 1 or more bytes.
 * @param[in] timeoutMs Limit of the call, or BUS_TIMEOUT_DEFAULT.
 * @return BUS_OK with data filled; I2C_ERR_LENGTH for length 0; I2C_ERR_SLAVE_ADDR
 *         for an odd address or 0x00; the other codes of @ref bus_codes "Return codes".
 * @since 2.11
 */
BUSLINK_API uint32_t BusRead(BusHandle *handle, uint8_t address, uint8_t *data, uint32_t length, int32_t timeoutMs);

/**
 * Writes tx, then after a repeated start reads rxLength bytes, then a stop:
 * the register read of most devices. One combined command where the firmware
 * has it (2.00 and later, 1..12 bytes written), else a write without stop and
 * a read.
 *
 * @param[in] handle The open handle.
 * @param[in] address 8-bit address, even, not 0x00.
 * @param[in] tx The bytes to write. May be NULL when txLength is 0.
 * @param[in] txLength Bytes to write.
 * @param[out] rx Room for rxLength bytes. Must not be NULL.
 * @param[in] rxLength 1 or more bytes to read.
 * @param[in] timeoutMs Limit of the call, or BUS_TIMEOUT_DEFAULT.
 * @return As BusRead.
 * @since 2.11
 */
BUSLINK_API uint32_t BusWriteRead(BusHandle *handle, uint8_t address, const uint8_t *tx, uint32_t txLength, uint8_t *rx,
                                  uint32_t rxLength, int32_t timeoutMs);

/**
 * Runs messages as one transfer: joined by repeated starts, the last ending
 * with a stop, planned as BusPlanTransfer plans them.
 *
 * @param[in] handle The open handle.
 * @param[in,out] messages The messages; reads are filled in. Must not be NULL.
 * @param[in] count 1 or more messages.
 * @param[in] timeoutMs Limit of the whole call, or BUS_TIMEOUT_DEFAULT.
 * @param[out] failedMessage Receives the index of the message that failed (or
 *             that the plan refused), when the result is not BUS_OK. May be NULL.
 * @return BUS_OK when every message was done; a refusal of the plan (see
 *         BusPlanTransfer); I2C_ERR_LENGTH when a BUS_MSG_RECV_LEN read got more
 *         bytes than its room (Length then holds how many); the other codes of
 *         @ref bus_codes "Return codes", for the message named in *failedMessage.
 * @since 2.11
 */
BUSLINK_API uint32_t BusTransfer(BusHandle *handle, BusMessage *messages, uint32_t count, int32_t timeoutMs,
                                 uint32_t *failedMessage);

/** What the adapter takes in one step, for BusPlanTransfer. */
typedef struct BusLimits {
    uint32_t MaxWrite;        /**< bytes one write step takes (a master transmit buffer) */
    uint32_t MaxRead;         /**< bytes one read step takes, at most 65535 */
    uint32_t FirmwareVersion; /**< adapter firmware: 200 and later combine write-then-read */
} BusLimits;

/** BusStep.Kind */
#define BUS_STEP_WRITE      1u /**< I2CMasterTx */
#define BUS_STEP_READ       2u /**< I2CMasterRx, or I2CMasterRxExt when Nack and Stop differ or RxLength is 0 */
#define BUS_STEP_WRITE_READ 3u /**< I2CMasterTxRx */

/** One library operation of a planned transfer. */
typedef struct BusStep {
    uint32_t Kind;    /**< BUS_STEP_... */
    uint32_t Message; /**< index of the message it belongs to (for WRITE_READ the read one, its write is Message - 1) */
    uint32_t Offset;  /**< first byte of its message that this step writes or reads */
    uint32_t TxLength; /**< bytes written (WRITE, WRITE_READ), from the write message's Offset */
    uint32_t RxLength; /**< bytes read (READ, WRITE_READ); 0 = count-prefixed (BUS_MSG_RECV_LEN) */
    uint8_t Address;   /**< 8-bit address; 0xFF continues the message of the step before */
    uint8_t Nack;      /**< READ: the last byte is not acknowledged */
    uint8_t Stop;      /**< the step ends with a stop */
} BusStep;

/**
 * Plans a transfer onto the library's operations, without a link: the plan
 * that BusTransfer runs. A write of 1..12 bytes followed by a read of the same
 * device becomes one combined step (firmware 2.00 and later); a message
 * longer than one step continues with address 0xFF; a read acknowledges every
 * byte but its message's last.
 *
 * @param[in] messages The messages. Must not be NULL.
 * @param[in] count 1 or more messages.
 * @param[in] limits What one step takes. Must not be NULL.
 * @param[out] steps Room for room steps. May be NULL when room is 0.
 * @param[in] room Steps that fit in steps.
 * @param[out] stepCount Receives the number of steps of the plan, also when
 *             they do not fit. Must not be NULL.
 * @param[out] failedMessage Receives the index of the message refused. May be NULL.
 * @return BUS_OK with steps filled;
 *         I2C_ERR_NULL_POINTER for a NULL argument, or Data NULL with a Length;
 *         I2C_ERR_LENGTH for count 0, a read of 0 bytes, a zero limit, or when
 *         the plan has more steps than room (*stepCount says how many);
 *         I2C_ERR_SLAVE_ADDR for an odd address, 0xFF, or a read from 0x00;
 *         I2C_ERR_FIRMWARE for a read followed by another message below
 *         firmware 2.00;
 *         BUS_ERR_OPTION for unknown Flags.
 * @since 2.11
 */
BUSLINK_API uint32_t BusPlanTransfer(const BusMessage *messages, uint32_t count, const BusLimits *limits,
                                     BusStep *steps, uint32_t room, uint32_t *stepCount, uint32_t *failedMessage);

/**
 * Changes the adapter's own slave address and waits until it is done.
 *
 * @param[in] handle The open handle.
 * @param[in] address 8-bit address, non-zero and even.
 * @param[in] timeoutMs Limit of the call, or BUS_TIMEOUT_DEFAULT.
 * @return BUS_OK; I2C_ERR_SLAVE_ADDR for 0 or an odd address; the other codes
 *         of @ref bus_codes "Return codes".
 * @since 2.11
 */
BUSLINK_API uint32_t BusSetOwnAddress(BusHandle *handle, uint8_t address, int32_t timeoutMs);

/**
 * Switches the reception of general-call messages as slave on or off.
 *
 * @param[in] handle The open handle.
 * @param[in] enable Non-zero: receive them.
 * @param[in] timeoutMs Limit of the call, or BUS_TIMEOUT_DEFAULT.
 * @return BUS_OK; the codes of @ref bus_codes "Return codes".
 * @since 2.11
 */
BUSLINK_API uint32_t BusSetGeneralCall(BusHandle *handle, uint32_t enable, int32_t timeoutMs);

/** What BusSlaveWait saw. */
typedef struct BusSlaveEvent {
    uint32_t Event;  /**< I2C_SLAVE_RX_MSG or I2C_SLAVE_TX_REQUEST */
    uint32_t Length; /**< I2C_SLAVE_RX_MSG: bytes of the message */
    uint32_t Info;   /**< I2C_SLAVE_RX_MSG: the adapter's information byte of the message */
} BusSlaveEvent;

/**
 * Waits until another master addresses the adapter as a slave: it has
 * written a message (I2C_SLAVE_RX_MSG, copied into data), or it reads
 * (I2C_SLAVE_TX_REQUEST: answer with BusSlaveReply, within 2 s).
 * Events that arrived during other calls wait here, oldest first.
 *
 * @param[in] handle The open handle.
 * @param[out] data Room for room bytes. May be NULL when room is 0.
 * @param[in] room Bytes that fit in data.
 * @param[out] event Receives what happened. Must not be NULL.
 * @param[in] timeoutMs Limit of the wait; any negative value waits without limit.
 * @return BUS_OK with *event filled; BUS_ERR_TIMEOUT when nothing came;
 *         I2C_ERR_LENGTH when a message is longer than room (it stays, Length
 *         says how long: call again with more room); I2C_ERR_NOT_ACCEPTED when
 *         a part of a reply could not be sent; I2C_NOT_RESPONDING;
 *         BUS_ERR_CANCELLED; I2C_ERR_NULL_POINTER, BUS_ERR_HANDLE.
 * @since 2.11
 */
BUSLINK_API uint32_t BusSlaveWait(BusHandle *handle, uint8_t *data, uint32_t room, BusSlaveEvent *event,
                                  int32_t timeoutMs);

/**
 * Supplies the bytes another master reads from the adapter. After
 * I2C_SLAVE_TX_REQUEST they go out at once; otherwise they wait for the next
 * read. A reply longer than 16 bytes goes out in parts as the reader goes on.
 *
 * @param[in] handle The open handle.
 * @param[in] data The bytes. Must not be NULL.
 * @param[in] length 1..BUS_BUFFER_SIZE bytes.
 * @return BUS_OK when the reply was taken; I2C_ERR_OP_IN_PROGRESS while an
 *         earlier reply is not yet sent; I2C_ERR_LENGTH; I2C_ERR_NULL_POINTER;
 *         I2C_ERR_NOT_ACCEPTED when the adapter's link stayed busy;
 *         BUS_ERR_HANDLE.
 * @since 2.11
 */
BUSLINK_API uint32_t BusSlaveReply(BusHandle *handle, const uint8_t *data, uint32_t length);

/**
 * The one-line meaning of a code of the library's code space, as programs
 * show it.
 *
 * @param[in] code Any code.
 * @return The text ("Slave Not Aknowledging"); "Unknown Vantik Event Code" for
 *         a code outside the code space. Static: never freed, never NULL.
 * @since 2.11
 */
BUSLINK_API const char *BusCodeText(uint32_t code);

/**
 * The name of a code, as the headers spell it.
 *
 * @param[in] code Any code.
 * @return The name ("I2C_SLAVE_NACK", "BUS_ERR_TIMEOUT", "BUS_OK" for 0),
 *         static; NULL outside the code space.
 * @since 2.11
 */
BUSLINK_API const char *BusCodeName(uint32_t code);

/**
 * What a person can do about a code.
 *
 * @param[in] code Any code.
 * @return The advice ("check the address and that the device is powered"),
 *         static; "" when nothing is to be done or for unknown codes.
 * @since 2.11
 */
BUSLINK_API const char *BusCodeHint(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif
