// Argument parsing: the values accepted and the error texts of the rest.
#include <gtest/gtest.h>

#include <map>

#include "args.h"

namespace tools {
namespace {

// A table case expects value, or with value -1 a refusal with error.
template <class T>
void expectParsed(const Parsed<T> &p, int64_t value, const std::string &error, const std::string &text) {
    // Zero is a valid result in these tables, so a negative value marks a refusal; int64_t holds
    // all of uint32_t and -1 as well.
    if (value < 0) {
        EXPECT_FALSE(p) << text;
        // The whole message is compared, so a change to the wording of an error has to be made in
        // the tables too.
        EXPECT_EQ(p.error, error);
    } else {
        // The assertion leaves only this helper, before *p is read without a value; the caller's
        // loop goes on with its next case.
        ASSERT_TRUE(p) << text << ": " << p.error;
        EXPECT_EQ(*p, value) << text;
    }
}

// One call of parseNumber and its outcome. Both bounds are inclusive: "10" passes with 0..10 and
// "11" does not.
struct NumberCase {
    const char *text;
    uint32_t min, max;
    int64_t value;  // -1: refused with error
    const char *error;
};

// A range error shows the bounds in the base of the input: 11 is told 0..10, but 0x100 is told
// 0x00..0xff. Text that is no number gets the other message, and so does 99999999999, which does
// not fit in 32 bits. "08" is malformed because its leading 0 makes it octal, which has no digit
// 8.
TEST(ParseNumber, AcceptsDecimalAndHexWithinRange) {
    const NumberCase cases[] = {
        {"0", 0, 10, 0, ""},
        {"10", 0, 10, 10, ""},
        {"0x1F", 0, 255, 31, ""},
        {"0X1f", 0, 255, 31, ""},
        {"010", 0, 255, 8, ""},  // a leading 0 is octal, as strtol(s, 0) reads it
        {"0", 0, 10, 0, ""},
        {"08", 0, 255, -1,
         "Error: invalid --len '08' (expected a decimal, 0x-prefixed hex or 0-prefixed octal number)"},
        {"11", 0, 10, -1, "Error: --len 11 is out of range (expected 0..10)"},
        {"0x100", 0, 255, -1, "Error: --len 0x100 is out of range (expected 0x00..0xff)"},
        {"0", 1, 4, -1, "Error: --len 0 is out of range (expected 1..4)"},
        {"", 0, 10, -1, "Error: invalid --len '' (expected a decimal, 0x-prefixed hex or 0-prefixed octal number)"},
        {"0x", 0, 10, -1, "Error: invalid --len '0x' (expected a decimal, 0x-prefixed hex or 0-prefixed octal number)"},
        {"-1", 0, 10, -1, "Error: invalid --len '-1' (expected a decimal, 0x-prefixed hex or 0-prefixed octal number)"},
        {"12ab", 0, 10, -1,
         "Error: invalid --len '12ab' (expected a decimal, 0x-prefixed hex or 0-prefixed octal number)"},
        {"99999999999", 0, 10, -1,
         "Error: invalid --len '99999999999' (expected a decimal, 0x-prefixed hex or 0-prefixed octal number)"},
    };
    for (const NumberCase &c : cases)
        expectParsed(parseNumber(c.text, "--len", c.min, c.max), c.value, c.error, c.text);
}

// One call of parseAddress. A result is in the 8-bit form, the 7-bit address shifted left by one:
// 0x57 becomes 0xAE, and decimal 80 (0x50) becomes 0xA0.
struct AddressCase {
    const char *text;
    // forRead matters for address 0x00, which is accepted for a write and refused for a read.
    bool eightBit, forRead;
    int addr8;  // -1: refused
    const char *error;
};

// A hint is given when the other form would fit. 0xAE is too large for 7 bits but even, so its
// half, 0x57, is offered; 0xaf is odd and gets the plain error. With eightBit, the odd 0x57 fits
// in 7 bits, so its double, 0xae, is offered; 0xaf and 0xff do not fit, and 0x100 is even but
// above 0xfe.
TEST(ParseAddress, SevenBitByDefaultEightBitOnRequest) {
    const AddressCase cases[] = {
        {"0x57", false, true, 0xAE, ""},
        {"0x7f", false, true, 0xFE, ""},
        {"80", false, true, 0xA0, ""},
        {"0x00", false, false, 0x00, ""},  // general call: writes only
        {"0x00", false, true, -1, "Error: address 0x00 is the general call address, which can only be written"},
        {"0xAE", false, true, -1, "Error: 0xAE is not a 7-bit address; did you mean 0x57, or --8bit?"},
        {"0xaf", false, true, -1, "Error: invalid address '0xaf' (expected a 7-bit address 0x00..0x7f, e.g. 0x50)"},
        {"0x57", true, true, -1,
         "Error: 0x57 is not an 8-bit address; did you mean 0xae, or the 7-bit form without --8bit?"},
        {"zz", false, true, -1, "Error: invalid address 'zz' (expected a 7-bit address 0x00..0x7f, e.g. 0x50)"},
        {"0xae", true, true, 0xAE, ""},
        {"0xfe", true, true, 0xFE, ""},
        {"0xaf", true, true, -1, "Error: invalid address '0xaf' (8-bit addresses are even, 0x00..0xfe)"},
        {"0xff", true, false, -1, "Error: invalid address '0xff' (8-bit addresses are even, 0x00..0xfe)"},
        {"0x100", true, false, -1, "Error: invalid address '0x100' (8-bit addresses are even, 0x00..0xfe)"},
    };
    for (const AddressCase &c : cases)
        expectParsed(parseAddress(c.text, c.eightBit, c.forRead), c.addr8, c.error, c.text);
    // addressText takes the 8-bit form and shows the 7-bit one first: 0xAE shifted right by one is
    // 0x57.
    EXPECT_EQ(addressText(0xAE), "0x57 (8-bit 0xae)");
}

// A 0x prefix is dropped, and colons may stand only between whole pairs, so "0:102" is refused
// although it has four digits. An odd digit count, a space, a letter beyond f and empty text are
// refused with the same message, which quotes the input.
TEST(ParseHexBytes, PairsOfDigitsWithOptionalColons) {
    EXPECT_EQ(*parseHexBytes("0102a0", "--reply"), (std::vector<uint8_t>{0x01, 0x02, 0xA0}));
    EXPECT_EQ(*parseHexBytes("0x01:02:A0", "--reply"), (std::vector<uint8_t>{0x01, 0x02, 0xA0}));
    for (const char *bad : {"", "012", "0:102", "01 02", "0g"})
        EXPECT_EQ(parseHexBytes(bad, "--reply").error,
                  std::string("Error: invalid --reply '") + bad + "' (expected hex bytes such as 0102a0 or 01:02:a0)");
}

// The library's rule names the port (its own table of cases); the program
// adds what a COM number stands for, for its messages, and its own error.
TEST(ParsePort, TheLibrarysRuleWithTheProgramsMessages) {
    // These variables choose the device behind a COM number, so they are set before any case is
    // parsed. With BUSLINK_COM3 absent, "3" falls back to /dev/ttyS2; with BUSLINK_COM2 set,
    // "com2" gives /dev/ttyUSB0.
    unsetenv("BUSLINK_COM3");
    setenv("BUSLINK_COM2", "/dev/ttyUSB0", 1);
    // The common end of the invalid port messages, kept out of the table.
    const std::string invalid = "(expected a COM number 1..9 as N or COMN, a device path such as /dev/ttyUSB0, or "
                                "tcp://HOST:PORT or rfc2217://HOST:PORT)";
    // An empty device marks a refusal. A refused case whose shown text ends in a space is only the
    // start of the message, to which the loop adds the text above.
    const struct {
        // No value means that the option was not given, which selects COM1; an empty string means
        // it was given without a name, which is an error of its own.
        std::optional<std::string> text;
        // This is 0 when the port was named by path or URL, and portText then leaves out the COM
        // number. The default devices count from 0, so COM3 is /dev/ttyS2.
        uint8_t comNo;
        const char *device;
        const char *shown;  // portText, or the error
    } cases[] = {
        {std::nullopt, 1, "/dev/ttyS0", "/dev/ttyS0 (COM1)"},
        {"3", 3, "/dev/ttyS2", "/dev/ttyS2 (COM3)"},
        {"com2", 2, "/dev/ttyUSB0", "/dev/ttyUSB0 (COM2)"},
        {"/dev/pts/4", 0, "/dev/pts/4", "/dev/pts/4"},
        {"ttyUSB1", 0, "/dev/ttyUSB1", "/dev/ttyUSB1"},
        {"rfc2217://rack7:2217", 0, "rfc2217://rack7:2217", "rfc2217://rack7:2217"},
        {"COM10", 0, "", "Error: invalid port 'COM10' "},
        {"0", 0, "", "Error: invalid port '0' "},
        {"", 0, "", "Error: option '--port' needs a COM number or a device path"},
    };
    for (const auto &c : cases) {
        // Names the case in every failure below; value_or is needed because the first case has no
        // text.
        SCOPED_TRACE(c.text.value_or("(none)"));
        const Parsed<PortChoice> p = parsePort(c.text);
        if (!*c.device) {
            const std::string error = c.shown;
            // back() needs a text that is not empty, which every refused case in the table has.
            EXPECT_EQ(p.error, error.back() == ' ' ? error + invalid : error);
            continue;
        }
        ASSERT_TRUE(p) << p.error;
        EXPECT_EQ(p->comNo, c.comNo);
        EXPECT_EQ(p->device, c.device);
        EXPECT_EQ(portText(*p), c.shown);
    }
    // The environment belongs to the whole process, so the setting would otherwise reach the tests
    // that run after this one.
    unsetenv("BUSLINK_COM2");
}

// The flag says whether the option takes a value: --len needs one, and --quiet refuses one. The
// table lives as long as the program, so parseLine may hand out its address.
const std::vector<OptionSpec> DUMP_OPTIONS = {{"--len", true}, {"--quiet", false}};

// Parses with "dump" as the only command. The lookup returns the options of a command, or nullptr
// for a name that is no command, which becomes the "unknown command" error.
Parsed<Invocation> parseLine(const std::vector<std::string> &args) {
    return parseCommandLine(args, [](const std::string &name) -> const std::vector<OptionSpec> * {
        return name == "dump" ? &DUMP_OPTIONS : nullptr;
    });
}

TEST(ParseCommandLine, OptionsBeforeAndAfterTheCommand) {
    // --port is common to all commands and may come before the command; --len and --quiet belong
    // to dump. After the bare "--" nothing is an option, so "--x" ends up among the positionals.
    const Parsed<Invocation> p = parseLine({"--port", "2", "dump", "0x50", "--len=16", "--quiet", "--", "--x"});
    ASSERT_TRUE(p) << p.error;
    EXPECT_EQ(p->command, "dump");
    EXPECT_EQ(p->value("--port"), "2");
    EXPECT_EQ(p->value("--len"), "16");
    EXPECT_TRUE(p->has("--quiet"));
    EXPECT_EQ(p->positionals, (std::vector<std::string>{"0x50", "--x"}));
    // -h is stored under its long name and needs no command.
    EXPECT_TRUE(parseLine({"-h"})->has("--help"));
}

// --len before dump is unknown because the options of a command count only once it has been named.
// After the command, the error names it and points to its own help.
TEST(ParseCommandLine, ErrorsNameTheArgument) {
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"dectect"}, "Error: unknown command 'dectect' (see 'buslink --help')"},
        {{"--len", "4", "dump"}, "Error: unknown option '--len' (see 'buslink --help')"},
        {{"dump", "--lenght", "4"}, "Error: unknown option '--lenght' for 'buslink dump' (see 'buslink dump --help')"},
        {{"dump", "--len"}, "Error: option '--len' needs a value"},
        {{"dump", "--quiet=yes"}, "Error: option '--quiet' takes no value"},
    };
    for (const auto &[args, error] : cases)
        EXPECT_EQ(parseLine(args).error, error);
}

