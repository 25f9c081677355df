// The port on a network server that serves a serial device (ser2net and
// the like): "tcp://HOST:PORT", a raw byte stream whose serial settings are
// the server's, and "rfc2217://HOST:PORT", Telnet with COM port control, by
// which the port sets the line as it sets a local one. The data link sees
// the same port: the same bytes, read without waiting and written whole.
// We only ever connect; nothing here listens.
#pragma once

#include <cstdint>

#include "port.h"
#include "port_sys.h"

namespace portnet {

enum class Scheme : uint8_t { Raw, Rfc2217 };

struct Address {
    Scheme Kind = Scheme::Raw;
    char Host[256] = {};   // a name or an address; an IPv6 address without its brackets
    char Service[8] = {};  // the port number, 1..65535, as text
};

// Whether device is a network port's name: it begins with "tcp://" or
// "rfc2217://" (lower case, as pyserial's URLs are written).
bool IsNetPort(const char *device);

// The parts of a network port's name; false when what follows the scheme is
// not HOST:PORT ([ADDRESS]:PORT for IPv6) with PORT from 1 to 65535.
bool ParseAddress(const char *device, Address *out);

// How long a connection may take before the open gives up.
constexpr int CONNECT_TIMEOUT_MS = 3000;

// Connects to the server, with TCP_NODELAY (each ACK character is one byte
// that must not wait for more), and on rfc2217 negotiates Telnet and sets
// the server's port from controlString ("COM1:19200,n,8,1") with XON/XOFF
// flow control. Logs each failure with its cause. 0 with *out the open
// connection, else the error number; *failure then says why for the
// diagnosis (its Device is left to the caller). On Windows every network
// port is refused.
int Open(const Address &address, const char *controlString, portsys::Device *out, PortOpenFailure *failure);

// The operations on the open connection. DropModemLines sends DTR off and
// RTS off on rfc2217 (a raw stream has no way to).
extern const portsys::Backend BACKEND;

}  // namespace portnet
