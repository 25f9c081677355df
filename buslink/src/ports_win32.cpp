// Serial port discovery through the system's DOS device names, and the
// diagnosis of a port that would not open, on Windows.
#include <windows.h>

#include "ports.h"

namespace busports {

namespace {

// The numbers COM ports can have.
constexpr unsigned HIGHEST_COM = 255;

// The name CreateFileA takes for a port: COMn in the device namespace.
std::string devicePath(const std::string &path) {
    return path.find('\\') == std::string::npos ? "\\\\.\\" + path : path;
}

std::string errorText(int error) {
    char text[256] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    return s.empty() ? "error " + std::to_string(error) : s + " (error " + std::to_string(error) + ")";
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

// A COM name can stand for nothing: Wine gives COM1 and up a device of the
// host whether it exists or not, and a driver can keep the name of an
// adapter that was unplugged. A port counts when it opens as a serial port,
// or is refused because another program holds it.
bool portIsThere(const std::string &name) {
    switch (probeOpen(name)) {
    case 0:
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::vector<SerialPort> listSerialPorts(const PortDirs &) {
    std::vector<SerialPort> ports;
    for (unsigned n = 1; n <= HIGHEST_COM; ++n) {
        const std::string name = "COM" + std::to_string(n);
        char target[512];
        if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0 && portIsThere(name))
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
        return "Error: cannot open " + path + ": " + errorText(error);
    }
}

// Windows does not say which program holds a port.
std::vector<std::string> portHolders(const std::string &, bool *seenAll) {
    if (seenAll)
        *seenAll = false;
    return {};
}

}  // namespace busports
