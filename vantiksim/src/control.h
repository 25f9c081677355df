// The program's option grammar and its control input: one command a line on
// standard input, one response line for each on standard output.
#ifndef VANTIKSIM_CONTROL_H
#define VANTIKSIM_CONTROL_H

#include <cstdint>
#include <string>
#include <string_view>

#include "vantiksim.h"

namespace vantiksim {

// Decimal or 0x-prefixed hexadecimal, at most max.
bool parseNumber(std::string_view text, uint64_t max, uint64_t *out);
// An 8-bit write address: 0x00..0xFE, even.
bool parseAddress(std::string_view text, uint8_t *out);
// ADDR[:TYPE[:IMAGE]] of --eeprom.
bool parseEepromOption(std::string_view text, EepromSpec *out, std::string *error);
// ADDR[:IMAGE] of --regs.
bool parseRegsOption(std::string_view text, RegisterFileSpec *out, std::string *error);
// What the program's command line sets: the simulator's options, and how
// addresses are written on the command line and in the control input.
struct ProgramOptions {
    Options sim;
    bool eightBit = false;  // --8bit: addresses in the library's 8-bit form (0xAE)
};

// Parses the command line into *options. Returns 0 to go on, 1 when --help
// was printed to *message, 2 on an error described in *message.
int parseOptions(int argc, char **argv, ProgramOptions *options, std::string *message);
std::string usageText();

// Runs one control command; the result is the response line without its
// newline: "ok ..." or "error: ...". Empty for a blank or comment line.
std::string runControlCommand(Simulator &sim, const std::string &line);

}  // namespace vantiksim

#endif
