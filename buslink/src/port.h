// Serial port link ("Comm Link"): the one serial port through which the
// library talks to the adapter. Reads never wait, writes block until the
// bytes are handed over. Used only by the data link.
#pragma once

#include <cstdint>

#include <buslink/msgqueue.h>

// Opens COM<portNo> (1..9) at "<baudText>,n,8,1" with XON/XOFF both ways;
// devicePath, when not null, is the device to open in its place: a device,
// or a network server's port, "tcp://HOST:PORT" or "rfc2217://HOST:PORT"
// (port_net.h); a BUSLINK_COMn variable may name either. Returns 1
// when open (also when it already was), 0 on failure (PORTOpenFailure says
// why). wnd and txQueueSize are ignored; rxQueueSize sets the flow-control
// limits.
int PORTOpen(MSGWnd wnd, int32_t rxQueueSize, int32_t txQueueSize, uint8_t portNo, const char *baudText,
             const char *devicePath = nullptr);

// Why the last PORTOpen failed, for the diagnosis the layers above give.
enum class PortFailure : uint8_t {
    None,       // the last open succeeded (or none was tried)
    Missing,    // no such device
    NotSerial,  // it opened, but is no serial port to drive
    Access,     // permission denied
    Busy,       // another program holds it
    Other,      // any other error (see PORTOpenError)
};
struct PortOpenFailure {
    PortFailure Kind = PortFailure::None;
    int Error = 0;          // the system's error number (errno, GetLastError), 0 if none
    char Device[256] = {};  // the device it tried, "" when it got no further than the number
    // Why a network port would not open, as a user reads it ("connection
    // refused"); "" for a local device, whose error number says it.
    char Reason[128] = {};
};
const PortOpenFailure &PORTOpenFailure();

// Drops DTR and RTS and closes the port.
void PORTClose();

// Reads one byte without waiting: 1 when *dest was filled, else 0. The port
// reads ahead: bytes it has taken from the device wait in the port, where the
// descriptor of PORTFd no longer shows them (see PORTRxAhead).
int PORTReadByte(uint8_t *dest);

// How many bytes read ahead wait in the port for PORTReadByte.
uint32_t PORTRxAhead();

// The open port's descriptor, which polls readable while bytes wait (for
// reception as soon as they arrive); on Windows the handle of an event that
// is set while bytes wait, which the queue waits on. -1 when the port is not
// open. The port keeps it: callers neither read from nor close it.
int PORTFd();

// Write a NUL-terminated text, or count bytes. Return the number of bytes not
// written (0 also when the port is not open).
uint32_t PORTWriteBlock(const char *text);
uint32_t PORTWriteBlock(uint32_t count, const uint8_t *bytes);

// Writes the low 8 bits of byte: 0 written (or port not open), 1 failed.
uint32_t PORTWriteByte(uint32_t byte);

// Writes count bytes as PORTWriteByte writes each, with the same log line
// per byte, but in one piece (one system call where the device takes it):
// a frame leaves as one write. Returns the number of bytes not written (0
// also when the port is not open).
uint32_t PORTWriteBytes(uint32_t count, const uint8_t *bytes);
