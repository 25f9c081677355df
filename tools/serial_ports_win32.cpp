// Serial port discovery through the system's DOS device names, and the
// diagnosis of a port that would not open, on Windows.
#include <windows.h>

#include "platform.h"
#include "serial_ports.h"

namespace tools {

namespace {

// The numbers COM ports can have.
constexpr unsigned HIGHEST_COM = 255;

// The name CreateFileA takes for a port: COMn in the device namespace.
std::string devicePath(const std::string &path) {
    return path.find('\\') == std::string::npos ? "\\\\.\\" + path : path;
}

// Opens the port again as the library does, to see what stops it.
int probeOpen(const std::string &path) {
    const HANDLE h =
        CreateFileA(devicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const int error = GetCommState(h, &dcb) ? 0 : ERROR_NOT_SUPPORTED;
    CloseHandle(h);
    return error;
}

}  // namespace

const char *const NO_PORTS_TEXT = "no serial ports found (a USB adapter appears as a COM port when plugged in; "
                                  "the Device Manager shows its number under Ports)";
const char *const PORTS_HELP = "usage: buslink ports\n"
                               "\n"
                               "Lists the COM ports that Windows knows (COM1..COM255), for --port. The\n"
                               "Device Manager shows which is the adapter. The link is not opened.\n"
                               "\n"
                               "examples:\n"
                               "  buslink ports\n"
                               "  buslink ports --json\n";

std::vector<SerialPort> listSerialPorts(const PortDirs &) {
    std::vector<SerialPort> ports;
    for (unsigned n = 1; n <= HIGHEST_COM; ++n) {
        const std::string name = "COM" + std::to_string(n);
        char target[512];
        if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0)
            ports.push_back({name, {}});
    }
    return ports;
}

std::string portProblem(const std::string &path, int openError, const std::vector<SerialPort> &ports) {
    const int error = openError != 0 ? openError : probeOpen(path);
    switch (error) {
    case 0:
        return "";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "Error: " + path + " does not exist; serial ports here: " + portListText(ports);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return "Error: " + path +
               " is in use by another program (Windows gives a serial port to one program at a time; close the other "
               "one)";
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
        return "Error: " + path + " is not a serial port";
    default:
        return "Error: cannot open " + path + ": " + platform::errorText(error);
    }
}

// Windows does not say which program holds a port.
std::vector<std::string> portHolders(const std::string &) { return {}; }

}  // namespace tools
