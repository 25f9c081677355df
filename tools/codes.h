// The library's code space as the program shows it: the library's name,
// text and hint of each code (bus.h), the program's own hint where it has an
// option for it, and the exit status a code leads to.
#pragma once

#include <cstdint>
#include <string>

namespace tools {

// Exit statuses of the program.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_MISMATCH = 1;  // verify mismatch, device not acknowledging
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_LINK = 3;           // link, adapter or bus failure
constexpr int EXIT_FILE = 4;           // an output file could not be written
constexpr int EXIT_INTERRUPTED = 130;  // Ctrl-C, as shells report SIGINT

struct CodeInfo {
    uint32_t code;
    const char *name;  // "I2C_BUS_ERROR"; "UNKNOWN" outside the code space
    const char *text;  // display text
    const char *hint;  // what to do, or "" when nothing is to be done
    int exitStatus;    // when the code ends an operation as a failure
};

// The entry of code.
CodeInfo codeInfo(uint32_t code);

// "I2C Bus Error Detected (I2C_BUS_ERROR, 0x114)"
std::string codeText(uint32_t code);

}  // namespace tools