TEST(ParseCommonOptions, DefaultsAndRangeErrors) {
    // The inner dereference needs a line that parseCommandLine accepts. This holds for every line
    // in this test, so the errors below come from parseCommonOptions.
    const Parsed<CommonOptions> defaults = parseCommonOptions(*parseLine({"dump"}));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->bitRate, 2);
    EXPECT_EQ(defaults->busTimeoutMs, 1000u);
    EXPECT_EQ(defaults->logLevel, 0);
    const Parsed<CommonOptions> logged = parseCommonOptions(*parseLine({"dump", "--log", "x.log"}));
    // Naming a log file is enough to raise the level from 0 to 2.
    EXPECT_EQ(logged->logLevel, 2);

    // Level 9 without --log is reported as out of range and level 2 as lacking --log, so the range
    // is checked first. "--log=" passes the command line parser as an empty value and is refused
    // only here.
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"dump", "--bitrate", "3"}, "Error: --bitrate 3 is out of range (expected 1..2)"},
        {{"dump", "--bus-timeout", "70000"}, "Error: --bus-timeout 70000 is out of range (expected 0..65535)"},
        {{"dump", "--log-level", "2"}, "Error: --log-level needs --log FILE"},
        {{"dump", "--log-level", "9"}, "Error: --log-level 9 is out of range (expected 1..4)"},
        {{"dump", "--log", "x", "--log-level", "5"}, "Error: --log-level 5 is out of range (expected 1..4)"},
        {{"dump", "--log="}, "Error: option '--log' needs a file name"},
    };
    for (const auto &[args, error] : cases)
        EXPECT_EQ(parseCommonOptions(*parseLine(args)).error, error);
}

