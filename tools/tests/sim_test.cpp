// The buslink program as a whole, against the adapter emulator on a
// pseudo-terminal: each test starts vantik-sim and runs the program as a
// child process, as a user would from the shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include "child.h"
#include "eeprom_types.h"
#include "format.h"

namespace tools::testing {
namespace {

using ::testing::HasSubstr;

// The programs of the build, or their copies where an unprivileged run put them.
std::string Program(const char *built, const char *name) {
    const char *dir = std::getenv("BUSLINK_TEST_BIN_DIR");
    return dir != nullptr ? std::string(dir) + "/" + name : built;
}
const std::string BUSLINK = Program(BUSLINK_PATH, "buslink");
const std::string VANTIK_SIM = Program(VANTIK_SIM_PATH, "vantik-sim");

// Each operation takes two 50 ms ticks of the library at least, whatever the
// emulator's pacing; the limits below are several times what a run needs.
constexpr int RUN_MS = 60000;
constexpr int LONG_RUN_MS = 400000;

ProgramRun buslink(const Sim &sim, std::vector<std::string> args, int timeoutMs = RUN_MS) {
    args.insert(args.begin(), {"--port", sim.devicePath()});
    return runProgram(BUSLINK, args, timeoutMs);
}

// The JSON values in text, one after another, or -1 when it is not JSON: a
// check that --json printed one document and nothing beside it.
class JsonCounter {
public:
    explicit JsonCounter(const std::string &t) : text(t) {}
    int documents() {
        int n = 0;
        for (space(); at < text.size(); space(), ++n)
            if (!value())
                return -1;
        return n;
    }

private:
    const std::string &text;
    size_t at = 0;
    void space() {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
    }
    bool take(char c) {
        space();
        return at < text.size() && text[at] == c && ++at;
    }
    bool string() {
        if (!take('"'))
            return false;
        for (; at < text.size(); ++at) {
            if (text[at] == '\\')
                ++at;
            else if (text[at] == '"')
                return ++at;
        }
        return false;
    }
    bool members(char close, bool keyed) {
        if (take(close))
            return true;
        do {
            if (keyed && !(string() && take(':')))
                return false;
            if (!value())
                return false;
        } while (take(','));
        return take(close);
    }
    bool value() {
        space();
        if (at >= text.size())
            return false;
        const char c = text[at];
        if (c == '{')
            return ++at && members('}', true);
        if (c == '[')
            return ++at && members(']', false);
        if (c == '"')
            return string();
        const size_t start = at;
        while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || std::strchr("+-.", text[at])))
            ++at;
        const std::string word = text.substr(start, at - start);
        return word == "true" || word == "false" || word == "null" ||
               (!word.empty() && (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-'));
    }
};

int jsonDocuments(const std::string &text) { return JsonCounter(text).documents(); }

// With --json a usage error is a document too, wherever it was found; its
// "error" is the line on stderr without "Error: ".
TEST(BuslinkProgram, UsageErrorsAsJson) {
    const struct {
        std::vector<std::string> args;
        const char *out;  // "" when no document is asked for
    } cases[] = {
        {{"frob", "--json"}, "{\"ok\":false,\"error\":\"unknown command 'frob' (see 'buslink --help')\",\"exit\":2}\n"},
        {{"--json", "frob"}, "{\"ok\":false,\"error\":\"unknown command 'frob' (see 'buslink --help')\",\"exit\":2}\n"},
        {{"--json"}, "{\"ok\":false,\"error\":\"no command given (see 'buslink --help')\",\"exit\":2}\n"},
        {{"--port", "12", "status", "--json"},
         "{\"command\":\"status\",\"ok\":false,\"error\":\"invalid port '12' (expected "},
        {{"get", "--json", "0x80"},
         "\"ok\":false,\"error\":\"0x80 is not a 7-bit address; did you mean 0x40, or --8bit?\",\"exit\":2}\n"},
        // "--json" as the value of an option, or after "--", is no request.
        {{"--log", "--json", "frob"}, ""},
        {{"frob", "--", "--json"}, ""},
    };
    for (const auto &c : cases) {
        const ProgramRun r = runProgram(BUSLINK, c.args, RUN_MS);
        EXPECT_EQ(r.exitStatus, 2) << c.out;
        EXPECT_THAT(r.err, ::testing::StartsWith("Error: ")) << c.out;
        if (*c.out == '\0')
            EXPECT_EQ(r.out, "");
        else
            EXPECT_THAT(r.out, HasSubstr(c.out));
    }
}

// The program checks its arguments before it touches a port.
TEST(BuslinkProgram, UsageErrorsAndHelp) {
    const struct {
        std::vector<std::string> args;
        int exitStatus;
        const char *text;  // on stderr, or on stdout for help
    } cases[] = {
        {{}, 2, "Error: no command given (see 'buslink --help')"},
        {{"--help"}, 0, "usage: buslink [OPTIONS] COMMAND [ARGS]"},
        {{"eeprom", "--help"}, 0, "buslink eeprom write image.bin --device 24c64"},
        {{"get"}, 2, "Error: missing arguments (usage: buslink get ADDR [REG [MODE] [LEN]])"},
        {{"get", "0x80"}, 2, "Error: 0x80 is not a 7-bit address; did you mean 0x40, or --8bit?"},
        {{"--version"}, 0, "buslink " BUSLINK_VERSION},
        {{"get", "0x50", "0x100"}, 2, "Error: register 0x100 is out of range (expected 0x00..0xff)"},
        {{"transfer", "w2@0x50", "1"}, 2, "Error: message 1 'w2@0x50' needs 2 data bytes, got 1"},
        {{"eeprom", "write", "x.bin"}, 2, "Error: eeprom needs --device TYPE (24c01, 24c02, 24c04"},
        {{"eeprom", "write", "x.bin", "--device", "24c99"}, 2, "Error: unknown device type '24c99'"},
        {{"eeprom", "read", "x.bin", "--device", "24c16", "0x51"}, 2, "does not suit a 24c16"},
        // Input that is not a file: refused before anything is read into memory.
        {{"eeprom", "write", "/dev/zero", "--device", "24c02"},
         2,
         "Error: cannot read '/dev/zero': it is a character device, not a regular file"},
        {{"eeprom", "verify", "/", "--device", "24c02"}, 2, "Error: cannot read '/': it is a directory"},
        {{"eeprom", "write", "x.bin", "--device", "24c02", "--retries", "101"}, 2, "--retries 101 is out of range"},
        {{"--port", "12", "status"}, 2, "Error: invalid port '12'"},
    };
    for (const auto &c : cases) {
        const ProgramRun r = runProgram(BUSLINK, c.args, RUN_MS);
        EXPECT_EQ(r.exitStatus, c.exitStatus) << c.text;
        EXPECT_THAT(c.exitStatus == 0 ? r.out : r.err, HasSubstr(c.text));
    }
}

TEST(BuslinkProgram, DetectFindsExactlyTheSimulatedDevices) {
    Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c02", "--eeprom", "0x57:24c64"});
    const ProgramRun r = buslink(sim, {"detect"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, detectGrid({0x50, 0x57}));
}

TEST(BuslinkProgram, DetectRangesAndProbeMethods) {
    Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c02", "--regs", "0x20", "--regs", "0x7f"});
    const struct {
        std::vector<std::string> args;
        std::string grid;
    } cases[] = {
        {{"detect", "0x50", "0x57"}, detectGrid({0x50}, 0x50, 0x57)},
        {{"detect", "-r", "0x1e", "0x22"}, detectGrid({0x20}, 0x1e, 0x22)},  // the register file answers reads too
        {{"detect", "-q", "0x4e", "0x52"}, detectGrid({0x50}, 0x4e, 0x52)},
        {{"detect", "-a", "0x70", "0x7f"}, detectGrid({0x7f}, 0x70, 0x7f)},
    };
    for (const auto &c : cases) {
        const ProgramRun r = buslink(sim, c.args);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.out, c.grid) << c.args.back();
    }
    const ProgramRun both = buslink(sim, {"detect", "-q", "-r"});
    EXPECT_EQ(both.exitStatus, 2);
    EXPECT_THAT(both.err, HasSubstr("-q and -r cannot be combined"));
}

// A scan shows each row as soon as it is done, not the grid at the end.
TEST(BuslinkProgram, DetectPrintsEachRowWhenScanned) {
    Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c02"});
    Child tool(BUSLINK, {"--port", sim.devicePath(), "--tick-paced", "detect"});
    ASSERT_NE(tool.waitForLine(false, "10: ", RUN_MS), "") << tool.err;
    EXPECT_EQ(tool.out.find("70: "), std::string::npos);  // a tick-paced scan of 0x20..0x77 takes seconds
    EXPECT_EQ(tool.wait(RUN_MS), 0);
    EXPECT_EQ(tool.out, detectGrid({0x50}));
}

TEST(BuslinkProgram, BusErrorEndsTheScan) {
    Sim sim(VANTIK_SIM, {"--no-pace"});
    // Let the open pass, then fail the first probe.
    Child tool(BUSLINK, {"--port", sim.devicePath(), "detect"});
    sim.control("fault bus-error");
    EXPECT_EQ(tool.wait(RUN_MS), 3);
    EXPECT_EQ(tool.out, "");
    EXPECT_THAT(tool.err,
                HasSubstr("Error: scanning at 0x08 (8-bit 0x10): I2C Bus Error Detected (I2C_BUS_ERROR, 0x114)"));
}

TEST(BuslinkProgram, RegistersOfA24c02) {
    Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c02"});
    const struct {
        std::vector<std::string> args;
        int exitStatus;
        const char *out;
        const char *err;
    } steps[] = {
        {{"set", "0x50", "0x10", "0xde", "0xad", "0xbe", "0xef"}, 0, "", ""},
        {{"get", "0x50", "0x10", "4"}, 0, "0xde 0xad 0xbe 0xef\n", ""},
        {{"get", "--8bit", "0xa0", "0x11"}, 0, "0xad\n", ""},
        {{"get", "0x50", "0x12", "2", "--json"}, 0, "\"data\":[190,239],\"ok\":true,\"exit\":0}", ""},
        {{"dump", "0x50", "--offset", "0x0e", "--len", "4"},
         0,
         "00:                                           ff ff                  ..\n"
         "10: de ad                                              ??              \n",
         ""},
        {{"get", "0x51", "0x00"}, 1, "", "Error: reading 0x51 (8-bit 0xa2): the device does not acknowledge"},
        {{"set", "0x51", "0x00", "1"}, 1, "", "Error: writing 0x51 (8-bit 0xa2): the device does not acknowledge"},
        // A failure carries the library's code and its name beside the message.
        {{"get", "0x51", "--json"},
         1,
         "\"code\":277,\"code_name\":\"I2C_SLAVE_NACK\"",
         "the device does not acknowledge"},
    };
    for (const auto &s : steps) {
        const ProgramRun r = buslink(sim, s.args);
        EXPECT_EQ(r.exitStatus, s.exitStatus) << s.args[0] << " " << r.err;
        EXPECT_THAT(r.out, HasSubstr(s.out));
        EXPECT_THAT(r.err, HasSubstr(s.err));
    }
    EXPECT_THAT(sim.control("dump 0x50"), HasSubstr("FF FF DE AD BE EF FF"));
}

// Past its end a memory wraps round: a dump of a named chip stops at its end,
// warned, instead of showing its first bytes under addresses it does not have.
TEST(BuslinkProgram, DumpOfANamedMemoryStopsAtItsEnd) {
    Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c64"});
    ProgramRun r = buslink(sim, {"dump", "0x50", "--device", "24c64", "--offset", "0x1ff8", "--len", "16"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("1ff0:"));
    EXPECT_THAT(r.out, Not(HasSubstr("2000:")));
    EXPECT_THAT(r.err, HasSubstr("Warning: the 24c64 ends at 0x1fff"));
    r = buslink(sim, {"dump", "0x50", "--device", "24c64", "--addr-bytes", "1"});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_THAT(r.err, HasSubstr("a 24c64 takes 2 address byte(s), not 1"));
}

TEST(BuslinkProgram, TransferSequences) {
    const struct {
        const char *firmware;
        std::vector<std::string> args;
        int exitStatus;
        const char *out;  // on stdout, or the error line
    } cases[] = {
        // A write that ends with a stop, then a combined write-then-read.
        {"200", {"w3@0x50", "0x20", "0x41", "0x42"}, 0, ""},
        {"200", {"w1@0x50", "0x20", "r2"}, 0, "0x41 0x42\n"},
        // Two devices in one sequence, a read in the middle.
        {"200", {"w1@0x50", "0x20", "r1", "w1@0x57", "0x00", "r2"}, 0, "0x41\n0x00 0x01\n"},
        {"200", {"r1@0x50", "w1", "0x21", "r1"}, 0, "0x42\n"},
        // Older firmware: no combined command, a write without stop and a read.
        {"100", {"w1@0x50", "0x21", "r1"}, 0, "0x42\n"},
        {"100", {"r1@0x50", "r1"}, 3, "cannot be done: a read followed by another message needs adapter firmware 2.00"},
        {"200",
         {"w1@0x51", "0", "r1"},
         1,
         "Error: messages 1 and 2 ('w1@0x51', 'r1') to 0x51 (8-bit 0xa2): the device does not acknowledge"},
        {"200", {"w1@0x50", "0", "w1@0x51", "0"}, 1, "Error: message 2 'w1@0x51' to 0x51 (8-bit 0xa2): the device"},
    };
    TempDir dir;
    std::vector<uint8_t> image(8192, 0xFF);
    image[0] = 0x00;
    image[1] = 0x01;
    writeBytes(dir.file("c64.bin"), image);
    for (const auto &c : cases) {
        Sim sim(VANTIK_SIM, {"--no-pace", "--firmware", c.firmware, "--eeprom", "0x50:24c02:" + dir.file("c02.bin"),
                             "--eeprom", "0x57:24c64:" + dir.file("c64.bin")});
        std::vector<std::string> args = {"transfer"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramRun r = buslink(sim, args);
        EXPECT_EQ(r.exitStatus, c.exitStatus) << c.args[0] << " " << r.err;
        EXPECT_THAT(c.exitStatus == 0 ? r.out : r.err, HasSubstr(c.out)) << c.args[0];
    }
}

TEST(BuslinkProgram, EepromImageOfA24c64WrittenReadBackAndVerified) {
    TempDir dir;
    const std::vector<uint8_t> image = randomBytes(8192, 6);
    writeBytes(dir.file("random.bin"), image);
    Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x57:24c64:" + dir.file("chip.bin")});

    const ProgramRun written =
        buslink(sim, {"eeprom", "write", dir.file("random.bin"), "--device", "24c64", "0x57"}, LONG_RUN_MS);
    EXPECT_EQ(written.exitStatus, 0) << written.err;
    EXPECT_EQ(written.out, "wrote 8192 bytes to the 24c64 at 0x57 (8-bit 0xae), memory 0x0000..0x1fff; verified\n");
    EXPECT_THAT(written.err, HasSubstr("write: 8192/8192 bytes (100%)"));  // plain lines: not a terminal
    EXPECT_THAT(written.err, HasSubstr("verify: 8192/8192 bytes (100%)"));

    const ProgramRun read =
        buslink(sim, {"eeprom", "read", dir.file("back.bin"), "--device", "24c64", "0x57", "--quiet"}, LONG_RUN_MS);
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(read.err, "");
    EXPECT_EQ(readBytes(dir.file("back.bin")), image);

    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(readBytes(dir.file("chip.bin")), image);  // what the emulated chip holds
}

// Every chip the program offers, against the emulator's model of it: 64
// bytes written and verified across the middle of the memory,
// which is a page boundary on each chip, a block boundary on the 24c04,
// 24c08 and 24c16 (their device address changes there) and the high address
// byte's on the 24c512. The emulator's saved image holds those bytes and
// nothing else changed.
TEST(BuslinkProgram, EachChipTypeWrittenAndVerified) {
    const ProgramRun help = runProgram(BUSLINK, {"eeprom", "--help"}, RUN_MS);
    constexpr uint32_t LENGTH = 64;
    for (const eeprom::Type &type : eeprom::TYPES) {
        SCOPED_TRACE(type.name);
        EXPECT_THAT(help.out, HasSubstr(type.name));
        TempDir dir;
        const uint32_t offset = type.size / 2 - 24;
        const std::vector<uint8_t> data = randomBytes(LENGTH, type.size);
        writeBytes(dir.file("data.bin"), data);
        Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", std::string("0x50:") + type.name + ":" + dir.file("chip.bin")});
        const ProgramRun written = buslink(sim, {"eeprom", "write", dir.file("data.bin"), "--device", type.name, "0x50",
                                                 "--offset", std::to_string(offset), "--quiet"});
        EXPECT_EQ(written.exitStatus, 0) << written.err;
        EXPECT_THAT(written.out, HasSubstr("wrote 64 bytes to the " + std::string(type.name) + " at 0x50"));
        EXPECT_THAT(written.out, HasSubstr("; verified"));

        EXPECT_EQ(sim.stop(), 0);
        std::vector<uint8_t> expected(type.size, 0xFF);
        std::copy(data.begin(), data.end(), expected.begin() + offset);
        EXPECT_TRUE(readBytes(dir.file("chip.bin")) == expected) << "the emulator's image differs";
    }
}

TEST(BuslinkProgram, VerifyNamesTheFirstDifference) {
    TempDir dir;
    std::vector<uint8_t> chip = randomBytes(8192, 7);
    writeBytes(dir.file("chip.bin"), chip);
    std::vector<uint8_t> expected(chip.begin() + 0x100, chip.begin() + 0x300);
    expected[0x123 - 0x100] ^= 0x5A;
    expected[0x2F0 - 0x100] ^= 0x01;
    writeBytes(dir.file("expected.bin"), expected);
    Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c64:" + dir.file("chip.bin")});

    const ProgramRun r = buslink(
        sim, {"eeprom", "verify", dir.file("expected.bin"), "--device", "24c64", "--offset", "0x100", "--quiet"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    std::ostringstream line;
    line << "Error: verify failed: memory address 0x0123 reads " << hex(chip[0x123]) << ", expected "
         << hex(chip[0x123] ^ 0x5A) << " (2 of 512 bytes differ, in 2 ranges)\n"
         << "differing ranges:\n  memory 0x0123..0x0123 (1 byte)\n  memory 0x02f0..0x02f0 (1 byte)\n";
    EXPECT_EQ(r.err, line.str());

    // Twelve ranges (one of two bytes): ten on the terminal, all in --json.
    for (uint32_t i = 0; i < 10; ++i)
        expected[0x10 * i] ^= 0xFF;
    expected[0x81] ^= 0xFF;  // memory 0x0181
    writeBytes(dir.file("expected.bin"), expected);
    const std::vector<std::string> args = {
        "eeprom", "verify", dir.file("expected.bin"), "--device", "24c64", "--offset", "0x100", "--quiet"};
    const ProgramRun text = buslink(sim, args);
    EXPECT_THAT(text.err, HasSubstr("  memory 0x0180..0x0181 (2 bytes)\n  and 2 more (all in --json)\n"));
    std::vector<std::string> withJson = args;
    withJson.push_back("--json");
    const ProgramRun json = buslink(sim, withJson);
    EXPECT_EQ(json.exitStatus, 1);
    EXPECT_THAT(json.out, HasSubstr("{\"offset\":400,\"length\":1},{\"offset\":752,\"length\":1}]"));
}

// A FIFO that nobody writes to: Ctrl-C ends the wait for its first byte.
TEST(BuslinkProgram, CtrlCWhileWaitingForAFifoImage) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    Child tool(BUSLINK, {"eeprom", "write", dir.file("pipe"), "--device", "24c02"});
    for (int ms = 0; !tool.sleeping() && ms < RUN_MS; ms += 10)  // until it waits
        usleep(10 * 1000);
    tool.signal(SIGINT);
    EXPECT_EQ(tool.wait(RUN_MS), 130);
    EXPECT_EQ(tool.err, "Interrupted while opening '" + dir.file("pipe") + "'\n");
}

// The output file is checked before the chip is read, and a failed write of
// it is an error, never "ok".
TEST(BuslinkProgram, EepromReadOutputThatCannotBeWritten) {
    {
        Sim silent(VANTIK_SIM, {"--silent"});
        const ProgramRun r = buslink(silent, {"eeprom", "read", "/nonexistent/back.bin", "--device", "24c02"});
        EXPECT_EQ(r.exitStatus, 4);
        EXPECT_EQ(r.err, "Error: cannot write '/nonexistent/back.bin': No such file or directory\n");
    }
    Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c02"});
    const ProgramRun r = buslink(sim, {"eeprom", "read", "/dev/full", "--device", "24c02", "--quiet", "--json"});
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_EQ(r.err, "Error: cannot write '/dev/full': No space left on device\n");
    EXPECT_THAT(r.out, HasSubstr("\"ok\":false"));
    EXPECT_THAT(r.out, HasSubstr("\"error\":\"cannot write '/dev/full': No space left on device\""));

    // Past the file-size limit the write fails as on a full disk; the
    // program is not ended by SIGXFSZ, and no temporary file stays.
    TempDir dir;
    const ProgramRun limited =
        runProgram("/bin/sh",
                   {"-c", "ulimit -f 0 && exec \"$0\" \"$@\"", BUSLINK, "--port", sim.devicePath(), "eeprom", "read",
                    dir.file("back.bin"), "--device", "24c02", "--quiet"},
                   RUN_MS);
    EXPECT_EQ(limited.exitStatus, 4);
    EXPECT_EQ(limited.err, "Error: cannot write '" + dir.file("back.bin") + "': File too large\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

TEST(BuslinkProgram, EepromWriteWithoutVerifyWarnsOnce) {
    TempDir dir;
    writeBytes(dir.file("image.bin"), randomBytes(64, 9));
    Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c02"});
    const ProgramRun r = buslink(sim, {"eeprom", "write", dir.file("image.bin"), "--device", "24c02", "--no-verify"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const std::string warning = "Warning: not verified (--no-verify): the serial line cannot detect every lost byte";
    ASSERT_THAT(r.err, HasSubstr(warning));
    EXPECT_EQ(r.err.find(warning), r.err.rfind(warning));
}

// The line's checksum cannot see a lost 0x00 byte: the emulator loses one
// inside the page write to 0xf0, which would land its bytes one address
// off. The adapter reports a byte fewer written, so the write fails at once
// and is made again on a new link; nothing is left for the verify to repair.
TEST(BuslinkProgram, EepromWriteRedoesAPageThatLostAByte) {
    TempDir dir;
    std::vector<uint8_t> image(256);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i % 255 + 1);  // no 0x00 ...
    image[0xF3] = 0x00;                                // ... but this one
    writeBytes(dir.file("image.bin"), image);
    Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c02:" + dir.file("chip.bin")});
    // Tick-paced, so that the fault can be set between the first page and the last.
    Child tool(BUSLINK, {"--port", sim.devicePath(), "--tick-paced", "eeprom", "write", dir.file("image.bin"),
                         "--device", "24c02"});
    // Past the open and the page at 0x00, whose address is 0x00 too.
    ASSERT_NE(tool.waitForLine(true, "write: ", RUN_MS), "") << tool.err;
    EXPECT_THAT(sim.control("drop-zero"), HasSubstr("ok"));
    EXPECT_EQ(tool.wait(RUN_MS), 0) << tool.err;
    EXPECT_EQ(tool.out, "wrote 256 bytes to the 24c02 at 0x50 (8-bit 0xa0), memory 0x0000..0x00ff; verified\n");
    EXPECT_THAT(tool.err, HasSubstr("Warning: the link failed at memory address 0x00f0 (I2C_ERR_NOT_ACCEPTED)"));
    EXPECT_THAT(sim.control("stats"), HasSubstr("zeros-dropped=1"));
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(readBytes(dir.file("chip.bin")), image);
}

// A lost address byte 0x00 moves a whole page write outside the range that
// is written and verified: the page at 0x1300 lands at 0x1380. The program
// read the bytes there before the write, finds them changed after it, and
// writes them back; its own page, which was never written, it repairs.
// With --guard-rest it reads, checks and restores all the rest of the chip
// the same way.
TEST(BuslinkProgram, EepromWriteRestoresAPageThatAMisplacedWriteOverwrote) {
    const struct {
        const char *option;  // "" for none
        const char *where;   // of the restored page in the report
        const char *pass;    // a progress label of the guard's passes
    } cases[] = {
        {"", "beside", "check beside: 32/32 bytes"},
        {"--guard-rest", "outside", "check the rest: 8160/8160 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        TempDir dir;
        std::vector<uint8_t> chip = randomBytes(8192, 5), image(32);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<uint8_t>(0x80 + i);  // no 0x00; the first byte is the stray address 0x80
        writeBytes(dir.file("chip.bin"), chip);
        writeBytes(dir.file("image.bin"), image);
        Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c64:" + dir.file("chip.bin")});
        EXPECT_THAT(sim.control("drop-zero master-write"), HasSubstr("ok"));
        std::vector<std::string> args = {"eeprom", "write", dir.file("image.bin"), "--device", "24c64", "--offset",
                                         "0x1300", "-y"};
        if (*c.option)
            args.push_back(c.option);
        const ProgramRun r = buslink(sim, args);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.out, "repaired 1 page that read back wrong: 0x1300\n"
                         "restored 1 page " +
                             std::string(c.where) +
                             " the range that a misplaced page write had overwritten: 0x1380\n"
                             "wrote 32 bytes to the 24c64 at 0x50 (8-bit 0xa0), memory 0x1300..0x131f; verified\n");
        EXPECT_THAT(r.err, HasSubstr(c.pass));
        EXPECT_THAT(sim.control("stats"), HasSubstr("zeros-dropped=1"));
        EXPECT_EQ(sim.stop(), 0);
        std::copy(image.begin(), image.end(), chip.begin() + 0x1300);
        EXPECT_EQ(readBytes(dir.file("chip.bin")), chip);
    }
}

// One run of the program against an emulator of its own.
struct SimRun {
    std::unique_ptr<Sim> sim;
    std::unique_ptr<Child> tool;
};

// A --device that does not fit the chip is refused before anything is
// read or written, with the type that fits, as far as reads alone can tell;
// an erased chip tells nothing and is taken as given. With --force the
// reads of a wrong type disagree on a clean line: the type is named, not
// the cable. The probe never writes: a refused chip's image is unchanged.
TEST(BuslinkProgram, AWrongChipTypeIsRefusedWithTheTypeThatFits) {
    const struct Case {
        const char *chip;  // in the emulator at 0x50, filled with random bytes unless erased
        bool erased;
        std::vector<std::string> args;
        int exitStatus;
        const char *text;  // on stderr
    } cases[] = {
        {"24c64", false, {"eeprom", "write", "@", "--device", "24c02"}, 2, "it looks like a 24c64 (--device 24c64)"},
        {"24c64", false, {"eeprom", "read", "@", "--device", "24c256"}, 2, "memory 0x2000 reads as memory 0x0000"},
        {"24c64", false, {"dump", "0x50", "--device", "24c256", "--offset", "0x2000"}, 2, "like a 24c64"},
        {"24c02", false, {"eeprom", "write", "@", "--device", "24c64"}, 2, "it takes one address byte, not two"},
        {"24c01", false, {"eeprom", "verify", "@", "--device", "24c02"}, 2, "like a 24c01 (--device 24c01)"},
        {"24c02", false, {"eeprom", "write", "@", "--device", "24c04"}, 2, "does not answer at 0x51"},
        {"24c04", false, {"eeprom", "write", "@", "--device", "24c16"}, 2, "like a 24c04"},
        {"24c32", false, {"eeprom", "write", "@", "--device", "24c64"}, 2, "like a 24c32"},
        {"24c16", false, {"eeprom", "write", "@", "--device", "24c512"}, 2, "like a 24c16"},
        {"24c64", false, {"eeprom", "write", "@", "--device", "24c64"}, 0, ""},
        {"24c512", false, {"eeprom", "write", "@", "--device", "24c512"}, 0, ""},
        {"24c04", false, {"eeprom", "write", "@", "--device", "24c04"}, 0, ""},
        {"24c16", false, {"eeprom", "write", "@", "--device", "24c02"}, 0, ""},   // a part of a larger chip
        {"24c256", false, {"eeprom", "write", "@", "--device", "24c64"}, 0, ""},  // the same
        {"24c64", true, {"eeprom", "write", "@", "--device", "24c256"}, 0, ""},
        {"24c32", false, {"eeprom", "write", "@", "--device", "24c64", "--force"}, 0, ""},
        {"24c64",
         false,
         {"eeprom", "read", "@", "--device", "24c02", "--force"},
         3,
         "although the line showed no error: the device type or address width is probably wrong"},
    };
    TempDir dir;
    const std::vector<uint8_t> data = randomBytes(16, 14);
    writeBytes(dir.file("data.bin"), data);
    std::vector<SimRun> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const std::string chip = dir.file("chip" + std::to_string(i) + ".bin");
        if (!c.erased)
            writeBytes(chip, randomBytes(eeprom::findType(c.chip)->size, 100 + static_cast<unsigned>(i)));
        SimRun run;
        run.sim = std::make_unique<Sim>(
            VANTIK_SIM, std::vector<std::string>{"--no-pace", "--eeprom", "0x50:" + std::string(c.chip) + ":" + chip});
        std::vector<std::string> args = {"--port", run.sim->devicePath(), "-y"};
        for (const std::string &a : c.args)
            args.push_back(a == "@" ? (c.args[1] == "read" ? dir.file("back.bin") : dir.file("data.bin")) : a);
        if (c.args[0] == "eeprom")
            args.insert(args.end(), {"--len", "16", "--quiet"});
        run.tool = std::make_unique<Child>(BUSLINK, args);
        runs.push_back(std::move(run));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(std::string(c.chip) + " with --device " + c.args[c.args[0] == "dump" ? 3 : 4]);
        const std::string chip = dir.file("chip" + std::to_string(i) + ".bin");
        const std::vector<uint8_t> before = c.erased ? std::vector<uint8_t>{} : readBytes(chip);
        EXPECT_EQ(runs[i].tool->wait(RUN_MS), c.exitStatus) << runs[i].tool->err;
        EXPECT_THAT(runs[i].tool->err, HasSubstr(c.text));
        EXPECT_THAT(runs[i].tool->err, ::testing::Not(HasSubstr("opening it again")));
        EXPECT_EQ(runs[i].sim->stop(), 0);
        const std::vector<uint8_t> after = readBytes(chip);
        if (c.exitStatus == 2)
            EXPECT_TRUE(after == before) << "the probe changed the chip";
        else if (c.args[1] == "write")
            EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin()));
    }
}

// The program (args, '@' for the seed) against emulators of a 24C02 at 0x50
// (image in chipN.bin) with 1% corrupted and 0.5% dropped bytes, seeds 1 to
// seeds, all at once.
std::vector<SimRun> noisyRuns(const TempDir &dir, int seeds, const std::vector<std::string> &args) {
    std::vector<SimRun> runs;
    for (int seed = 1; seed <= seeds; ++seed) {
        SimRun run;
        const std::string chip = dir.file("chip" + std::to_string(seed) + ".bin");
        run.sim = std::make_unique<Sim>(VANTIK_SIM, std::vector<std::string>{"--no-pace", "--corrupt", "0.01", "--drop",
                                                                             "0.005", "--seed", std::to_string(seed),
                                                                             "--eeprom", "0x50:24c02:" + chip});
        std::vector<std::string> all = {"--port", run.sim->devicePath()};
        for (std::string a : args) {  // '@' stands for the seed
            if (const size_t at = a.find('@'); at != std::string::npos)
                a.replace(at, 1, std::to_string(seed));
            all.push_back(a);
        }
        run.tool = std::make_unique<Child>(BUSLINK, all);
        runs.push_back(std::move(run));
    }
    return runs;
}

constexpr int NOISY_SEEDS = 8;

TEST(BuslinkProgram, EepromReadOnANoisyLineNeverKeepsWrongBytes) {
    TempDir dir;
    const std::vector<uint8_t> image = randomBytes(256, 10);
    for (int seed = 1; seed <= NOISY_SEEDS; ++seed)
        writeBytes(dir.file("chip" + std::to_string(seed) + ".bin"), image);
    std::vector<SimRun> runs =
        noisyRuns(dir, NOISY_SEEDS, {"eeprom", "read", dir.path() + "/back@.bin", "--device", "24c02", "--quiet"});
    int good = 0;
    for (int seed = 1; seed <= NOISY_SEEDS; ++seed) {
        Child &tool = *runs[seed - 1].tool;
        const int status = tool.wait(LONG_RUN_MS);
        const std::string back = dir.file("back" + std::to_string(seed) + ".bin");
        if (status == 0) {
            EXPECT_EQ(readBytes(back), image) << "seed " << seed;
            ++good;
        } else {
            EXPECT_EQ(status, 3) << "seed " << seed << ": " << tool.err;
            EXPECT_EQ(access(back.c_str(), F_OK), -1) << "seed " << seed << ": a file after a failed read";
        }
    }
    EXPECT_GT(good, 0);  // the line is poor, not unusable
}

TEST(BuslinkProgram, EepromWriteOnANoisyLineNeverReportsAWrongImage) {
    TempDir dir;
    const std::vector<uint8_t> image = randomBytes(256, 11);
    writeBytes(dir.file("image.bin"), image);
    std::vector<SimRun> runs =
        noisyRuns(dir, NOISY_SEEDS, {"eeprom", "write", dir.file("image.bin"), "--device", "24c02", "--quiet"});
    int good = 0;
    for (int seed = 1; seed <= NOISY_SEEDS; ++seed) {
        SimRun &run = runs[seed - 1];
        const int status = run.tool->wait(LONG_RUN_MS);
        EXPECT_EQ(run.sim->stop(), 0);
        if (status == 0) {
            EXPECT_EQ(readBytes(dir.file("chip" + std::to_string(seed) + ".bin")), image) << "seed " << seed;
            ++good;
        } else {
            EXPECT_THAT(run.tool->err, HasSubstr("Error: ")) << "seed " << seed;
            EXPECT_THAT(run.tool->err, ::testing::Not(HasSubstr("no answer from the adapter"))) << "seed " << seed;
        }
    }
    EXPECT_GT(good, 0);
}

// On a noisy line, reads with --read-twice are kept only when two agree, so
// a dump or transfer that ends with exit 0 holds the chip's bytes; without
// it, a run whose line showed checksum errors or resends says so on stderr
// and in --json, suggesting --read-twice.
TEST(BuslinkProgram, ReadsOnANoisyLineReadTwiceOrWarn) {
    TempDir dir;
    const std::vector<uint8_t> image = randomBytes(256, 13);
    for (int seed = 1; seed <= NOISY_SEEDS; ++seed)
        writeBytes(dir.file("chip" + std::to_string(seed) + ".bin"), image);
    const std::string data = "\"data\":" + Json::bytes(image).dump();
    const std::string first32 =
        "\"data\":" + Json::bytes(std::vector<uint8_t>(image.begin(), image.begin() + 32)).dump();
    std::vector<SimRun> twice = noisyRuns(dir, NOISY_SEEDS, {"dump", "0x50", "--read-twice", "--json"});
    std::vector<SimRun> transfers =
        noisyRuns(dir, NOISY_SEEDS, {"transfer", "w1@0x50", "0x00", "r32", "--read-twice", "--json"});
    std::vector<SimRun> once = noisyRuns(dir, NOISY_SEEDS, {"dump", "0x50", "--json"});
    int good = 0, warned = 0;
    for (int seed = 1; seed <= NOISY_SEEDS; ++seed) {
        for (const auto &[runs, expected] : {std::pair{&twice, &data}, std::pair{&transfers, &first32}}) {
            Child &tool = *(*runs)[seed - 1].tool;
            if (tool.wait(LONG_RUN_MS) == 0) {
                EXPECT_THAT(tool.out, HasSubstr(*expected)) << "seed " << seed;
                EXPECT_THAT(tool.out, Not(HasSubstr("line_errors")));
                ++good;
            } else {
                EXPECT_THAT(tool.err, HasSubstr("Error: ")) << "seed " << seed;
            }
            EXPECT_EQ(jsonDocuments(tool.out), 1) << tool.out;
        }
        Child &plain = *once[seed - 1].tool;
        if (plain.wait(LONG_RUN_MS) == 0 &&
            plain.out.find("\"line_errors\":{\"checksum_errors\":") != std::string::npos) {
            ++warned;
            EXPECT_THAT(plain.err, HasSubstr("Warning: the line showed "));
            EXPECT_THAT(plain.err, HasSubstr("read with --read-twice"));
        }
        EXPECT_EQ(jsonDocuments(plain.out), 1) << plain.out;
    }
    EXPECT_GT(good, 0);
    EXPECT_GT(warned, 0);  // the faults reached the reads of some seeds
}

// An adapter that stops answering in the middle of a write: with no
// reopenings allowed the program says that it does not answer (the line's
// counts show no noise); with them, it opens the link again once the
// adapter is back and finishes the write.
TEST(BuslinkProgram, EepromWriteReopensAFailedLinkAndResumes) {
    TempDir dir;
    const std::vector<uint8_t> image = randomBytes(256, 12);
    writeBytes(dir.file("image.bin"), image);
    Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c02:" + dir.file("chip.bin")});
    {
        Child tool(BUSLINK, {"--port", sim.devicePath(), "eeprom", "write", dir.file("image.bin"), "--device", "24c02",
                             "--retries", "0"});
        ASSERT_NE(tool.waitForLine(true, "write: ", RUN_MS), "") << tool.err;
        sim.control("silent on");
        EXPECT_EQ(tool.wait(RUN_MS), 3);
        EXPECT_THAT(tool.err, HasSubstr("Error: no answer from the adapter on " + sim.devicePath() +
                                        ": check the cable and power"));
        sim.control("silent off");
    }
    Child tool(BUSLINK, {"--port", sim.devicePath(), "--log", dir.file("link.log"), "eeprom", "write",
                         dir.file("image.bin"), "--device", "24c02"});
    ASSERT_NE(tool.waitForLine(true, "write: ", RUN_MS), "") << tool.err;
    sim.control("silent on");
    ASSERT_NE(tool.waitForLine(true, "; opening it again (1 of 3)", RUN_MS), "") << tool.err;
    sim.control("silent off");
    EXPECT_EQ(tool.wait(RUN_MS), 0) << tool.err;
    EXPECT_THAT(tool.err, HasSubstr("Warning: the link failed at memory address 0x00"));
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(readBytes(dir.file("chip.bin")), image);
    // The reopening truncated the log; the first session went back in front.
    const std::string log = readText(dir.file("link.log"));
    const std::string opened = "I2C Link: Connection Established, Open Complete.";
    ASSERT_NE(log.find(opened), std::string::npos);
    EXPECT_NE(log.find(opened), log.rfind(opened));
    EXPECT_LT(log.find("FAILURE - "), log.rfind(opened));
}

// Wire speed unless --tick-paced; status says which, and the log names it.
TEST(BuslinkProgram, StatusNamesTheReceiveMode) {
    Sim sim(VANTIK_SIM, {"--no-pace"});
    const struct {
        std::vector<std::string> args;
        const char *json;
    } cases[] = {
        {{"status", "--json"}, "\"receive_mode\":\"wire\""},
        {{"status", "--json", "--tick-paced"}, "\"receive_mode\":\"tick\""},
    };
    for (const auto &c : cases) {
        const ProgramRun r = buslink(sim, c.args);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.json));
        EXPECT_THAT(r.out, HasSubstr("\"status\":{\"link_open\":1,"));
    }
}

TEST(BuslinkProgram, SilentAdapterGivesExit3) {
    Sim sim(VANTIK_SIM, {"--silent"});
    const ProgramRun r = buslink(sim, {"status"});
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: no answer from the adapter on " + sim.devicePath() + ": check the cable and power\n");
}

// Ctrl-C during the open of a silent adapter ends it at once, not after
// the library's 10 s (the time it takes is printed, not asserted).
TEST(BuslinkProgram, CtrlCDuringTheOpenExits130) {
    Sim sim(VANTIK_SIM, {"--silent"});
    Child tool(BUSLINK, {"--port", sim.devicePath(), "get", "0x50", "0x00"});
    usleep(1000000);  // well into the open's wait
    const auto sent = std::chrono::steady_clock::now();
    tool.signal(SIGINT);
    EXPECT_EQ(tool.wait(RUN_MS), 130);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::printf("[ ctrl-c ] exit %.3f s after SIGINT\n", took);
    EXPECT_LT(took, 5.0);  // wide of the moment it takes, far below the open's 10 s
    EXPECT_THAT(tool.err, HasSubstr("Interrupted while opening the link"));
}

TEST(BuslinkProgram, CtrlCDuringAWriteClosesTheLinkAndReportsHowFar) {
    TempDir dir;
    const std::vector<uint8_t> image = randomBytes(2048, 8);
    writeBytes(dir.file("random.bin"), image);
    Sim sim(VANTIK_SIM, {"--eeprom", "0x50:24c64:" + dir.file("chip.bin")});
    Child tool(BUSLINK, {"--port", sim.devicePath(), "--log", dir.file("link.log"), "eeprom", "write",
                         dir.file("random.bin"), "--device", "24c64"});
    ASSERT_NE(tool.waitForLine(true, "write: ", RUN_MS), "") << tool.err;
    tool.signal(SIGINT);
    EXPECT_EQ(tool.wait(RUN_MS), 130);

    // The pages written are whole, and the message says how to write the rest.
    std::smatch m;
    const std::regex report(
        "Interrupted: memory 0x0000\\.\\.0x([0-9a-f]{4}) of the 24c64 at 0x50 \\(8-bit 0xa0\\) "
        "written \\(([0-9]+) of 2048 bytes\\), not verified; the link is closed\\. To go on: "
        "tail -c \\+([0-9]+) '[^']*random\\.bin' \\| buslink eeprom write /dev/stdin --device 24c64 "
        "0x50 --port '[^']*' --offset 0x([0-9a-f]{4}) --len ([0-9]+)\n");
    ASSERT_TRUE(std::regex_search(tool.err, m, report)) << tool.err;
    const size_t done = std::stoul(m[2]);
    EXPECT_EQ(std::stoul(m[1], nullptr, 16) + 1, done);
    EXPECT_EQ(done % 32, 0u);  // whole pages
    EXPECT_EQ(std::stoul(m[3]), done + 1);
    EXPECT_EQ(std::stoul(m[4], nullptr, 16), done);
    EXPECT_EQ(std::stoul(m[5]), 2048 - done);
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, 2048u);
    EXPECT_THAT(readText(dir.file("link.log")), HasSubstr("I2C Link: I2CClose() Successful."));

    EXPECT_EQ(sim.stop(), 0);
    const std::vector<uint8_t> chip = readBytes(dir.file("chip.bin"));
    ASSERT_GE(chip.size(), done);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + done, chip.begin()));  // what it reported is there
}

