// The program's system parts on Windows: console control events, consoles,
// COM port names.
#include <io.h>
#include <windows.h>

#include <cctype>
#include <cstring>

#include "platform.h"
#include <buslink/bus.h>

namespace tools::platform {

namespace {

// Set by the console's control handler, which runs on a thread of its own.
volatile LONG InterruptFlag = 0;

// How long a closing console waits for the program to close its link; the
// system ends the program itself about 5 s after the close event.
constexpr DWORD CLOSE_GRACE_MS = 4000;

volatile LONG CancelWaits = 0;

BOOL WINAPI onControl(DWORD event) {
    InterlockedExchange(&InterruptFlag, 1);
    if (InterlockedCompareExchange(&CancelWaits, 0, 0) != 0)
        BusCancel();
    // A closed console, a logoff or a shutdown ends the process when this
    // returns: wait, so that the main thread can finish the page write under
    // way and close the link (its exit ends this wait).
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(CLOSE_GRACE_MS);
    return TRUE;
}

HANDLE consoleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

std::string errorText(int error) {
    char text[256] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    return s.empty() ? "error " + std::to_string(error) : s + " (error " + std::to_string(error) + ")";
}

void installInterruptHandler() { SetConsoleCtrlHandler(onControl, TRUE); }

bool interrupted() { return InterlockedCompareExchange(&InterruptFlag, 0, 0) != 0; }

void setInterrupted(bool on) {
    InterlockedExchange(&InterruptFlag, on ? 1 : 0);
    if (on && InterlockedCompareExchange(&CancelWaits, 0, 0) != 0)
        BusCancel();  // as Ctrl-C does: the open has no piece to finish first
}

void cancelWaitsOnInterrupt(bool on) {
    InterlockedExchange(&CancelWaits, on ? 1 : 0);
    if (on && interrupted())
        BusCancel();  // the interrupt came just before
}

bool isTerminal(int fd) {
    // _isatty is true for any character device, NUL included; only a
    // console has a console mode.
    DWORD mode = 0;
    return _isatty(fd) && GetConsoleMode(consoleOf(fd), &mode);
}

bool enableTerminalEscapes(std::FILE *stream) {
    const HANDLE console = consoleOf(_fileno(stream));
    DWORD mode = 0;
    if (!GetConsoleMode(console, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

std::string defaultComDevice(unsigned n) { return "COM" + std::to_string(n); }

const char *const PORT_EXPECTED = "COM1..COM255, a COM number, or a device name such as \\\\.\\COM12";
const char *const PORT_EXAMPLE = "COM3";
const char *const PORT_HELP = "  --port PORT        COMn (COM1..COM255), n, or a device name such as \\\\.\\COM12\n"
                              "                     (default COM1); COMn is the device in BUSLINK_COMn, else\n"
                              "                     COMn itself; 'buslink ports' lists the ports there are\n";

const char *const NO_PORTS_TEXT = "no serial ports found (a USB adapter appears as a COM port when plugged in; "
                                  "the Device Manager shows its number under Ports)";
const char *const PORTS_HELP = "usage: buslink ports\n"
                               "\n"
                               "Lists the COM ports that Windows knows (COM1..COM255) and that open as\n"
                               "serial ports or are held by another program, for --port: each is opened\n"
                               "and closed again, nothing is sent. The Device Manager shows which is the\n"
                               "adapter; then the COM numbers that BUSLINK_COM1..BUSLINK_COM9 give a\n"
                               "device. The link is not opened.\n"
                               "\n"
                               "examples:\n"
                               "  buslink ports\n"
                               "  buslink ports --json\n";

}  // namespace tools::platform
