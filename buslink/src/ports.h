// The serial ports of this machine that a user would pick from, and what
// is wrong with a port that would not open: for BusListPorts and
// BusOpenDetail. One back end per platform (ports_posix.cpp, ports_win32.cpp).
#pragma once

#include <string>
#include <vector>

namespace busports {

struct SerialPort {
    std::string device;             // "/dev/ttyUSB0"
    std::vector<std::string> byId;  // its stable names under /dev/serial/by-id, sorted
};

// Where the lists are read from; tests point these at folders of their own.
struct PortDirs {
    std::string dev = "/dev";
    std::string sys = "/sys/class/tty";
};

// The USB (ttyUSB*, ttyACM*) and on-board (ttyS*) serial ports that exist as
// character devices, sorted by kind and number. A ttyS port counts only when
// the kernel found a UART behind it: a device link in sysfs and a port type
// other than 0 (unknown), since most PCs have ttyS0..31 without hardware.
// On Windows: COM1..COM255 that the system has a DOS device name for (dirs
// unused, byId empty).
std::vector<SerialPort> listSerialPorts(const PortDirs &dirs = {});

// "/dev/ttyUSB0, /dev/ttyS0", or "none found" for an empty list.
std::string portListText(const std::vector<SerialPort> &ports);

// Why the device at path cannot be used as the link's port, as one
// "Error: ..." line: it does not exist (naming the ports there are), it is
// not a serial port, permission is denied (naming the group that owns it),
// or another program holds it (naming the program where /proc shows it).
// openError is the system's error number of the failed open, or 0 when
// unknown, in which case the device is looked at again. Empty when none of
// these is the cause.
std::string portProblem(const std::string &path, int openError, const std::vector<SerialPort> &ports);

// The processes other than this one that hold the character device at path
// open, as "1234, minicom", as far as /proc lets this user see; none on
// Windows, which does not say. *seenAll, when given, tells whether every
// process's open files could be looked at (as root, or when all are this
// user's): only then does an empty list mean that nobody holds it.
std::vector<std::string> portHolders(const std::string &path, bool *seenAll = nullptr);

}  // namespace busports
