// The option grammar and the control commands, in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control.h"
#include "vantiksim.h"

namespace vantiksim {
namespace {

TEST(Control, NumbersAndAddresses) {
    struct Case {
        const char *text;
        bool ok;
        uint8_t value;
    };
    const Case cases[] = {
        {"0xAE", true, 0xAE}, {"174", true, 0xAE}, {"0x00", true, 0x00}, {"0xFE", true, 0xFE},
        {"0xAF", false, 0},   {"0xFF", false, 0},  {"0x1FF", false, 0},  {"", false, 0},
        {"0x", false, 0},     {"12z", false, 0},   {"-2", false, 0},
    };
    for (const Case &c : cases) {
        uint8_t v = 0;
        EXPECT_EQ(parseAddress(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

int parse(std::vector<std::string> args, ProgramOptions *o, std::string *message) {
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
    EXPECT_TRUE(program.eightBit);
    ASSERT_EQ(o.eeproms.size(), 2u);
    EXPECT_EQ(o.eeproms[0].addr8, 0xA0);
    EXPECT_EQ(o.eeproms[0].type, "24c64");
    EXPECT_EQ(o.eeproms[0].imagePath, "/tmp/x.bin");
    EXPECT_EQ(o.eeproms[1].type, "24c02");
    EXPECT_EQ(o.firmware, 199u);
    EXPECT_TRUE(o.silent && o.trace && !o.pace);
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
    const Bad bad[] = {
        {{"--bogus"}, "'--bogus'"},           {{"--eeprom", "0xAF"}, "'0xAF'"},
        {{"--eeprom", "0x00"}, "'0x00'"},     {{"--eeprom", "0xA0:24c99"}, "'24c99'"},
        {{"--corrupt", "1.5"}, "'1.5'"},      {{"--drop", "x"}, "'x'"},
        {{"--firmware", "70000"}, "'70000'"}, {{"--seed"}, "--seed needs a value"},
        {{"--regs", "0x91"}, "'0x91'"},
    };
    for (const Bad &b : bad) {
        message.clear();
        EXPECT_EQ(parse(b.args, &program, &message), 2) << b.args[0];
        EXPECT_NE(message.find(b.names), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    EXPECT_EQ(parse({"--help"}, &program, &message), 1);
    EXPECT_NE(message.find("Usage: vantik-sim"), std::string::npos);
}

TEST(Control, CommandsAnswerOneLineEach) {
    Options o;
    o.pace = false;
    o.writeCycleMs = 0;
    o.eeproms = {EepromSpec{0xA0, "24c02", ""}};
    o.registerFiles = {RegisterFileSpec{0x90, ""}};
    Simulator sim(o);
    ASSERT_TRUE(sim.start(nullptr));
    struct Case {
        const char *command;
        std::string answer;  // the start of the answer
    };
    const Case cases[] = {
        {"write 0xA0 0x00 0x11 34", "ok"},
        {"read 0xA0 2", "ok FF FF"},  // the address counter stands after the written bytes
        {"dump 0xA0", "ok 11 22 FF FF"},
        {"dump 0xA2", "error: no EEPROM or register file at 0xA2"},
        {"reg 0x90 0xFE 1 2 3", "ok"},
        {"dump 0x90", "ok 03 00 00"},
        {"write 0x90 0x10 0xAB 0xCD", "ok"},
        {"write 0x90 0x10", "ok"},
        {"read 0x90 3", "ok AB CD 00"},
        {"reg 0xA0 0 1", "error: no register file at 0xA0"},
        {"reg 0x90 0x100 1", "error: invalid register '0x100' (expected 0x00..0xFF)"},
        {"reg 0x90 0 x", "error: invalid byte 'x'"},
        {"reg 0x90 0", "error: usage: reg ADDR REG BYTE..."},
        {"write 0xA2 1", "error: write to 0xA2 not acknowledged"},
        {"write 0x1FF 1", "error: invalid address '0x1FF' (expected 0x00..0xFE, even)"},
        {"write 0xA0 256", "error: invalid byte '256'"},
        {"read 0x70 1", "error: read from 0x70 failed"},  // no own address before a host opened
        {"fault busy", "ok"},
        {"fault nope", "error: usage: fault bus-error|arb-loss|bus-timeout|busy"},
        {"drop-zero", "ok"},
        {"drop-zero now", "error: usage: drop-zero"},
        {"silent on", "ok"},
        {"silent off", "ok"},
        {"silent maybe", "error: usage: silent on|off"},
        {"firmware 199", "ok"},
        {"save", "ok"},
        {"stats", "ok frames-received=0 frames-sent=0 resends=0"},
        {"help", "ok commands:"},
        {"frobnicate", "error: unknown command 'frobnicate' (try help)"},
        {"   ", ""},
        {"# a comment", ""},
    };
    for (const Case &c : cases) {
        const std::string answer = runControlCommand(sim, c.command);
        EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << c.command << " -> " << answer;
        EXPECT_EQ(answer.find('\n'), std::string::npos);
    }
    EXPECT_EQ(runControlCommand(sim, "dump 0xA0").size(), 3 + 256 * 3 - 1);
}

}  // namespace
}  // namespace vantiksim
