// The program's option grammar and its control input: one command a line on
// standard input, one response line for each on standard output.
#ifndef VANTIKSIM_CONTROL_H
#define VANTIKSIM_CONTROL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantiksim.h"

namespace vantiksim {

// Decimal or 0x-prefixed hexadecimal, at most max.
bool parseNumber(std::string_view text, uint64_t max, uint64_t *out);
// How addresses are written on the command line and in the control input:
// the 7-bit form (0x57) by default, as i2c-tools write them, or with --8bit
// the library's 8-bit write address (0xAE).
enum class AddressForm { SevenBit, EightBit };

// A device address in that form, to its 8-bit write address. 0x00 (the
// general call) only with generalCall. On failure *error is one line that
// names the value, and the other form when the value would be valid in it:
// "0xAE is not a 7-bit address; did you mean 0x57, or --8bit?".
bool parseAddress(std::string_view text, AddressForm form, bool generalCall, uint8_t *addr8, std::string *error);
// An 8-bit write address as the user writes it in that form: "0x57".
std::string showAddress(uint8_t addr8, AddressForm form);
// ADDR[:TYPE[:IMAGE]] of --eeprom.
bool parseEepromOption(std::string_view text, AddressForm form, EepromSpec *out, std::string *error);
// ADDR[:IMAGE] of --regs.
bool parseRegsOption(std::string_view text, AddressForm form, RegisterFileSpec *out, std::string *error);

// What the program's command line sets: the simulator's options, and how
// addresses are written on the command line and in the control input.
struct ProgramOptions {
    Options sim;
    AddressForm form = AddressForm::SevenBit;  // --8bit: EightBit
};

// Parses the command line into *options. Returns 0 to go on, 1 when --help
// was printed to *message, 2 on an error described in *message.
int parseOptions(int argc, char **argv, ProgramOptions *options, std::string *message);
std::string usageText();

// Runs one control command, its addresses read in form; the result is the
// response line without its newline: "ok ..." or "error: ...". Empty for a
// blank or comment line. A line that holds a control byte other than white
// space (a NUL, say) is refused as a whole, so that the response never holds
// one.
std::string runControlCommand(Simulator &sim, const std::string &line, AddressForm form);

// The longest control line taken, without its newline.
inline constexpr size_t MAX_CONTROL_LINE = 4096;
// The response to a line longer than MAX_CONTROL_LINE.
inline constexpr const char *LINE_TOO_LONG = "error: line too long";

// Splits the control input into lines. A line longer than MAX_CONTROL_LINE
// is reported once, as soon as it is, and the rest of it up to its newline
// is dropped, so that no line is held whole in memory.
class ControlLines {
public:
    struct Line {
        std::string text;  // without its newline; empty when tooLong
        bool tooLong;
    };
    // Takes the next bytes of the input; returns the lines they completed
    // (and the too-long ones they began), in input order.
    std::vector<Line> feed(std::string_view data);
    // At the end of the input: a last line without its newline, if any.
    std::vector<Line> finish();

private:
    std::string pending_;      // the line begun, at most MAX_CONTROL_LINE bytes
    bool discarding_ = false;  // in a too-long line, until its newline
};

}  // namespace vantiksim

#endif