// The adapter goes away in the middle of a write (its emulator ends, as an
// unplugged USB adapter does): the reopening finds no port. The program
// says so, names the range written and the command that writes the rest,
// which finishes the image once the adapter is back on the same name.
TEST(BuslinkProgram, AnAdapterLostDuringAWriteIsNamedWithTheWayToGoOn) {
    TempDir dir;
    const std::vector<uint8_t> image = randomBytes(2048, 13);
    writeBytes(dir.file("random.bin"), image);
    const std::vector<std::string> simArgs = {"--no-pace", "--eeprom", "0x50:24c64:" + dir.file("chip.bin"), "--link",
                                              dir.file("adapter")};
    auto sim = std::make_unique<Sim>(VANTIK_SIM, simArgs);
    Child tool(BUSLINK, {"--port", dir.file("adapter"), "eeprom", "write", dir.file("random.bin"), "--device", "24c64",
                         "--json"});
    ASSERT_NE(tool.waitForLine(true, "write: ", RUN_MS), "") << tool.err;
    EXPECT_EQ(sim->stop(), 0);
    EXPECT_EQ(tool.wait(RUN_MS), 3);
    std::smatch m;
    const std::regex report(
        "Error: the adapter on '?" + dir.file("adapter") +
        "'? went away during the write \\(opening it again: [^)]*\\); memory 0x0000\\.\\.0x[0-9a-f]{4} "
        "of the 24c64 at 0x50 \\(8-bit 0xa0\\) written \\(([0-9]+) of 2048 bytes\\), not verified; "
        "the link is closed\\. To go on: (tail -c .*)\n");
    ASSERT_TRUE(std::regex_search(tool.err, m, report)) << tool.err;
    EXPECT_THAT(tool.err, ::testing::Not(HasSubstr("check the port name")));
    EXPECT_THAT(tool.out, HasSubstr("\"adapter_lost\":true"));
    EXPECT_GT(std::stoul(m[1]), 0u);

    sim = std::make_unique<Sim>(VANTIK_SIM, simArgs);
    const std::string bin = std::filesystem::path(BUSLINK).parent_path().string();
    const ProgramRun resumed = runProgram("/bin/sh", {"-c", "PATH=\"$0:$PATH\"; " + m[2].str(), bin}, LONG_RUN_MS);
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.err;
    EXPECT_EQ(sim->stop(), 0);
    const std::vector<uint8_t> chip = readBytes(dir.file("chip.bin"));
    ASSERT_EQ(chip.size(), 8192u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), chip.begin()));
}

