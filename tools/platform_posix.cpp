// The program's system parts on Linux: signals, terminals, /dev names.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "platform.h"
#include <buslink/bus.h>

namespace tools::platform {

namespace {

// Used by the signal handler and from other threads (setInterrupted, the
// thread that opens the link), so atomics that need no lock: such an atomic
// is safe in a handler.
std::atomic<int> InterruptFlag = 0;
std::atomic<int> CancelWaits = 0;
static_assert(std::atomic<int>::is_always_lock_free);

void onSignal(int) {
    InterruptFlag = 1;
    if (CancelWaits != 0)
        BusCancel();  // writes to a descriptor only: safe in a handler
}

}  // namespace

void installInterruptHandler() {
    // No SA_RESTART: a blocking read or open returns EINTR and looks at the flag.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Past the file-size limit (ulimit -f) a write then fails with EFBIG, as
    // on a full disk, and the output file's temporary copy is removed;
    // SIGXFSZ's default would end the program and leave the copy behind.
    signal(SIGXFSZ, SIG_IGN);
}

bool interrupted() { return InterruptFlag.load() != 0; }

void setInterrupted(bool on) {
    InterruptFlag.store(on ? 1 : 0);
    if (on && CancelWaits != 0)
        BusCancel();  // as the signal does: the open has no piece to finish first
}

void cancelWaitsOnInterrupt(bool on) {
    CancelWaits.store(on ? 1 : 0);
    if (on && InterruptFlag != 0)
        BusCancel();  // the interrupt came just before
}

std::string errorText(int error) { return std::strerror(error); }

bool isTerminal(int fd) { return isatty(fd) != 0; }

bool enableTerminalEscapes(std::FILE *) { return true; }

std::string defaultComDevice(unsigned n) { return "/dev/ttyS" + std::to_string(n - 1); }

const char *const PORT_EXPECTED =
    "a COM number 1..9 as N or COMN, a device path such as /dev/ttyUSB0, or tcp://HOST:PORT or rfc2217://HOST:PORT";
const char *const PORT_EXAMPLE = "/dev/ttyUSB0";
const char *const PORT_HELP = "  --port PORT        the adapter's serial port (default COM1):\n"
                              "                       N or COMN  a COM number 1..9: the device in\n"
                              "                                  BUSLINK_COMN, else /dev/ttyS<N-1>\n"
                              "                       PATH       a value with a slash, as given (./ttyX too)\n"
                              "                       NAME       any other name, under /dev (ttyUSB0)\n"
                              "                       tcp://HOST:PORT, rfc2217://HOST:PORT\n"
                              "                                  a serial port that ser2net serves on the\n"
                              "                                  network, raw or with RFC 2217 port control\n"
                              "                     'buslink ports' lists the serial ports here\n";

const char *const NO_PORTS_TEXT =
    "no serial ports found (USB adapters appear as /dev/ttyUSB* or /dev/ttyACM* when plugged in)";
const char *const PORTS_HELP = "usage: buslink ports\n"
                               "\n"
                               "Lists the serial ports of this machine: USB serial adapters (/dev/ttyUSB*,\n"
                               "/dev/ttyACM*) and on-board ports (/dev/ttyS*) that have a UART, each with\n"
                               "its stable names under /dev/serial/by-id, which stay the same when the\n"
                               "adapter is plugged into another socket; then the COM numbers that\n"
                               "BUSLINK_COM1..BUSLINK_COM9 give a device. The link is not opened.\n"
                               "\n"
                               "examples:\n"
                               "  buslink ports\n"
                               "  buslink ports --json\n";

}  // namespace tools::platform
