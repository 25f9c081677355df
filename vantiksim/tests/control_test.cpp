// The option grammar and the control commands, in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control.h"
#include "vantiksim.h"

namespace vantiksim {
namespace {

// Tables of input and expected text pin down address parsing, the command line, the commands run
// against a started simulator, and the splitting of raw input into lines. An address is typed in
// one of two forms, but what the parsers hand back is the 8-bit value, which is the 7-bit address
// shifted left by one. The rows of command cases share one simulator, so bytes written by one row
// are read by later ones and their order matters. The option tests likewise reuse one options
// object from parse to parse, while each line-splitting case starts with a fresh splitter.
constexpr AddressForm SEVEN = AddressForm::SevenBit;
constexpr AddressForm EIGHT = AddressForm::EightBit;

// Both forms, with and without the general call; a refusal names the value
// and, where the value fits the other form, that form.
TEST(Control, AddressesInBothForms) {
    // The sign of addr8 also tells the loop whether the parse should succeed, which is why it is
    // an int and not a byte.
    struct Case {
        AddressForm form;
        bool generalCall;
        const char *text;
        int addr8;            // -1: refused
        const char *message;  // the refusal
    };
    // Accepted values come back in the 8-bit form: 0x57 << 1 is 0xAE. A hint is given where the
    // value would do in the other form: 174 is 0xAE, and half of it is 0x57. 0xAF is both odd and
    // above 0x7F, so it fits neither form and only the range is shown. Without the general call,
    // address zero drops out and the lower bound in the message rises by one address, to 0x01 or
    // to 0x02.
    const Case cases[] = {
        {SEVEN, true, "0x57", 0xAE, ""},
        {SEVEN, true, "87", 0xAE, ""},
        {SEVEN, true, "0x00", 0x00, ""},
        {SEVEN, true, "0x7F", 0xFE, ""},
        {SEVEN, true, "0xAE", -1, "0xAE is not a 7-bit address; did you mean 0x57, or --8bit?"},
        {SEVEN, true, "174", -1, "174 is not a 7-bit address; did you mean 0x57, or --8bit?"},
        {SEVEN, true, "0xAF", -1, "invalid address '0xAF' (expected 0x00..0x7F)"},
        {SEVEN, false, "0x00", -1, "invalid address '0x00' (expected 0x01..0x7F)"},
        {EIGHT, true, "0xAE", 0xAE, ""},
        {EIGHT, true, "0x00", 0x00, ""},
        {EIGHT, true, "0xFE", 0xFE, ""},
        {EIGHT, true, "0x57", -1, "0x57 is not an 8-bit address; did you mean 0xAE, or the 7-bit form without --8bit?"},
        {EIGHT, true, "0xAF", -1, "invalid address '0xAF' (expected 0x00..0xFE, even)"},
        {EIGHT, false, "0x00", -1, "invalid address '0x00' (expected 0x02..0xFE, even)"},
    };
    for (const Case &c : cases) {
        uint8_t v = 0;
        std::string error;
        EXPECT_EQ(parseAddress(c.text, c.form, c.generalCall, &v, &error), c.addr8 >= 0) << c.text;
        // After a refusal both sides are -1, so whatever the parser leaves in v is not checked.
        EXPECT_EQ(c.addr8 >= 0 ? int(v) : -1, c.addr8) << c.text;
        // Accepted rows have an empty message, so this also checks that a successful parse leaves
        // no error text.
        EXPECT_EQ(error, c.message) << c.text;
    }
    // None of these is valid in either form: a value over one byte, no digits at all, a bare
    // prefix, trailing letters, a sign, and 0xFF, which is too big for 7 bits and odd for 8. No
    // hint is possible, so the generic message is expected.
    for (const char *bad : {"0x1FF", "", "0x", "12z", "-2", "0xFF"}) {
        uint8_t v = 0;
        std::string error;
        EXPECT_FALSE(parseAddress(bad, SEVEN, true, &v, &error)) << bad;
        EXPECT_FALSE(parseAddress(bad, EIGHT, true, &v, &error)) << bad;
        // rfind with start position 0 can match only at the beginning, which makes this a
        // starts-with test. It sees the text of the second call, the one in the 8-bit form.
        EXPECT_EQ(error.rfind("invalid address '", 0), 0u) << error;
    }
    // The reverse direction: the stored 0xAE is halved for display in the 7-bit form and shown
    // unchanged in the 8-bit form.
    EXPECT_EQ(showAddress(0xAE, SEVEN), "0x57");
    EXPECT_EQ(showAddress(0xAE, EIGHT), "0xAE");
}

// Runs parseOptions on a command line built from strings. It returns the status the tests rely on:
// 0 for parsed, 1 for help and 2 for refused, with the text for the last two in message. Taking
// args by value gives the call its own writable strings and leaves the caller's table as it was.
int parse(std::vector<std::string> args, ProgramOptions *o, std::string *message) {
    // The program name has to go in before the pointers are collected, since an insertion moves
    // the strings and would leave earlier pointers dangling.
    args.insert(args.begin(), "vantik-sim");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    return parseOptions(static_cast<int>(argv.size()), argv.data(), o, message);
}

TEST(Control, OptionsAreParsedOrRefusedWithTheOffendingArgument) {
    ProgramOptions program;
    const Options &o = program.sim;
    std::string message;
    // Values are given both as a following argument and after '=', and both spellings must work.
    // 0xA0 is out of range as a 7-bit address, so this line parses only if addresses are judged
    // once the whole command line, with its late --8bit, has been seen.
    ASSERT_EQ(parse({"--eeprom",
                     "0xA0:24c64:/tmp/x.bin",
                     "--eeprom=0xA2",
                     "--firmware",
                     "199",
                     "--silent",
                     "--corrupt",
                     "0.5",
                     "--drop=0.25",
                     "--seed",
                     "9",
                     "--no-pace",
                     "--trace",
                     "--link",
                     "/tmp/v",
                     "--write-cycle",
                     "0",
                     "--8bit",
                     "--regs",
                     "0x90:/tmp/r.bin",
                     "--regs=0x92"},
                    &program, &message),
              0)
        << message;
    EXPECT_EQ(program.form, EIGHT);  // for the addresses before it too
    // The size is asserted, not just expected, because the lines below index into the vector.
    ASSERT_EQ(o.eeproms.size(), 2u);
    EXPECT_EQ(o.eeproms[0].addr8, 0xA0);
    EXPECT_EQ(o.eeproms[0].type, "24c64");
    EXPECT_EQ(o.eeproms[0].imagePath, "/tmp/x.bin");
    // The second --eeprom gave only an address, so the type falls back to 24c02.
    EXPECT_EQ(o.eeproms[1].type, "24c02");
    EXPECT_EQ(o.firmware, 199u);
    EXPECT_TRUE(o.silent && o.trace && !o.pace);
    // 0.5 and 0.25 have exact binary representations, so plain equality is enough for the rates.
    EXPECT_EQ(o.corruptRate, 0.5);
    EXPECT_EQ(o.dropRate, 0.25);
    EXPECT_EQ(o.seed, 9u);
    EXPECT_EQ(o.linkPath, "/tmp/v");
    EXPECT_EQ(o.writeCycleMs, 0u);
    ASSERT_EQ(o.registerFiles.size(), 2u);
    EXPECT_EQ(o.registerFiles[0].addr8, 0x90);
    EXPECT_EQ(o.registerFiles[0].imagePath, "/tmp/r.bin");
    EXPECT_EQ(o.registerFiles[1].addr8, 0x92);
    EXPECT_EQ(o.registerFiles[1].imagePath, "");

    struct Bad {
        std::vector<std::string> args;
        const char *names;  // part of the one-line message
    };
    // For chips with several addresses the first one must be a multiple of the count: 0x51 is odd,
    // so a 24c04 with 2 addresses refuses it, and 0x56 leaves 6 when divided by 8. In the 8-bit
    // form the step between addresses is 2, so the 4 addresses of a 24c08 span 8 values: 0xA4
    // leaves 4 when divided by 8, and 0xA0..0xA6 is the example shown.
    const Bad bad[] = {
        {{"--bogus"}, "'--bogus'"},
        {{"--eeprom", "0xAF"}, "'0xAF'"},
        {{"--eeprom", "0x00"}, "'0x00'"},
        {{"--eeprom", "0x50:24c99"}, "'24c99'"},
        {{"--corrupt", "1.5"}, "'1.5'"},
        {{"--drop", "x"}, "'x'"},
        {{"--firmware", "70000"}, "'70000'"},
        {{"--seed"}, "--seed needs a value"},
        {{"--regs", "0x91"}, "'0x91'"},
        {{"--eeprom", "0xAE"}, "--eeprom: 0xAE is not a 7-bit address; did you mean 0x57, or --8bit?"},
        {{"--regs", "0x49", "--8bit"}, "--regs: 0x49 is not an 8-bit address; did you mean 0x92"},
        // Chips that take memory address bits from the device address need them clear.
        {{"--eeprom", "0x51:24c04"},
         "--eeprom: 0x51 does not suit a 24c04, which answers 2 addresses from a "
         "multiple of 2 (e.g. 0x50..0x51)"},
        {{"--eeprom", "0x56:24C16"}, "answers 8 addresses from a multiple of 8 (e.g. 0x50..0x57)"},
        {{"--8bit", "--eeprom", "0xA4:24c08"},
         "0xA4 does not suit a 24c08, which answers 4 addresses from a "
         "multiple of 8 (e.g. 0xA0..0xA6)"},
    };
    for (const Bad &b : bad) {
        // Cleared so that text left by an earlier row cannot satisfy the search below.
        message.clear();
        EXPECT_EQ(parse(b.args, &program, &message), 2) << b.args[0];
        EXPECT_NE(message.find(b.names), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    // The same object was last given an 8-bit command line and earlier a full set of options.
    // Seeing the 7-bit form and the new devices at index 0 shows that a parse starts from defaults
    // and does not add to what was there.
    ASSERT_EQ(parse({"--eeprom", "0x57:24c64", "--regs", "0x48"}, &program, &message), 0) << message;
    EXPECT_EQ(program.form, SEVEN);
    EXPECT_EQ(program.sim.eeproms[0].addr8, 0xAE);
    EXPECT_EQ(program.sim.registerFiles[0].addr8, 0x90);
    EXPECT_EQ(parse({"--help"}, &program, &message), 1);
    EXPECT_NE(message.find("Usage: vantik-sim"), std::string::npos);
    // The surrounding spaces pick out the entry in the option list, not a mention of --8bit within
    // a sentence.
    EXPECT_NE(message.find("  --8bit "), std::string::npos);
}

TEST(Control, CommandsAnswerOneLineEach) {
    Options o;
    // Pacing and the write cycle are switched off so that a read can follow a write at once,
    // without waits in the test.
    o.pace = false;
    o.writeCycleMs = 0;
    // The specs hold 8-bit addresses: 0xA0 is what the commands below call 0x50, and 0x90 is their
    // 0x48.
    o.eeproms = {EepromSpec{0xA0, "24c02", ""}};
    o.registerFiles = {RegisterFileSpec{0x90, ""}};
    Simulator sim(o);
    ASSERT_TRUE(sim.start(nullptr));
    // The command is a std::string built with an explicit length where it holds a NUL, as a C
    // string would end there.
    struct Case {
        std::string command;
        std::string answer;  // the start of the answer
    };
    // The rows build on each other. The first write sets the memory address to 0x00 and stores
    // 0x11 and 34, which is 0x22, so the read that follows starts at address 2 and finds erased FF
    // bytes, while the dump starts at 0. Setting three registers from 0xFE fills 0xFE and 0xFF and
    // wraps to 0x00, so the dump there begins with 03. A write of only 0x10 moves the register
    // pointer back, and the next read returns AB CD and an untouched 00.
    const Case cases[] = {
        {"write 0x50 0x00 0x11 34", "ok"},
        {"read 0x50 2", "ok FF FF"},  // the address counter stands after the written bytes
        {"dump 0x50", "ok 11 22 FF FF"},
        {"dump 0x51", "error: no EEPROM or register file at 0x51"},
        {"dump 0xA0", "error: 0xA0 is not a 7-bit address; did you mean 0x50, or --8bit?"},
        {"reg 0x48 0xFE 1 2 3", "ok"},
        {"dump 0x48", "ok 03 00 00"},
        {"write 0x48 0x10 0xAB 0xCD", "ok"},
        {"write 0x48 0x10", "ok"},
        {"read 0x48 3", "ok AB CD 00"},
        {"reg 0x50 0 1", "error: no register file at 0x50"},
        {"reg 0x48 0x100 1", "error: invalid register '0x100' (expected 0x00..0xFF)"},
        {"reg 0x48 0 x", "error: invalid byte 'x'"},
        {"reg 0x48 0", "error: usage: reg ADDR REG BYTE..."},
        {"write 0x51 1", "error: write to 0x51 not acknowledged"},
        {"write 0x1FF 1", "error: invalid address '0x1FF' (expected 0x00..0x7F)"},
        {"write 0x50 256", "error: invalid byte '256'"},
        {"read 0x38 1", "error: read from 0x38 failed"},  // no own address before a host opened
        {"fault busy", "ok"},
        {"fault nope", "error: usage: fault bus-error|arb-loss|bus-timeout|busy"},
        {"drop-zero", "ok"},
        {"drop-zero master-write", "ok"},
        {"drop-zero now", "error: usage: drop-zero [master-write]"},
        {"silent on", "ok"},
        {"silent off", "ok"},
        {"silent maybe", "error: usage: silent on|off"},
        {"firmware 199", "ok"},
        {"save", "ok"},
        {"stall", "error: usage: stall MS (1..600000 ms)"},
        {"stall 5 ms", "error: usage: stall MS (1..600000 ms)"},
        {"stall 0", "error: invalid stall '0' (expected 1..600000 ms)"},
        {"stall 600001", "error: invalid stall '600001' (expected 1..600000 ms)"},
        {"stall 1.5", "error: invalid stall '1.5' (expected 1..600000 ms)"},
        {"stall -3", "error: invalid stall '-3' (expected 1..600000 ms)"},
        {"stall 600000", "ok stall 600000 ms"},
        {"stall 0x10", "ok stall 16 ms"},  // during the first: not counted again
        {"stats", "ok frames-received=0 frames-sent=0 resends=0"},
        {"help", "ok commands:"},
        {"frobnicate", "error: unknown command 'frobnicate' (try help)"},
        {"   ", ""},
        {"# a comment", ""},
        // A control byte is refused before any word is quoted back.
        {std::string("help\0", 5), "error: invalid byte 0x00 at column 5"},
        {std::string("write 0x50 0\0 1", 16), "error: invalid byte 0x00 at column 13"},
        {std::string("\0", 1), "error: invalid byte 0x00 at column 1"},
        {"dump\x1b[2J 0x50", "error: invalid byte 0x1B at column 5"},
        {"stats\x7f", "error: invalid byte 0x7F at column 6"},
        {"help\r", "ok commands:"},  // a line from a CRLF file
        {"\tsilent\v off\f", "ok"},
    };
    for (const Case &c : cases) {
        const std::string answer = runControlCommand(sim, c.command, SEVEN);
        // Only the start is compared, which keeps the rows short for long answers such as a dump
        // or the help text.
        EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << c.command << " -> " << answer;
        EXPECT_EQ(answer.find('\n'), std::string::npos);
        EXPECT_EQ(answer.find('\0'), std::string::npos);
    }
    // A 24c02 holds 256 bytes: "ok " takes 3 characters and each byte two digits and a space, less
    // the space after the last one, which makes 770.
    EXPECT_EQ(runControlCommand(sim, "dump 0x50", SEVEN).size(), 3 + 256 * 3 - 1);
    // stalls is the last field, so the text from the last space onward is the whole field. Two
    // stalls were accepted above, but the second fell within the first.
    const std::string stats = runControlCommand(sim, "stats", SEVEN);
    EXPECT_EQ(stats.substr(stats.rfind(' ')), " stalls=1") << stats;

    // The same commands in the 8-bit form.
    const Case eightBit[] = {
        {"dump 0xA0", "ok 11 22 FF FF"},
        {"write 0xA2 1", "error: write to 0xA2 not acknowledged"},
        {"reg 0x90 0 7", "ok"},
        {"dump 0x51", "error: 0x51 is not an 8-bit address; did you mean 0xA2, or the 7-bit form without --8bit?"},
    };
    // The form is an argument of each call, so the simulator used above serves here unchanged, and
    // the dump of 0xA0 still shows the 11 22 written through 0x50.
    for (const Case &c : eightBit) {
        const std::string answer = runControlCommand(sim, c.command, EIGHT);
        EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << c.command << " -> " << answer;
    }
}

// The control input in the chunks the reads return: lines of up to
// MAX_CONTROL_LINE bytes whole, a longer one reported once and dropped up to
// its newline, wherever the chunks end.
TEST(Control, InputIsSplitIntoBoundedLines) {
    // The limit counts the bytes of a line without its newline: this one just fits, and the next
    // is one byte over.
    const std::string full(MAX_CONTROL_LINE, 'x');
    const std::string over(MAX_CONTROL_LINE + 1, 'x');
    // Stands for a refused line in the expected lists, so that they can stay plain strings.
    const std::string TOO_LONG = "<too long>";
    struct Case {
        const char *what;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;  // after each chunk and at the end, in order
    };
    // The limit applies to the line, not to a chunk: MAX_CONTROL_LINE - 10 bytes and then 10 more
    // still make a whole line. Once a line is over, the 100000 bytes that follow add no second
    // report, and the tail before the newline is not taken for a command.
    const Case cases[] = {
        {"two in one read", {"help\nstats\n"}, {"help", "stats"}},
        {"one over reads", {"he", "lp", "\n"}, {"help"}},
        {"blank lines", {"\n\n"}, {"", ""}},
        {"NUL is a byte of its line", {std::string("a\0b\nc\n", 6)}, {std::string("a\0b", 3), "c"}},
        {"the longest line", {full + "\nhelp\n"}, {full, "help"}},
        {"one byte more", {over + "\nhelp\n"}, {TOO_LONG, "help"}},
        {"more in later reads", {full, "x", std::string(100000, 'y'), "z\nhelp\n"}, {TOO_LONG, "help"}},
        {"limit reached by a later read", {full.substr(10), full.substr(0, 10), "\n"}, {full}},
        {"the rest on the next line's read", {over, "tail\nhelp"}, {TOO_LONG, "help"}},
        {"a last line without newline", {"stats\nhelp"}, {"stats", "help"}},
        {"a too-long last line", {over}, {TOO_LONG}},
    };
    for (const Case &c : cases) {
        ControlLines input;
        std::vector<std::string> got;
        const auto take = [&](const std::vector<ControlLines::Line> &lines) {
            for (const ControlLines::Line &l : lines) {
                // A line marked too long must carry no text, so that part of it can never be run
                // as a command.
                EXPECT_TRUE(!l.tooLong || l.text.empty()) << c.what;
                got.push_back(l.tooLong ? TOO_LONG : l.text);
            }
        };
        for (const std::string &chunk : c.chunks)
            take(input.feed(chunk));
        // Only finish can deliver a last line that has no newline, as feed cannot know that no
        // more bytes will come.
        take(input.finish());
        EXPECT_EQ(got, c.lines) << c.what;
        // The rest is handed out once; a second call finds nothing left.
        EXPECT_TRUE(input.finish().empty()) << c.what;
    }
}

}  // namespace
}  // namespace vantiksim