TEST(BuslinkProgram, SlaveReceivesAndAnswers) {
    Sim sim(VANTIK_SIM, {"--no-pace"});
    Child tool(BUSLINK, {"--port", sim.devicePath(), "slave", "--address", "0x42", "--reply", "a1b2c3"});
    ASSERT_NE(tool.waitForLine(true, "listening as 0x42 (8-bit 0x84)", RUN_MS), "") << tool.err;

    EXPECT_EQ(sim.control("write 0x42 0x01 0x02 0x03"), "ok");
    EXPECT_NE(tool.waitForLine(false, "received 3 bytes", RUN_MS), "");
    EXPECT_THAT(tool.out, HasSubstr("): 0x01 0x02 0x03\n"));
    EXPECT_EQ(sim.control("read 0x42 3"), "ok A1 B2 C3");
    EXPECT_NE(tool.waitForLine(false, "read request: sent 3 bytes", RUN_MS), "");

    tool.signal(SIGINT);
    EXPECT_EQ(tool.wait(RUN_MS), 130);
    EXPECT_THAT(tool.err, HasSubstr("1 message received, 1 read request answered; the link is closed"));

    // --json: one object a line as the events come.
    Child json(BUSLINK, {"--port", sim.devicePath(), "slave", "--address", "0x42", "--json"});
    ASSERT_NE(json.waitForLine(true, "listening as", RUN_MS), "") << json.err;
    EXPECT_EQ(sim.control("write 0x42 0x07"), "ok");
    EXPECT_NE(json.waitForLine(false, "{\"event\":\"received\",\"info\":0,\"data\":[7]}", RUN_MS), "") << json.out;
    json.signal(SIGINT);
    EXPECT_EQ(json.wait(RUN_MS), 130);
}

}  // namespace
}  // namespace tools::testing

