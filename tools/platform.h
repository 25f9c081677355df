// What the buslink program needs of the system beside the library: the
// interrupt that stops a command between two calls, terminal detection for
// the bar and the question, and how --port texts name devices. One file per
// system implements it (platform_posix.cpp, platform_win32.cpp).
#pragma once

#include <cstdio>
#include <string>

namespace tools::platform {

// Ctrl-C (and on Linux SIGTERM; on Windows Ctrl-Break and the console's
// close) sets the interrupt flag instead of ending the program, so that the
// link is closed first. On Linux it also ignores SIGXFSZ, so that a write
// past the file-size limit fails as on a full disk.
void installInterruptHandler();
bool interrupted();
// Raises or lowers the flag from the program itself, from any thread: a
// window's Cancel stops the work as Ctrl-C does (an open too, see
// cancelWaitsOnInterrupt), and the next operation starts lowered.
void setInterrupted(bool on);
// While on, Ctrl-C also ends the library's waiting calls (BusCancel): for
// the open, whose wait has no piece to finish first.
void cancelWaitsOnInterrupt(bool on);

// The system's text for an error number of its own calls (errno on Linux,
// GetLastError on Windows, where the number follows the text).
std::string errorText(int error);

// True when fd is a terminal (a console on Windows).
bool isTerminal(int fd);

// Makes the terminal behind stream take the bar's escape sequences (a
// Windows console needs its virtual terminal mode); false when it cannot,
// and the bar then redraws with spaces.
bool enableTerminalEscapes(std::FILE *stream);

// The device COMn stands for when BUSLINK_COMn is not set.
std::string defaultComDevice(unsigned n);

// What --port takes, for its error text and the help.
extern const char *const PORT_EXPECTED;
extern const char *const PORT_HELP;
extern const char *const PORT_EXAMPLE;  // a port as a user here names it

// What buslink ports says when it finds none, and its help, in this
// system's terms.
extern const char *const NO_PORTS_TEXT;
extern const char *const PORTS_HELP;

}  // namespace tools::platform
