// Command-line parsing of the buslink program: pure functions from argument
// texts to values or to the one-line error text that the program prints.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tools {

// A parsed value, or the error text (starting with "Error: ") that says why not.
template <class T>
struct Parsed {
    std::optional<T> value;
    std::string error;

    static Parsed ok(T v) { return {std::move(v), {}}; }
    static Parsed fail(std::string text) { return {std::nullopt, std::move(text)}; }
    explicit operator bool() const { return value.has_value(); }
    const T &operator*() const { return *value; }
    const T *operator->() const { return &*value; }
};

// Numbers are decimal or 0x-prefixed hexadecimal. what names the argument in
// the error text ("--len", "register").
Parsed<uint32_t> parseNumber(const std::string &text, const std::string &what, uint32_t min, uint32_t max);

// A bus address given on the command line: 7-bit (0x00..0x7f) as in i2c-tools,
// or with eightBit the library's 8-bit form (even, 0x00..0xfe). The result is
// always the 8-bit form. forRead refuses the general call address 0x00.
Parsed<uint8_t> parseAddress(const std::string &text, bool eightBit, bool forRead);

// "0x57 (8-bit 0xae)": how messages show an address given in 8-bit form.
std::string addressText(uint8_t addr8);

// Bytes given as hex digits ("0102a0", "01:02:a0", optional 0x prefix).
Parsed<std::vector<uint8_t>> parseHexBytes(const std::string &text, const std::string &what);

// The serial port, named as the library's rule (BusResolvePort) takes it:
// a COM number 1..9, or a device path.
struct PortChoice {
    std::string name = "COM1";  // as given, for the library's open
    uint8_t comNo = 1;          // 1..9, or 0 for a device path
    std::string device;         // the path, or the device the COM number stands for
};
Parsed<PortChoice> parsePort(const std::optional<std::string> &text);
// "/dev/ttyUSB0 (COM1)"
std::string portText(const PortChoice &port);

// One option a command accepts.
struct OptionSpec {
    const char *name;  // "--len"
    bool takesValue;
};

// The command line split into command, options and positional arguments.
struct Invocation {
    std::string command;                         // empty when none was given
    std::map<std::string, std::string> options;  // flags map to ""
    std::vector<std::string> positionals;
    // How many positionals came before "--"; all of them when there was none.
    size_t positionalsBeforeEnd = 0;
    bool has(const std::string &name) const { return options.count(name) != 0; }
    std::optional<std::string> value(const std::string &name) const;
};

// The number given to option name, checked as parseNumber does, or fallback
// when the option is absent.
Parsed<uint32_t> optionNumber(const Invocation &inv, const std::string &name, uint32_t min, uint32_t max,
                              uint32_t fallback);

// The options every command takes.
extern const std::vector<OptionSpec> COMMON_OPTIONS;

// Splits args (without the program name). commandOptions gives the options
// of a command by name, nullptr for an unknown command. Options may stand
// before or after the command, as --name value or --name=value; "--" ends them.
using CommandOptions = std::function<const std::vector<OptionSpec> *(const std::string &)>;
Parsed<Invocation> parseCommandLine(const std::vector<std::string> &args, const CommandOptions &commandOptions);

// What the common options set for the link.
struct LinkOptions {
    PortChoice port;
    uint8_t bitRate = 2;
    uint32_t busTimeoutMs = 1000;
    std::string logPath;
    uint8_t logLevel = 0;
    bool tickPaced = false;  // the library's default pacing: the port read by the 50 ms tick
};

// The settings of the common options, checked.
struct CommonOptions : LinkOptions {
    bool json = false;
    bool eightBit = false;
    bool yes = false;  // -y: write without asking on a terminal
};
Parsed<CommonOptions> parseCommonOptions(const Invocation &inv);

// The positional count check every command does first.
std::string checkPositionals(const Invocation &inv, size_t min, size_t max, const std::string &usage);

// i2c-tools put a bus number before the address (i2cget -y 1 0x48 0x01).
// Typed from that habit, the bus number would be taken as the address. The
// shape: a first positional written as a small decimal number (0..31),
// followed by a 0x-hex device address (0x03..0x77) or, for transfer, by a
// message. Returns the refusal: what the words would have meant and what to
// type (the command without the bus number); "" for any other shape.
// yes adds -y to the command shown; generalCall (--general-call given)
// takes a first 0 as the general call address.
std::string busNumberShape(const std::string &command, const std::vector<std::string> &positionals, bool yes,
                           bool generalCall = false);

// i2c-tools' MODE letter of get, set and dump.
enum class Mode {
    Default,  // none given: the command's own
    Byte,     // b: one byte at the register
    Word,     // w: a 16-bit word, its low byte first on the bus
    Command,  // c: get: the register address written, a stop, then a read; set: the register address alone
    Block,    // i: a block of bytes from the register on
};

// True for a word that is meant as a MODE (letters only), not a number.
bool isModeWord(const std::string &text);
// Parses a MODE among allowed (letters such as "bwci"); a p, which asks for
// packet error checking, is refused as the adapter has none.
Parsed<Mode> parseMode(const std::string &text, const std::string &allowed);

// A register range FIRST-LAST (-r of dump, as i2cdump's): both numbers
// within 0..max, FIRST not above LAST.
struct RegisterRange {
    uint32_t first;
    uint32_t last;
};
Parsed<RegisterRange> parseRegisterRange(const std::string &text, uint32_t max);

}  // namespace tools