namespace tools::testing {
namespace {

// A port that will not open says why, with the exit status of a link failure.
TEST(BuslinkProgram, PortErrorsSayWhatIsWrong) {
    TempDir dir;
    std::ofstream(dir.file("image.bin")) << "not a port";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--port", dir.file("ttyUSB9"), "status"},
         "Error: " + dir.file("ttyUSB9") + " does not exist; serial ports here: "},
        {{"--port", dir.file("image.bin"), "status"}, "Error: " + dir.file("image.bin") + " is not a serial port\n"},
        {{"--port", "/dev/null", "--log", dir.file("link.log"), "status"}, "Error: /dev/null is not a serial port\n"},
        {{"--port", "/dev/ptmx", "--log", dir.file("ptmx.log"), "status"},
         "Error: /dev/ptmx is not a serial port to use (the master side of a pseudo-terminal)\n"},
    };
    for (const auto &c : cases) {
        const ProgramRun r = runProgram(BUSLINK, c.args, RUN_MS);
        EXPECT_EQ(r.exitStatus, 3) << c.err;
        EXPECT_THAT(r.err, HasSubstr(c.err));
    }
}

TEST(BuslinkProgram, APortInUseNamesTheProgramThatHoldsIt) {
    Sim sim(VANTIK_SIM, {"--no-pace"});
    Child holder(BUSLINK, {"--port", sim.devicePath(), "slave"});
    ASSERT_NE(holder.waitForLine(true, "listening as", RUN_MS), "") << holder.err;
    for (const bool withLog : {false, true}) {
        TempDir dir;
        std::vector<std::string> args = {"get", "0x50"};
        if (withLog)
            args.insert(args.begin(), {"--log", dir.file("link.log")});
        const ProgramRun r = buslink(sim, args);
        EXPECT_EQ(r.exitStatus, 3);
        EXPECT_THAT(r.err, HasSubstr("Error: " + sim.devicePath() + " is in use by another program (pid "));
        EXPECT_THAT(r.err, HasSubstr(", buslink)"));
    }
    holder.signal(SIGINT);
    EXPECT_EQ(holder.wait(RUN_MS), 130);

    // A holder killed outright leaves the pseudo-terminal marked exclusive
    // while the emulator keeps its other side: named as that, not as a
    // program in the way. Root is exempt from the mark and opens it.
    Child killed(BUSLINK, {"--port", sim.devicePath(), "slave"});
    ASSERT_NE(killed.waitForLine(true, "listening as", RUN_MS), "") << killed.err;
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(RUN_MS), 128 + SIGKILL);
    const ProgramRun r = buslink(sim, {"status"});
    if (geteuid() == 0) {
        EXPECT_EQ(r.exitStatus, 0) << r.err;
    } else {
        EXPECT_EQ(r.exitStatus, 3);
        EXPECT_THAT(r.err, HasSubstr("Error: " + sim.devicePath() + " is marked for exclusive use (TIOCEXCL), but "));
        EXPECT_THAT(r.err, HasSubstr("restart the program on that side"));
    }
}

