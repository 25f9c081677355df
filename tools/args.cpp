// Command-line parsing: numbers, addresses, ports, hex bytes and the option
// grammar shared by every command.
#include "args.h"

#include <cctype>

#include "format.h"
#include "platform.h"
#include <buslink/bus.h>

namespace tools {

namespace {

// Turns the words of a command line into typed, range-checked values, and failures into the text
// shown to the user. parseCommandLine runs first and only sorts words into a command, positionals
// and option strings; parseCommonOptions, optionNumber and the parsers for addresses, bytes, modes
// and ranges then read meaning into those strings. Numbers go through readUnsigned, so hex, octal
// and decimal are told apart in the same way for options, addresses and ranges. Parsers hand back
// a Parsed that holds a value or an error, while checkPositionals and busNumberShape return a
// message that is empty when there is nothing to report. No mutable state is kept between calls.
constexpr uint8_t MAX_COM_PORT = 9;

// A bare "0x" is too short to count as hex. readUnsigned then takes it for octal and rejects it at
// the x.
bool isHexText(const std::string &text) {
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// A number as strtol(text, 0) reads it, as i2c-tools do: 0x-prefixed hex, a
// leading 0 octal, else decimal. Digits only, no sign, no spaces; values
// beyond 32 bits fail.
std::optional<uint64_t> readUnsigned(const std::string &text) {
    const bool hex = isHexText(text);
    const bool octal = !hex && text.size() > 1 && text[0] == '0';
    const unsigned base = hex ? 16 : octal ? 8 : 10;
    const size_t start = hex ? 2 : octal ? 1 : 0;
    // Rejects text with no digits, and caps the digit count with leading zeros included.
    if (text.size() <= start || text.size() - start > 22)
        return std::nullopt;
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned digit;
        if (std::isdigit(c))
            digit = static_cast<unsigned>(c - '0');
        else if (hex && std::isxdigit(c))
            digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
        else
            return std::nullopt;
        // Catches 8 and 9 in octal text: "08" fails here, while "010" gives 8.
        if (digit >= base)
            return std::nullopt;
        value = value * base + digit;
        // Checked after each digit, so value is at most 32 bits wide before the next
        // multiplication by up to 16 and the 64-bit arithmetic cannot wrap.
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    return value;
}

// The pointer goes into table, so it is valid only until the table grows. The first match wins,
// which puts a common option ahead of a command's option of the same name.
const OptionSpec *findOption(const std::vector<OptionSpec> &table, const std::string &name) {
    for (const OptionSpec &spec : table)
        if (name == spec.name)
            return &spec;
    return nullptr;
}

std::string helpHint(const std::string &command) {
    return command.empty() ? "(see 'buslink --help')" : "(see 'buslink " + command + " --help')";
}

}  // namespace

// Both bounds are inclusive. The parameter what names the value in the messages, such as an option
// name. A number beyond 32 bits is reported as invalid, not as out of range, because readUnsigned
// gives no value for it.
Parsed<uint32_t> parseNumber(const std::string &text, const std::string &what, uint32_t min, uint32_t max) {
    const std::optional<uint64_t> value = readUnsigned(text);
    if (!value)
        return Parsed<uint32_t>::fail("Error: invalid " + what + " '" + text +
                                      "' (expected a decimal, 0x-prefixed hex or 0-prefixed octal number)");
    if (*value < min || *value > max) {
        // The range is shown in the base the number was given in.
        const std::string range =
            isHexText(text) ? hex(min) + ".." + hex(max) : std::to_string(min) + ".." + std::to_string(max);
        return Parsed<uint32_t>::fail("Error: " + what + " " + text + " is out of range (expected " + range + ")");
    }
    return Parsed<uint32_t>::ok(static_cast<uint32_t>(*value));
}

// The result is in the 8-bit form whichever form was typed, with bit 0 clear: 0x50 gives 0xa0, and
// so does 0xa0 with eightBit.
Parsed<uint8_t> parseAddress(const std::string &text, bool eightBit, bool forRead) {
    const std::optional<uint64_t> value = readUnsigned(text);
    uint8_t addr8;
    // A value that only the other form takes is named with its meaning there.
    if (eightBit) {
        // An odd value cannot be an 8-bit address here, but up to 0x7f it fits 7 bits: 0x51 brings
        // the suggestion 0xa2. An even one such as 0x50 fits both forms and is taken as 8-bit
        // without a question.
        if (value && *value <= 0x7F && (*value & 1u))
            return Parsed<uint8_t>::fail("Error: " + text + " is not an 8-bit address; did you mean " +
                                         hex(static_cast<uint8_t>(*value << 1)) +
                                         ", or the 7-bit form without --8bit?");
        if (!value || *value > 0xFE || (*value & 1u))
            return Parsed<uint8_t>::fail("Error: invalid address '" + text +
                                         "' (8-bit addresses are even, 0x00..0xfe)");
        addr8 = static_cast<uint8_t>(*value);
    } else {
        // Even values above 0x7f fit only the 8-bit form: 0xa0 brings the suggestion 0x50. An odd
        // one such as 0xa1 fits neither form and gets the plain error below.
        if (value && *value > 0x7F && *value <= 0xFE && !(*value & 1u))
            return Parsed<uint8_t>::fail("Error: " + text + " is not a 7-bit address; did you mean " +
                                         hex(static_cast<uint8_t>(*value >> 1)) + ", or --8bit?");
        if (!value || *value > 0x7F)
            return Parsed<uint8_t>::fail("Error: invalid address '" + text +
                                         "' (expected a 7-bit address 0x00..0x7f, e.g. 0x50)");
        addr8 = static_cast<uint8_t>(*value << 1);
    }
    // Tested on the 8-bit form, so one check serves both notations. Writes to address 0 pass.
    if (forRead && addr8 == 0)
        return Parsed<uint8_t>::fail("Error: address 0x00 is the general call address, which can only be written");
    return Parsed<uint8_t>::ok(addr8);
}

std::string addressText(uint8_t addr8) { return hex(addr8 >> 1) + " (8-bit " + hex(addr8) + ")"; }

Parsed<std::vector<uint8_t>> parseHexBytes(const std::string &text, const std::string &what) {
    const std::string invalid =
        "Error: invalid " + what + " '" + text + "' (expected hex bytes such as 0102a0 or 01:02:a0)";
    std::string digits;
    for (size_t i = isHexText(text) ? 2 : 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A colon is taken only between whole bytes, when the digits so far are even in number:
        // "01:02" passes and "0:102" fails. A 0x prefix is skipped once, at the start of the text.
        if (std::isxdigit(c))
            digits += static_cast<char>(c);
        else if (c != ':' || digits.size() % 2 != 0)
            return Parsed<std::vector<uint8_t>>::fail(invalid);
    }
    if (digits.empty() || digits.size() % 2 != 0)
        return Parsed<std::vector<uint8_t>>::fail(invalid);
    std::vector<uint8_t> bytes;
    // The loop above let only hex digits through and their count is even, so stoul gets two valid
    // digits each time and cannot throw.
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return Parsed<std::vector<uint8_t>>::ok(bytes);
}

Parsed<PortChoice> parsePort(const std::optional<std::string> &text) {
    PortChoice choice;
    if (text)
        choice.name = *text;
    // Without text the name keeps PortChoice's default; an explicit empty value, as in "--port=",
    // ends here.
    if (choice.name.empty())
        return Parsed<PortChoice>::fail("Error: option '--port' needs a COM number or a device path");
    BusPort port;
    if (BusResolvePort(choice.name.c_str(), &port) != BUS_OK)
        return Parsed<PortChoice>::fail("Error: invalid port '" + choice.name + "' (expected " +
                                        platform::PORT_EXPECTED + ")");
    choice.comNo = static_cast<uint8_t>(port.ComNo);
    // A port given by number alone may resolve without a device path; the platform's default path
    // for that number then fills it in.
    choice.device = port.Device[0] != '\0' ? port.Device : platform::defaultComDevice(port.ComNo);
    return Parsed<PortChoice>::ok(choice);
}

std::string portText(const PortChoice &port) {
    // A comNo of 0 marks a port known only by its device path.
    if (port.comNo == 0)
        return port.device;
    const std::string com = "COM" + std::to_string(port.comNo);
    return port.device == com ? com : port.device + " (" + com + ")";
}

// No value means the option was not given. An option that takes no value is stored as an empty
// string, so the two cases stay distinct.
std::optional<std::string> Invocation::value(const std::string &name) const {
    const auto it = options.find(name);
    if (it == options.end())
        return std::nullopt;
    return it->second;
}

// The fallback is returned without a range check; min and max apply only to what the user typed.
Parsed<uint32_t> optionNumber(const Invocation &inv, const std::string &name, uint32_t min, uint32_t max,
                              uint32_t fallback) {
    const std::optional<std::string> text = inv.value(name);
    return text ? parseNumber(*text, name, min, max) : Parsed<uint32_t>::ok(fallback);
}

const std::vector<OptionSpec> COMMON_OPTIONS = {
    {"--port", true},      {"--bitrate", true},     {"--bus-timeout", true}, {"--log", true},
    {"--log-level", true}, {"--json", false},       {"--8bit", false},       {"--help", false},
    {"--yes", false},      {"--tick-paced", false}, {"--version", false},
};

// Options of a command are known only once its name has been read, so they must follow it; the
// common ones may stand on either side. A repeated option keeps its last value.
Parsed<Invocation> parseCommandLine(const std::vector<std::string> &args, const CommandOptions &commandOptions) {
    Invocation inv;
    std::vector<OptionSpec> table = COMMON_OPTIONS;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A lone "-" counts as an ordinary word. A negative number looks like an option and needs
        // "--" before it.
        const bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
        if (!isOption) {
            // After "--" no word becomes the command, so it goes to the positionals even if the
            // command is still empty.
            if (inv.command.empty() && !optionsEnded) {
                const std::vector<OptionSpec> *own = commandOptions(arg);
                if (!own)
                    return Parsed<Invocation>::fail("Error: unknown command '" + arg + "' (see 'buslink --help')");
                inv.command = arg;
                table.insert(table.end(), own->begin(), own->end());
            } else {
                inv.positionals.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            // Remembers how many positionals came before "--", so that a caller can tell them from
            // those after it.
            inv.positionalsBeforeEnd = inv.positionals.size();
            continue;
        }
        std::string name = arg == "-h" ? "--help" : arg == "-y" ? "--yes" : arg;
        std::optional<std::string> value;
        // Splits at the first equals sign, so "--log=a=b" gives the value "a=b". The value is
        // copied out before name is cut, since substr would throw on the shortened text.
        if (const size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptionSpec *spec = findOption(table, name);
        if (!spec)
            return Parsed<Invocation>::fail("Error: unknown option '" + name + "'" +
                                            (inv.command.empty() ? "" : " for 'buslink " + inv.command + "'") + " " +
                                            helpHint(inv.command));
        if (!spec->takesValue && value)
            return Parsed<Invocation>::fail("Error: option '" + name + "' takes no value");
        if (spec->takesValue && !value) {
            if (i + 1 >= args.size())
                return Parsed<Invocation>::fail("Error: option '" + name + "' needs a value");
            // The next word is taken whatever it looks like, even if it starts with a dash, and
            // the increment keeps the loop from reading it again.
            value = args[++i];
        }
        inv.options[name] = value.value_or("");
    }
    if (!optionsEnded)
        inv.positionalsBeforeEnd = inv.positionals.size();
    return Parsed<Invocation>::ok(inv);
}

// Stops at the first option that fails, so only one error is reported. Options that were not given
// keep the defaults of CommonOptions.
Parsed<CommonOptions> parseCommonOptions(const Invocation &inv) {
    CommonOptions common;
    const Parsed<PortChoice> port = parsePort(inv.value("--port"));
    if (!port)
        return Parsed<CommonOptions>::fail(port.error);
    common.port = *port;
    const Parsed<uint32_t> rate = optionNumber(inv, "--bitrate", 1, 2, common.bitRate);
    if (!rate)
        return Parsed<CommonOptions>::fail(rate.error);
    common.bitRate = static_cast<uint8_t>(*rate);
    // The adapter takes a 16-bit timeout.
    const Parsed<uint32_t> ms = optionNumber(inv, "--bus-timeout", 0, 0xFFFF, common.busTimeoutMs);
    if (!ms)
        return Parsed<CommonOptions>::fail(ms.error);
    common.busTimeoutMs = *ms;
    if (const auto path = inv.value("--log")) {
        if (path->empty())
            return Parsed<CommonOptions>::fail("Error: option '--log' needs a file name");
        common.logPath = *path;
        // Set before --log-level is read, because it serves as the fallback there: --log alone
        // gives level 2.
        common.logLevel = 2;
    }
    // A level out of range is named first: it stays wrong with --log too.
    const Parsed<uint32_t> level = optionNumber(inv, "--log-level", 1, 4, common.logLevel);
    if (!level)
        return Parsed<CommonOptions>::fail(level.error);
    if (inv.has("--log-level") && common.logPath.empty())
        return Parsed<CommonOptions>::fail("Error: --log-level needs --log FILE");
    common.logLevel = static_cast<uint8_t>(*level);
    common.json = inv.has("--json");
    common.eightBit = inv.has("--8bit");
    common.yes = inv.has("--yes");
    common.tickPaced = inv.has("--tick-paced");
    return Parsed<CommonOptions>::ok(common);
}

std::string checkPositionals(const Invocation &inv, size_t min, size_t max, const std::string &usage) {
    if (inv.positionals.size() < min)
        return "Error: missing arguments (usage: buslink " + usage + ")";
    // The index max is the first surplus word: with max 2 and three positionals, the third is
    // named.
    if (inv.positionals.size() > max)
        return "Error: unexpected argument '" + inv.positionals[max] + "' (usage: buslink " + usage + ")";
    return {};
}

namespace {

// Written as decimal digits only, as a bus number is ("1", not "0x01" nor "01").
bool isPlainDecimal(const std::string &text) {
    // A single "0" passes, since bus 0 exists; a longer text with a leading zero does not.
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The lowest and highest bus numbers and device addresses that the shape takes.
constexpr uint32_t MAX_BUS_NUMBER = 31;
constexpr uint64_t FIRST_DEVICE_ADDRESS = 0x03;
constexpr uint64_t LAST_DEVICE_ADDRESS = 0x77;

// Matches the start of an i2ctransfer message such as "r2@0x50"; the rest of the word is not
// checked.
bool isMessageWord(const std::string &text) {
    return text.size() > 1 && (text[0] == 'r' || text[0] == 'w') && std::isdigit(static_cast<unsigned char>(text[1]));
}

// What the command would have done with the bus number as its address.
std::string misreading(const std::string &command, uint32_t bus) {
    if (command == "transfer" || command == "detect")
        return "";
    return ": it would be taken as the address " + hex(bus) +
           (bus == 0 ? ", the general call, which every device on the bus takes" : "");
}

}  // namespace

// Recognizes a line typed for i2c-tools, with a bus number first, and answers with the line to
// type instead. For example, get with "1 0x50 0x00" suggests "buslink get 0x50 0x00". An empty
// result means the line does not have that shape. The flag yes only puts -y into the suggestion;
// generalCall lets a first word of 0 stand as an address.
std::string busNumberShape(const std::string &command, const std::vector<std::string> &positionals, bool yes,
                           bool generalCall) {
    if (positionals.empty() || !isPlainDecimal(positionals[0]))
        return {};
    const std::optional<uint64_t> bus = readUnsigned(positionals[0]);
    if (!bus || *bus > MAX_BUS_NUMBER || (generalCall && *bus == 0))
        return {};
    bool shape;
    if (command == "transfer") {
        shape = positionals.size() > 1 && isMessageWord(positionals[1]);
    } else if (command == "detect") {
        shape = positionals.size() == 1 || positionals.size() == 3;  // i2cdetect [-y] BUS [FIRST LAST]
    } else {
        const std::optional<uint64_t> next = positionals.size() > 1 ? readUnsigned(positionals[1]) : std::nullopt;
        // The second word must be written in hex to count as a device address, so "1 0x50" is
        // caught while "1 80" passes as an address and a plain number.
        shape = next && isHexText(positionals[1]) && *next >= FIRST_DEVICE_ADDRESS && *next <= LAST_DEVICE_ADDRESS;
    }
    if (!shape)
        return {};
    std::string rest;
    for (size_t i = 1; i < positionals.size(); ++i)
        rest += " " + positionals[i];
    return "Error: " + positionals[0] +
           " reads as an i2c-tools bus number, but buslink takes none (its bus is the "
           "adapter on --port)" +
           misreading(command, static_cast<uint32_t>(*bus)) + "; type: buslink " + command + (yes ? " -y" : "") + rest;
}

// Tells by shape alone whether a word can be a mode: one to three letters, so numbers fail.
// Whether the mode exists is left to parseMode.
bool isModeWord(const std::string &text) {
    if (text.empty() || text.size() > 3)
        return false;
    for (const char c : text)
        if (!std::isalpha(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The letters in allowed must be keys of MODES, as at() throws for another one. They also make up
// the expected list: "bwc" reads "b, w or c".
Parsed<Mode> parseMode(const std::string &text, const std::string &allowed) {
    std::string expected;
    for (size_t i = 0; i < allowed.size(); ++i)
        expected += std::string(i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + allowed[i];
    // Comes before the length check, so that "bp" or "wp" gets the explanation about PEC and not
    // the general error.
    if (!text.empty() && text.back() == 'p')
        return Parsed<Mode>::fail("Error: mode '" + text +
                                  "' asks for packet error checking (PEC), which the adapter does not do; leave "
                                  "out the p");
    if (text.size() != 1 || allowed.find(text[0]) == std::string::npos)
        return Parsed<Mode>::fail("Error: invalid mode '" + text + "' (expected " + expected + ")");
    static const std::map<char, Mode> MODES = {
        {'b', Mode::Byte}, {'w', Mode::Word}, {'c', Mode::Command}, {'i', Mode::Block}};
    return Parsed<Mode>::ok(MODES.at(text[0]));
}

// Both ends belong to the range: "0x00-0x3f" covers 64 registers, and equal ends give one. The
// text is split at the first dash, so a second dash makes the last number invalid.
Parsed<RegisterRange> parseRegisterRange(const std::string &text, uint32_t max) {
    using Result = Parsed<RegisterRange>;
    const size_t dash = text.find('-');
    if (dash == std::string::npos)
        return Result::fail("Error: invalid range '" + text + "' (expected FIRST-LAST, such as 0x00-0x3f)");
    const Parsed<uint32_t> first = parseNumber(text.substr(0, dash), "first register", 0, max);
    if (!first)
        return Result::fail(first.error);
    const Parsed<uint32_t> last = parseNumber(text.substr(dash + 1), "last register", 0, max);
    if (!last)
        return Result::fail(last.error);
    if (*last < *first)
        return Result::fail("Error: range '" + text + "' ends before it starts");
    return Result::ok({*first, *last});
}

}  // namespace tools
