// The platform side of the serial port link: the few calls that differ
// between operating systems. port.cpp holds the layer's steps and log lines;
// port_posix.cpp provides these on termios. Each call returns 0 on success,
// else the platform's error number.
#pragma once

#include <cstdint>

namespace portsys {

// Device behind a port name such as "COM1".
const char *DeviceFor(uint8_t portNo, char *buf, unsigned size);

// Opens the device for reading and writing, exclusively.
int OpenDevice(const char *device, int *fd);

// Settings built from a device control string such as "COM1:19200,n,8,1".
struct Settings {
    uint32_t bitRate;
    char parity;       // 'n', 'e' or 'o'
    uint8_t dataBits;  // 5..8
    uint8_t stopBits;  // 1 or 2
};
int BuildSettings(const char *controlString, Settings *out);

// Applies the settings with XON/XOFF flow control both ways, and reads
// that return at once with whatever is waiting, possibly nothing.
int ApplySettings(int fd, const Settings &settings, int32_t rxQueueSize);

// Drops DTR, then RTS. Devices without modem lines are not an error.
void DropModemLines(int fd);

// Clears the exclusive mode taken at open, then closes. A device that stays
// open on its other side (a pseudo-terminal, some USB serial drivers) keeps
// that mode past the close, and refuses the next open of a user other than
// root until it is reset.
int CloseDevice(int fd);

constexpr int READ_HUNG_UP = -2;

// 1 byte read, 0 nothing waiting, -1 failure (errno-style code in *error),
// READ_HUNG_UP when the other side has hung up (a USB adapter pulled, the
// peer of a pseudo-terminal gone).
int ReadByte(int fd, uint8_t *dest, int *error);

// Writes all bytes, waiting until they are handed over. Output held off by
// XOFF for over a second is resumed once; if it still does not move, the
// write fails with ETIMEDOUT. With wait false the port gets no such time:
// output that does not move at once fails the same way. Returns the number
// written; on failure *error holds the error number.
uint32_t WriteAll(int fd, const uint8_t *bytes, uint32_t count, bool wait, int *error);

}  // namespace portsys