TEST(BuslinkProgram, PortsListsOnlySerialDevicesAndTheComMappings) {
    unsetenv("BUSLINK_COM3");
    ProgramRun r = runProgram(BUSLINK, {"ports", "--json"}, RUN_MS);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\"ports\":["));
    EXPECT_EQ(r.out.find("/dev/pts/"), std::string::npos);  // terminals are no serial ports
    setenv("BUSLINK_COM3", "/dev/ttyUSB9", 1);
    r = runProgram(BUSLINK, {"ports"}, RUN_MS);
    EXPECT_THAT(r.out, HasSubstr("COM3: /dev/ttyUSB9 (BUSLINK_COM3)\n"));
    r = runProgram(BUSLINK, {"ports", "--json"}, RUN_MS);
    EXPECT_THAT(r.out, HasSubstr("\"com_ports\":[{\"com\":3,\"device\":\"/dev/ttyUSB9\"}]"));
    unsetenv("BUSLINK_COM3");
}

}  // namespace
}  // namespace tools::testing

namespace tools::testing {
namespace {

// The program on a terminal (standard input and error on a pseudo-terminal,
// standard output to a pipe); answer is typed when the question shows.
struct TerminalRun {
    int exitStatus = -1;
    std::string terminal;  // what the program wrote to the terminal
    std::string out;
};

TerminalRun runOnTerminal(const std::vector<std::string> &args, const std::string &answer) {
    TerminalRun run;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    const std::string tty = ptsname(master);
    int outPipe[2];
    if (pipe(outPipe) != 0)
        return run;
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int fd = open(tty.c_str(), O_RDWR);
        dup2(fd, 0);
        dup2(fd, 2);
        dup2(outPipe[1], 1);
        std::vector<char *> argv = {const_cast<char *>(BUSLINK.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(BUSLINK.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    bool answered = false;
    // Both streams are read to their end: the pipe's when the program closes
    // it, the terminal's (EIO) when no process holds it any more.
    bool outOpen = true, ttyOpen = true;
    while (outOpen || ttyOpen) {
        pollfd fds[2] = {{ttyOpen ? master : -1, POLLIN, 0}, {outOpen ? outPipe[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, RUN_MS) <= 0)
            break;
        char buf[512];
        if (fds[1].revents) {
            const ssize_t n = read(outPipe[0], buf, sizeof buf);
            if (n > 0)
                run.out.append(buf, n);
            outOpen = n > 0;
        }
        if (fds[0].revents) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                run.terminal.append(buf, n);
            ttyOpen = n > 0;
        }
        if (!answered && run.terminal.find("Continue? [Y/n] ") != std::string::npos) {
            answered = true;
            (void)!write(master, (answer + "\n").data(), answer.size() + 1);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    close(outPipe[0]);
    close(master);
    return run;
}

TEST(BuslinkProgram, WritesAskOnATerminalUnlessYes) {
    TempDir dir;
    Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c02"});
    const std::string port = sim.devicePath();
    const std::string before = buslink(sim, {"get", "0x50", "0x10", "2"}).out;

    TerminalRun no = runOnTerminal({"--port", port, "set", "0x50", "0x10", "0xde", "0xad"}, "n");
    EXPECT_EQ(no.exitStatus, 0);
    EXPECT_THAT(no.terminal, HasSubstr("About to write 2 bytes to register 0x10 of 0x50 (8-bit 0xa0) on " + port));
    EXPECT_THAT(no.terminal, HasSubstr("Aborted on user request; nothing was written"));
    EXPECT_EQ(buslink(sim, {"get", "0x50", "0x10", "2"}).out, before);

    writeBytes(dir.file("image.bin"), {1, 2, 3});
    no = runOnTerminal({"--port", port, "eeprom", "write", dir.file("image.bin"), "--device", "24c02"}, "n");
    EXPECT_EQ(no.exitStatus, 0);
    EXPECT_THAT(no.terminal, HasSubstr("About to overwrite memory 0x0000..0x0002 of the 24c02 at 0x50"));
    no = runOnTerminal({"--port", port, "transfer", "w1@0x50", "0x00", "r2"}, "no");
    EXPECT_EQ(no.exitStatus, 0);
    EXPECT_THAT(no.terminal, HasSubstr("About to write to 0x50 (8-bit 0xa0) on " + port));
    EXPECT_EQ(no.out, "");
    EXPECT_EQ(buslink(sim, {"get", "0x50", "0x00", "3"}).out, "0xff 0xff 0xff\n");

    const TerminalRun yes = runOnTerminal({"--port", port, "set", "0x50", "0x10", "0xde", "0xad"}, "y");
    EXPECT_EQ(yes.exitStatus, 0) << yes.terminal;
    EXPECT_EQ(buslink(sim, {"get", "0x50", "0x10", "2"}).out, "0xde 0xad\n");
    // -y, and a transfer that only reads, ask nothing.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-y", "set", "0x50", "0x10", "0x01"},
                                                 std::vector<std::string>{"transfer", "r2@0x50"}}) {
        std::vector<std::string> all = {"--port", port};
        all.insert(all.end(), args.begin(), args.end());
        const TerminalRun quiet = runOnTerminal(all, "n");
        EXPECT_EQ(quiet.exitStatus, 0) << quiet.terminal;
        EXPECT_EQ(quiet.terminal.find("Continue?"), std::string::npos) << quiet.terminal;
    }
    EXPECT_EQ(buslink(sim, {"get", "0x50", "0x10", "1"}).out, "0x01\n");
}

}  // namespace
}  // namespace tools::testing

namespace tools::testing {
namespace {

// A sparse Intel HEX image: only its bytes are written and verified.
TEST(BuslinkProgram, EepromIntelHexImages) {
    TempDir dir;
    writeBytes(dir.file("chip.bin"), std::vector<uint8_t>(256, 0x11));
    std::ofstream(dir.file("sparse.hex")) << ":0400100001020304E2\n:01008000552A\n:00000001FF\n";
    std::ofstream(dir.file("bad.hex")) << ":0400100001020304E2\n:01008000552B\n:00000001FF\n";
    Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c02:" + dir.file("chip.bin")});

    ProgramRun r = buslink(sim, {"eeprom", "write", dir.file("sparse.hex"), "--device", "24c02", "--quiet"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("wrote 4 bytes to the 24c02 at 0x50 (8-bit 0xa0), memory 0x0010..0x0013; verified"));
    EXPECT_THAT(r.out, HasSubstr("wrote 1 bytes to the 24c02 at 0x50 (8-bit 0xa0), memory 0x0080..0x0080; verified"));
    EXPECT_EQ(buslink(sim, {"get", "0x50", "0x0e", "8"}).out, "0x11 0x11 0x01 0x02 0x03 0x04 0x11 0x11\n");
    EXPECT_EQ(buslink(sim, {"get", "0x50", "0x7f", "3"}).out, "0x11 0x55 0x11\n");
    r = buslink(sim, {"eeprom", "verify", dir.file("sparse.hex"), "--device", "24c02", "--quiet"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;

    // Read back as Intel HEX, by extension and by --format.
    r = buslink(sim, {"eeprom", "read", dir.file("back.ihx"), "--device", "24c02", "--offset", "0x10", "--len", "4",
                      "--quiet"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(readText(dir.file("back.ihx")), ":0400100001020304E2\r\n:00000001FF\r\n");
    r = buslink(sim, {"eeprom", "read", dir.file("back.dat"), "--format", "ihex", "--device", "24c02", "--quiet"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_THAT(readText(dir.file("back.dat")), HasSubstr("\r\n:10001000010203041111111111111111111111110A\r\n"));

    const struct {
        std::vector<std::string> args;
        int exitStatus;
        const char *err;
    } refused[] = {
        {{"eeprom", "write", dir.file("bad.hex"), "--device", "24c02"},
         2,
         "bad.hex line 2: the record's checksum 0x2b does not match 0x2a"},
        {{"eeprom", "write", dir.file("sparse.hex"), "--device", "24c02", "--offset", "0x20", "--len", "0x10"},
         2,
         "holds no bytes in memory 0x0020..0x002f"},
        {{"eeprom", "write", dir.file("sparse.hex"), "--format", "srec", "--device", "24c02"}, 2, "unknown --format"},
    };
    for (const auto &c : refused) {
        r = buslink(sim, c.args);
        EXPECT_EQ(r.exitStatus, c.exitStatus) << c.err;
        EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    EXPECT_EQ(buslink(sim, {"set", "0x50", "0x80", "0x56"}).exitStatus, 0);
    r = buslink(sim, {"eeprom", "verify", dir.file("sparse.hex"), "--device", "24c02", "--quiet"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(r.err, HasSubstr("memory address 0x0080 reads 0x56, expected 0x55"));
}

}  // namespace
}  // namespace tools::testing

namespace tools::testing {
namespace {

// An image on standard output is the image alone, however standard output
// is named; the summary, progress and warnings go to standard error, and
// --json is one document.
TEST(BuslinkProgram, OutputToStandardOutputStaysPure) {
    TempDir dir;
    const std::vector<uint8_t> image = randomBytes(256, 21);
    writeBytes(dir.file("chip.bin"), image);
    writeBytes(dir.file("new.bin"), randomBytes(256, 22));
    Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c02:" + dir.file("chip.bin"), "--eeprom", "0x57:24c64"});
    const std::string port = sim.devicePath();
    const auto shell = [&](const std::string &script) {
        return runProgram("/bin/sh", {"-c", script, BUSLINK, port, dir.path()}, RUN_MS);
    };

    ProgramRun r = shell("\"$0\" --port \"$1\" eeprom read - --device 24c02 | cmp - \"$2/chip.bin\"");
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("read 256 bytes from the 24c02 at 0x50 (8-bit 0xa0), memory 0x0000..0x00ff, into "
                                 "standard output\n"));
    r = buslink(sim, {"eeprom", "read", "/dev/stdout", "--device", "24c02", "--len", "16"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(r.out == std::string(image.begin(), image.begin() + 16)) << r.out;
    EXPECT_THAT(r.err, HasSubstr("read: 16/16 bytes (100%)"));
    EXPECT_THAT(r.err, HasSubstr("into '/dev/stdout'"));
    // A file that standard output is redirected to: written through it.
    r = shell("exec \"$0\" --port \"$1\" eeprom read \"$2/out.bin\" --device 24c02 >\"$2/out.bin\"");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("into '" + dir.file("out.bin") + "'"));
    EXPECT_EQ(readBytes(dir.file("out.bin")), image);
    r = buslink(sim, {"eeprom", "read", "-", "--device", "24c02", "--json"});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_THAT(r.err, HasSubstr("Error: FILE - is standard output, where --json prints its document"));
    EXPECT_EQ(jsonDocuments(r.out), 1) << r.out;

    // - is standard input for write and verify.
    r = shell("\"$0\" --port \"$1\" eeprom write - --device 24c02 --quiet <\"$2/new.bin\" && "
              "cat \"$2/new.bin\" | \"$0\" --port \"$1\" eeprom verify - --device 24c02 --quiet");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("identical to standard input"));
    EXPECT_EQ(readBytes(dir.file("new.bin")), [&] {
        const ProgramRun back = buslink(sim, {"eeprom", "read", "-", "--device", "24c02", "--quiet"});
        return std::vector<uint8_t>(back.out.begin(), back.out.end());
    }());

    // --json: one document on standard output, the warning beside it on stderr.
    const std::vector<std::vector<std::string>> commands = {
        {"get", "0x50", "0x00", "4", "--json"},
        {"dump", "0x57", "--device", "24c64", "--offset", "0x1ff8", "--len", "16", "--json"},
        {"transfer", "w1@0x50", "0x00", "r2", "--json"},
        {"eeprom", "read", dir.file("back.bin"), "--device", "24c02", "--json"},
        {"get", "0x51", "--json"},
    };
    for (const std::vector<std::string> &args : commands) {
        r = buslink(sim, args);
        EXPECT_EQ(jsonDocuments(r.out), 1) << args[0] << ": " << r.out;
    }
    EXPECT_THAT(r.err, HasSubstr("does not acknowledge"));
}

// i2c-tools' argument shapes: the MODE letters do what i2cget, i2cset and
// i2cdump do with them, and a bus number typed first from habit, or a
// general call without --general-call, is refused before the port opens.
TEST(BuslinkProgram, ArgumentShapesAndModes) {
    Sim sim(VANTIK_SIM, {"--no-pace", "--regs", "0x48"});
    EXPECT_THAT(sim.control("reg 0x48 0x10 0x34 0x12 0x78 0x56"), HasSubstr("ok"));
    EXPECT_THAT(sim.control("reg 0x48 0x40 1 2 3 4 5 6 7 8"), HasSubstr("ok"));
    const struct {
        std::vector<std::string> args;
        int exitStatus;
        const char *text;  // on stdout, or on stderr for a failure
    } steps[] = {
        {{"get", "0x48", "0x10", "w"}, 0, "0x1234\n"},
        {{"get", "0x48", "0x12", "b"}, 0, "0x78\n"},
        {{"get", "0x48", "0x10", "i", "3"}, 0, "0x34 0x12 0x78\n"},
        {{"get", "0x48", "0x10", "3"}, 0, "0x34 0x12 0x78\n"},
        {{"get", "0x48", "0x11", "c"}, 0, "0x12\n"},
        {{"set", "0x48", "0x20", "0xbeef", "w"}, 0, ""},
        {{"set", "0x48", "0x22", "0x5a", "b"}, 0, ""},
        {{"set", "0x48", "0x20", "c"}, 0, ""},  // the register pointer alone ...
        {{"get", "0x48"}, 0, "0xef\n"},         // ... read from as bytes come
        {{"dump", "0x48", "w", "-r", "0x10-0x12"},
         0,
         "     0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f\n10: 1234 7812 5678"},
        {{"dump", "0x48", "b", "-r", "0x20-0x22"}, 0, "20: ef be 5a "},
        {{"dump", "0x48", "-r", "0x20-0x22"}, 0, "20: ef be 5a "},
        {{"get", "0x48", "0x40", "4", "--read-twice"}, 0, "0x01 0x02 0x03 0x04\n"},
        // Read as they come, the registers differ at every read: a clean
        // line cannot be blamed.
        {{"set", "0x48", "0x40", "c"}, 0, ""},
        {{"get", "0x48", "--read-twice"},
         3,
         "Error: reading 0x48 (8-bit 0x90): 6 reads all differ, so none can be trusted: the line counted no "
         "errors, so the device's bytes change between reads"},
        {{"get", "-y", "1", "0x48", "0x01"},
         2,
         "Error: 1 reads as an i2c-tools bus number, but buslink takes none (its bus is the adapter on --port): "
         "it would be taken as the address 0x01; type: buslink get -y 0x48 0x01\n"},
        {{"set", "-y", "0", "0x48", "0x00", "0x12"},
         2,
         "it would be taken as the address 0x00, the general call, which every device on the bus takes; type: "
         "buslink set -y 0x48 0x00 0x12\n"},
        {{"set", "0", "6", "c"},
         2,
         "Error: address 0x00 is the general call, which every device on the bus takes; add --general-call"},
        {{"transfer", "w1@0", "0x06"}, 2, "writes to 0x00, the general call"},
        {{"set", "--general-call", "0x48", "0x06", "c"}, 2, "Error: --general-call writes to address 0x00, not 0x48"},
        {{"get", "0x48", "0x10", "wp"}, 2, "asks for packet error checking (PEC), which the adapter does not do"},
        {{"get", "0x48", "0x10", "w", "2"}, 2, "mode w reads a fixed length (LEN goes with mode i)"},
        {{"set", "0x48", "0x10", "1", "2", "w"}, 2, "Error: mode w writes one VALUE, not 2"},
        {{"dump", "0x48", "c"}, 2, "Error: invalid mode 'c' (expected b, w or i)"},
        {{"dump", "0x48", "-r", "0x10-0x1f", "--len", "4"}, 2, "leave out --offset and --len"},
    };
    for (const auto &s : steps) {
        const ProgramRun r = buslink(sim, s.args);
        EXPECT_EQ(r.exitStatus, s.exitStatus) << s.args[0] << " " << s.args[1] << ": " << r.err;
        EXPECT_THAT(s.exitStatus == 0 ? r.out : r.err, HasSubstr(s.text)) << s.args[0];
    }
    EXPECT_THAT(sim.control("dump 0x48"), HasSubstr("34 12 78 56 00 00 00 00 00 00 00 00 00 00 00 00 EF BE 5A 00"));
}

}  // namespace
}  // namespace tools::testing
