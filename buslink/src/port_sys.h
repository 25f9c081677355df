// The platform side of the serial port link: the few calls that differ
// between operating systems. port.cpp holds the layer's steps and log lines;
// port_posix.cpp provides these on termios, port_win32.cpp on the Win32
// communications functions. Each call returns 0 on success, else the
// platform's error number (errno, or GetLastError on Windows).
#pragma once

#include <cstdint>

#include "port.h"

namespace portsys {

// The open device: a file descriptor, or a Windows HANDLE.
using Device = intptr_t;
constexpr Device NO_DEVICE = -1;  // also the value of INVALID_HANDLE_VALUE

// The error number of a write whose output did not move (see WriteAll).
extern const int WRITE_STALLED;

// The device of COM<portNo> where no BUSLINK_COMn names another.
const char *DefaultDevice(uint8_t portNo, char *buf, unsigned size);

// Opens the device for reading and writing, exclusively, with reads that
// return at once with whatever is waiting, possibly nothing. A device that
// opens but is no serial port to drive (the system console, the caller's
// own terminal, the master side of a pseudo-terminal) is closed again before
// anything of it is changed: *refused then names what it is, for the log,
// and the call returns an error number; else *refused is set to nullptr.
int OpenDevice(const char *device, Device *out, const char **refused);

// What a failed open's error number says, for PORTOpenFailure.
PortFailure ClassifyOpenError(int error);

// Settings built from a device control string such as "COM1:19200,n,8,1":
// on Windows the DCB that BuildCommDCB fills in over the device's own, kept
// as bytes so that this header needs no system header.
#if defined(_WIN32)
struct Settings {
    alignas(4) uint8_t Dcb[28];
};
#else
struct Settings {
    uint32_t bitRate;
    char parity;       // 'n', 'e' or 'o'
    uint8_t dataBits;  // 5..8
    uint8_t stopBits;  // 1 or 2
};
#endif
int BuildSettings(Device device, const char *controlString, Settings *out);

// Applies the settings with XON/XOFF flow control both ways.
int ApplySettings(Device device, const Settings &settings, int32_t rxQueueSize);

// What RequestLowLatency gives where the platform has no such request (on
// Windows a USB serial driver's latency timer is one of the device's own
// properties).
constexpr int NO_LOW_LATENCY_REQUEST = -1;

// Asks the driver to hand received bytes over at once instead of holding
// them for a latency timer, as USB serial drivers do (often 16 ms). Nothing
// on the line changes. 0 when it is set (or was already); the error number
// when the driver does not offer it (a pseudo-terminal, whose bytes are
// never held), which the open goes on from; or NO_LOW_LATENCY_REQUEST.
int RequestLowLatency(Device device);

// Drops DTR, then RTS. Devices without modem lines are not an error.
void DropModemLines(Device device);

// Clears the exclusive mode taken at open, then closes. A device that stays
// open on its other side (a pseudo-terminal, some USB serial drivers) keeps
// that mode past the close, and refuses the next open of a user other than
// root until it is reset.
int CloseDevice(Device device);

constexpr int READ_HUNG_UP = -2;

// Reads up to max bytes of those waiting: the number read, 0 nothing
// waiting, -1 failure (error number in *error), READ_HUNG_UP when the other
// side has hung up (a USB adapter pulled, the peer of a pseudo-terminal gone).
int ReadBytes(Device device, uint8_t *dest, uint32_t max, int *error);

// Whether a read that gave fewer bytes than asked leaves nothing to arm: on
// Windows the read that finds nothing arms the watch event, so it must come.
extern const bool SHORT_READ_EMPTIES;

// Whether a failed read's error number says that the device is gone
// (unplugged, hung up), and a short text of an error number for the log.
bool IsDeviceGone(int error);
const char *ErrorText(int error, char *buf, unsigned size);

// What the queue watches for the port's bytes, as an int: the descriptor
// itself, or on Windows an event that is set while bytes wait (its handle:
// Windows keeps handle values within 32 bits). From the first call on, a
// read that finds nothing arms the event for the next byte. -1 when none
// can be had.
int WatchHandle(Device device);

// Writes all bytes, waiting until they are handed over. Output held off by
// XOFF for over a second is resumed once; if it still does not move, the
// write fails with WRITE_STALLED. With wait false the port gets no such
// time: output that does not move at once fails the same way. Returns the
// number written; on failure *error holds the error number.
uint32_t WriteAll(Device device, const uint8_t *bytes, uint32_t count, bool wait, int *error);

}  // namespace portsys

namespace portsys {

// What the port layer does with a port once it is open, as a table, so that
// a port of another kind (a network server, port_net.h) stands beside the
// local device. LOCAL holds the calls above.
struct Backend {
    int (*ReadBytes)(Device device, uint8_t *dest, uint32_t max, int *error);
    uint32_t (*WriteAll)(Device device, const uint8_t *bytes, uint32_t count, bool wait, int *error);
    int (*WatchHandle)(Device device);
    void (*DropModemLines)(Device device);
    int (*CloseDevice)(Device device);
    bool (*IsDeviceGone)(int error);
    const char *(*ErrorText)(int error, char *buf, unsigned size);
    bool ShortReadEmpties;
};
extern const Backend LOCAL;

}  // namespace portsys