TEST(CheckPositionals, NamesTheUsage) {
    // Two positionals, checked against different limits: at most 1 makes the second one
    // unexpected, at least 3 means some are missing, and 1 to 2 fits, which gives an empty text.
    const Invocation inv = *parseLine({"dump", "0x50", "extra"});
    EXPECT_EQ(checkPositionals(inv, 1, 1, "dump ADDR"),
              "Error: unexpected argument 'extra' (usage: buslink dump ADDR)");
    EXPECT_EQ(checkPositionals(inv, 3, 4, "dump A B C"), "Error: missing arguments (usage: buslink dump A B C)");
    EXPECT_EQ(checkPositionals(inv, 1, 2, "dump ADDR [X]"), "");
}

// i2c-tools' shape, a bus number before the address, is refused with the
// command to type; every other shape is left to the command.
TEST(BusNumberShape, RefusedWithWhatToType) {
    const struct {
        const char *command;
        std::vector<std::string> words;
        // yes puts -y into the suggested command. generalCall lets a leading 0 through as an
        // address, but a leading 1 is still refused.
        bool yes, generalCall;
        const char *error;  // "" when the words are not that shape
    } cases[] = {
        {"get",
         {"1", "0x48", "0x01"},
         false,
         false,
         "Error: 1 reads as an i2c-tools bus number, but buslink takes none (its bus is the adapter on --port): it "
         "would be taken as the address 0x01; type: buslink get 0x48 0x01"},
        {"set",
         {"0", "0x50", "0x00", "0x12"},
         true,
         false,
         "Error: 0 reads as an i2c-tools bus number, but buslink takes none (its bus is the adapter on --port): it "
         "would be taken as the address 0x00, the general call, which every device on the bus takes; type: buslink "
         "set -y 0x50 0x00 0x12"},
        {"dump", {"31", "0x77"}, false, false, "type: buslink dump 0x77"},
        {"detect",
         {"1"},
         true,
         false,
         "Error: 1 reads as an i2c-tools bus number, but buslink takes none (its bus is the adapter on --port); "
         "type: buslink detect -y"},
        {"detect", {"1", "0x03", "0x77"}, false, false, "type: buslink detect 0x03 0x77"},
        {"transfer", {"1", "w1@0x50", "0x00", "r1"}, false, false, "type: buslink transfer w1@0x50 0x00 r1"},
        // Not a bus number: the address in hex, a number too large or in
        // another base, a reserved address after it, no address after it.
        {"get", {"0x48", "0x01"}, false, false, ""},
        {"get", {"32", "0x48"}, false, false, ""},
        {"get", {"010", "0x48"}, false, false, ""},
        {"get", {"8", "16"}, false, false, ""},
        {"get", {"1", "0x02"}, false, false, ""},
        {"get", {"1", "0x78"}, false, false, ""},
        {"get", {"1"}, false, false, ""},
        {"detect", {"0x50", "0x57"}, false, false, ""},
        {"transfer", {"w1@0x50", "1"}, false, false, ""},
        // A general call asked for: the 0 is its address.
        {"set", {"0", "0x06", "c"}, false, true, ""},
        {"set", {"1", "0x50", "0x00", "0x12"}, false, true, "type: buslink set 0x50 0x00 0x12"},
    };
    // The cases mark the limits: 31 is taken as a bus number and 32 is not, and the address after
    // it must lie in 0x03..0x77. "8 16" is left alone although 16 would be in that range as 0x10.
    // For detect, a lone bus number is enough, while "get 1" is left to the command.
    for (const auto &c : cases) {
        const std::string error = busNumberShape(c.command, c.words, c.yes, c.generalCall);
        // An empty text is found in every string, so these cases need a comparison of their own.
        // The others look for a part, which lets most cases give only the command to type.
        if (*c.error == '\0')
            EXPECT_EQ(error, "") << c.command << " " << c.words[0];
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// The allowed letters decide both what is accepted and how the error lists them: "c" passes with
// "bwci", but with "bwi" it is refused with "expected b, w or i". Capitals are refused, and a p,
// alone or after a letter, gets the message about PEC.
TEST(ParseMode, TheLettersOfI2cToolsWithoutPec) {
    const struct {
        const char *text, *allowed;
        // An int rather than a Mode, so that -1 can stand for a refusal.
        int mode;  // -1: refused with error
        const char *error;
    } cases[] = {
        {"b", "bwci", static_cast<int>(Mode::Byte), ""},
        {"w", "bwci", static_cast<int>(Mode::Word), ""},
        {"c", "bwci", static_cast<int>(Mode::Command), ""},
        {"i", "bwi", static_cast<int>(Mode::Block), ""},
        {"c", "bwi", -1, "Error: invalid mode 'c' (expected b, w or i)"},
        {"s", "bwci", -1, "Error: invalid mode 's' (expected b, w, c or i)"},
        {"W", "bwi", -1, "Error: invalid mode 'W' (expected b, w or i)"},
        {"bp", "bwci", -1,
         "Error: mode 'bp' asks for packet error checking (PEC), which the adapter does not do; leave out the p"},
        {"p", "bwci", -1,
         "Error: mode 'p' asks for packet error checking (PEC), which the adapter does not do; leave out the p"},
    };
    for (const auto &c : cases) {
        const Parsed<Mode> m = parseMode(c.text, c.allowed);
        if (c.mode < 0) {
            EXPECT_EQ(m.error, c.error);
        } else {
            ASSERT_TRUE(m) << c.text << ": " << m.error;
            EXPECT_EQ(static_cast<int>(*m), c.mode) << c.text;
        }
    }
    // A mode word is told from a number, so neither "0x10" nor "16" passes for one.
    EXPECT_TRUE(isModeWord("w"));
    EXPECT_FALSE(isModeWord("0x10"));
    EXPECT_FALSE(isModeWord("16"));
}

TEST(ParseRegisterRange, FirstDashLast) {
    // The second argument is the highest register allowed, itself included, so 0x100 is refused
    // below.
    const Parsed<RegisterRange> r = parseRegisterRange("0x10-0x1f", 0xFF);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r->first, 0x10u);
    EXPECT_EQ(r->last, 0x1Fu);
    // The text is split at its dash, and each side is read as a number. "-0x10" therefore has an
    // empty first register and gets the number error, while "0x10" has no dash and gets the range
    // error.
    const std::pair<const char *, const char *> refused[] = {
        {"0x10", "Error: invalid range '0x10' (expected FIRST-LAST, such as 0x00-0x3f)"},
        {"0x20-0x1f", "Error: range '0x20-0x1f' ends before it starts"},
        {"0x00-0x100", "Error: last register 0x100 is out of range (expected 0x00..0xff)"},
        {"-0x10", "Error: invalid first register '' (expected a decimal, 0x-prefixed hex or 0-prefixed octal number)"},
    };
    for (const auto &[text, error] : refused)
        EXPECT_EQ(parseRegisterRange(text, 0xFF).error, error);
}

}  // namespace
}  // namespace tools
