// The programs users run on /dev/i2c-N, unchanged, under buslink run
// against the emulator: i2c-tools, smbus2 and python-smbus, and a C
// program on the raw ioctls. Each output is checked against what the
// emulator holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "child.h"
#include "format.h"

namespace i2cdev::testing {
namespace {

using ::testing::HasSubstr;
using tools::testing::Child;
using tools::testing::ProgramRun;
using tools::testing::randomBytes;
using tools::testing::runProgram;
using tools::testing::Sim;
using tools::testing::TempDir;
using tools::testing::writeBytes;

// The limit in milliseconds for a whole run, and also for each wait on a line of output.
constexpr int RUN_MS = 60000;
constexpr unsigned BUS = 7;  // the tests' bus number (refused below should it be a real one)
const std::string DEVICE = "/dev/i2c-" + std::to_string(BUS);

bool installed(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// The environment the programs run in (PROGRAM_ENVIRONMENT: NAME=VALUE|...),
// set before the first test starts one.
const bool EnvironmentSet = [] {
    // Items are split at '|' and each at its first '=', so "A=1|B=x=y" sets A to "1" and B to
    // "x=y". An item without '=' is skipped, and a value already in the environment is replaced.
    // It runs while the test program's globals are initialised, and the processes started later
    // inherit the result.
    std::istringstream settings(PROGRAM_ENVIRONMENT);
    for (std::string item; std::getline(settings, item, '|');)
        if (const size_t eq = item.find('='); eq != std::string::npos)
            setenv(item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), 1);
    return true;
}();

// PROGRAM [ARGS] under buslink run on the emulator's port, as bus BUS.
ProgramRun underRun(const Sim &sim, std::vector<std::string> program) {
    // What stands before "run" is for buslink itself and what follows "--" is the program's, even
    // words that begin with a dash such as "-y".
    std::vector<std::string> args = {"--port", sim.devicePath(), "run", "--bus", std::to_string(BUS), "--"};
    args.insert(args.end(), program.begin(), program.end());
    return runProgram(BUSLINK_PATH, args, RUN_MS);
}

// What the emulator holds at addr.
std::vector<uint8_t> held(Sim &sim, const std::string &addr) {
    // The answer is "ok" followed by hex bytes. The first word is dropped without a check, and
    // reading stops at the first word that isn't hex, so an unexpected answer shows up as a
    // mismatch in the caller's comparison.
    std::istringstream answer(sim.control("dump " + addr));
    std::string word;
    answer >> word;  // "ok"
    std::vector<uint8_t> bytes;
    for (unsigned v; answer >> std::hex >> v;)
        bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}

// fmt must take exactly one unsigned value. The longest text made here, "0x%04x" with a newline,
// is 7 characters and fits easily.
std::string hexText(const char *fmt, unsigned v) {
    char text[16];
    std::snprintf(text, sizeof text, fmt, v);
    return text;
}
std::string hexByte(unsigned v) { return hexText("0x%02x", v); }

// A Python script in dir, for the programs to run.
std::string script(const TempDir &dir, const std::string &name, const char *text) {
    const std::string path = dir.file(name);
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f != nullptr) {
        // Written with fputs and not as a format, so a '%' in the Python code, as in "i % 8",
        // arrives unchanged.
        std::fputs(text, f);
        std::fclose(f);
    }
    return path;
}

// The hex values of an i2cdump table, row by row ("XX" for a failed read
// would not parse and fails the comparison).
std::vector<unsigned> dumpValues(const std::string &table, size_t digits) {
    std::vector<unsigned> values;
    // Only rows that begin with a two-digit offset and a colon are taken, which passes over the
    // heading line.
    const std::regex row("^[0-9a-f]{2}: (.*)$");
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row))
            continue;
        std::istringstream cells(m[1].str());
        // The first cell of another width ends the row, so digits has to match the mode: 2 for
        // bytes, 4 for words. With 2, "10: 5a 00" gives 0x5a and 0.
        for (std::string cell; cells >> cell && cell.size() == digits;)
            values.push_back(static_cast<unsigned>(std::stoul(cell, nullptr, 16)));
    }
    return values;
}

// The emulated bus of the tests: two EEPROMs and a register file with
// seeded contents.
class Programs : public ::testing::Test {
protected:
    // GTEST_SKIP leaves SetUp at once and the test's body isn't run, so the tests can use sim
    // without checking it for null.
    void SetUp() override {
        for (const char *tool : {"/usr/sbin/i2cdetect", "/usr/sbin/i2ctransfer"})
            if (!installed(tool))
                GTEST_SKIP() << tool << " is not installed (scripts/setup.sh --tests installs i2c-tools)";
        if (installed("/dev/i2c-" + std::to_string(BUS)))
            GTEST_SKIP() << DEVICE << " is a real bus here";
        // eeprom and regs stay in the fixture as a model of the chips. A test that writes to the
        // register file makes the same change in regs and then compares it with what the emulator
        // holds.
        eeprom = randomBytes(256, 1);
        regs = randomBytes(256, 2);
        // Both files have to be there before the emulator starts, since it gets their paths as
        // arguments. The 24c64 at 0x57 gets no file.
        writeBytes(dir.file("24c02.bin"), eeprom);
        writeBytes(dir.file("regs.bin"), regs);
        sim = std::make_unique<Sim>(VANTIK_SIM_PATH,
                                    std::vector<std::string>{"--no-pace", "--eeprom",
                                                             "0x50:24c02:" + dir.file("24c02.bin"), "--eeprom",
                                                             "0x57:24c64", "--regs", "0x20:" + dir.file("regs.bin")});
    }

    // Members are destroyed in reverse order, so sim goes before dir, the directory whose files
    // the emulator was given.
    TempDir dir{"buslink_i2cdev"};
    std::vector<uint8_t> eeprom, regs;
    std::unique_ptr<Sim> sim;
};

TEST_F(Programs, I2cdetectFindsExactlyTheEmulatedAddresses) {
    const ProgramRun r = underRun(*sim, {"i2cdetect", "-y", std::to_string(BUS)});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // The whole grid is compared, so an address too many fails just like a missing one.
    EXPECT_EQ(r.out, tools::detectGrid({0x20, 0x50, 0x57}));
}

TEST_F(Programs, I2cgetAndI2csetByteAndWord) {
    const std::string bus = std::to_string(BUS);
    ProgramRun r = underRun(*sim, {"i2cget", "-y", bus, "0x20", "0x05"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, hexByte(regs[5]) + "\n");
    r = underRun(*sim, {"i2cget", "-y", bus, "0x20", "0x06", "w"});
    // The shift binds tighter than the '|', so register 6 is the low byte: 0x34 and 0x12 there
    // print as 0x1234.
    EXPECT_EQ(r.out, hexText("0x%04x\n", regs[6] | regs[7] << 8)) << r.err;
    r = underRun(*sim, {"i2cset", "-y", bus, "0x20", "0x10", "0x5a"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    r = underRun(*sim, {"i2cset", "-y", bus, "0x20", "0x20", "0xbeef", "w"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // The same writes made in the model. The word 0xbeef goes low byte first, 0xef to 0x20 and
    // 0xbe to 0x21. Comparing all 256 registers also shows that no other one changed.
    regs[0x10] = 0x5a;
    regs[0x20] = 0xef;
    regs[0x21] = 0xbe;
    EXPECT_EQ(held(*sim, "0x20"), regs);
    // An address nobody acknowledges: i2cget's own failure, as on a real bus.
    r = underRun(*sim, {"i2cget", "-y", bus, "0x33", "0x00"});
    EXPECT_NE(r.exitStatus, 0);
    EXPECT_THAT(r.err, HasSubstr("Read failed"));
}

// The adapter behind ser2net: the port name goes to the preload as it is.
TEST_F(Programs, I2cgetOnANetworkPort) {
    if (tools::testing::Ser2net::program().empty())
        GTEST_SKIP() << "ser2net is not installed (scripts/setup.sh --tests installs it)";
    tools::testing::Ser2net server(sim->devicePath());
    // One server offers the same adapter under both URLs. underRun can't be used for this, because
    // it passes the emulator's own device path as the port.
    for (const std::string &port : {server.tcpUrl(), server.rfc2217Url()}) {
        const ProgramRun r = runProgram(BUSLINK_PATH,
                                        {"--port", port, "run", "--bus", std::to_string(BUS), "--", "i2cget", "-y",
                                         std::to_string(BUS), "0x20", "0x05"},
                                        RUN_MS);
        EXPECT_EQ(r.exitStatus, 0) << port << ": " << r.err;
        EXPECT_EQ(r.out, hexByte(regs[5]) + "\n") << port;
    }
}

TEST_F(Programs, I2cdumpModes) {
    const std::string bus = std::to_string(BUS);
    // Widened to unsigned so that it compares directly with what dumpValues returns.
    std::vector<unsigned> bytes(eeprom.begin(), eeprom.end());
    ProgramRun r = underRun(*sim, {"i2cdump", "-y", bus, "0x50", "b"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(dumpValues(r.out, 2), bytes);
    // Mode i fetches the chip in I2C blocks where mode b reads byte by byte; both tables must show
    // the same contents.
    r = underRun(*sim, {"i2cdump", "-y", bus, "0x50", "i"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(dumpValues(r.out, 2), bytes);
    // Words of the register file: the register's byte, then the next one's above it.
    r = underRun(*sim, {"i2cdump", "-y", "-r", "0x00-0x3f", bus, "0x20", "w"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::vector<unsigned> words;
    // One word is read per register, so neighbours overlap: the word at 0x05 is made of registers
    // 5 and 6, the one at 0x06 of 6 and 7. The last, at 0x3f, needs register 0x40, which the model
    // has.
    for (unsigned reg = 0; reg < 0x40; ++reg)
        words.push_back(regs[reg] | regs[reg + 1] << 8);
    EXPECT_EQ(dumpValues(r.out, 4), words);
    r = underRun(*sim, {"i2cdump", "-y", "-r", "0x10-0x2f", bus, "0x20", "b"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // i2cdump's range includes its last register, while the iterator pair leaves its end out: 0x2f
    // becomes 0x30, for 32 values.
    EXPECT_EQ(dumpValues(r.out, 2), std::vector<unsigned>(regs.begin() + 0x10, regs.begin() + 0x30));
}

TEST_F(Programs, I2ctransferWriteThenReadWithRepeatedStart) {
    const std::string bus = std::to_string(BUS);
    // The 24c64 takes a two-byte address, so the first two bytes select 0x0100 and the other two
    // are data.
    ProgramRun r = underRun(*sim, {"i2ctransfer", "-y", bus, "w4@0x57", "0x01", "0x00", "0xab", "0xcd"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // "r2" names no address and so uses that of the message before it. Both go out in one
    // I2C_RDWR, which lets the read continue at the address just sent.
    r = underRun(*sim, {"i2ctransfer", "-y", bus, "w2@0x57", "0x01", "0x00", "r2"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "0xab 0xcd\n");
    // The smaller chip at 0x50 takes a single address byte.
    r = underRun(*sim, {"i2ctransfer", "-y", bus, "w1@0x50", "0x10", "r8"});
    std::string want;
    for (unsigned i = 0; i < 8; ++i)
        want += hexByte(eeprom[0x10 + i]) + (i < 7 ? " " : "\n");
    EXPECT_EQ(r.out, want) << r.err;
    const std::vector<uint8_t> chip = held(*sim, "0x57");
    // Guards the two reads below: a dump that is too short ends the test here and not with an
    // access past the end.
    ASSERT_GE(chip.size(), 0x102u);
    EXPECT_EQ(chip[0x100], 0xab);
    EXPECT_EQ(chip[0x101], 0xcd);
}

// A sensor script as users write them: SMBus(N) by number, then byte, word
// and block calls and i2c_rdwr; and the same bus through python-smbus.
TEST_F(Programs, Smbus2AndPythonSmbus) {
    // Each print gives one line, in the order the expected text below lists them. The script
    // writes registers before it reads them back, and the last line reads through python-smbus
    // what smbus2 wrote to 0x30.
    const std::string program = script(dir, "sensor.py",
                                       "import sys\n"
                                       "from smbus2 import SMBus, i2c_msg\n"
                                       "bus = SMBus(int(sys.argv[1]))\n"
                                       "print(bus.read_byte_data(0x20, 0x05))\n"
                                       "print(bus.read_word_data(0x20, 0x06))\n"
                                       "bus.write_byte_data(0x20, 0x30, 0x11)\n"
                                       "bus.write_word_data(0x20, 0x31, 0x3322)\n"
                                       "bus.write_i2c_block_data(0x20, 0x40, [1, 2, 3, 4])\n"
                                       "print(bus.read_i2c_block_data(0x20, 0x40, 4))\n"
                                       "bus.write_block_data(0x20, 0x50, [7, 8, 9])\n"
                                       "print(bus.read_block_data(0x20, 0x50))\n"
                                       "write, read = i2c_msg.write(0x50, [0x20]), i2c_msg.read(0x50, 4)\n"
                                       "bus.i2c_rdwr(write, read)\n"
                                       "print(list(read))\n"
                                       "try:\n"
                                       "    bus.read_byte(0x33)\n"
                                       "except OSError as e:\n"
                                       "    print('errno', e.errno)\n"
                                       "import smbus\n"
                                       "print(smbus.SMBus(int(sys.argv[1])).read_byte_data(0x20, 0x30))\n");
    const ProgramRun r = underRun(*sim, {PYTHON_PATH, program, std::to_string(BUS)});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // Writes the bytes the way Python prints a list, for example "[1, 2]".
    const auto list = [](const std::vector<uint8_t> &v) {
        std::string s = "[";
        for (size_t i = 0; i < v.size(); ++i)
            s += (i ? ", " : "") + std::to_string(v[i]);
        return s + "]";
    };
    const std::vector<uint8_t> at20(eeprom.begin() + 0x20, eeprom.begin() + 0x24);
    // "errno 6" is ENXIO, from the read at 0x33 where no device is. 17 is 0x11 in decimal, the
    // byte written to register 0x30.
    EXPECT_EQ(r.out, std::to_string(regs[5]) + "\n" + std::to_string(regs[6] | regs[7] << 8) +
                         "\n[1, 2, 3, 4]\n[7, 8, 9]\n" + list(at20) + "\nerrno 6\n17\n");
    // The model gets the script's writes too: the word 0x3322 puts 0x22 in 0x31 and 0x33 in 0x32.
    regs[0x30] = 0x11;
    regs[0x31] = 0x22;
    regs[0x32] = 0x33;
    for (unsigned i = 0; i < 4; ++i)
        regs[0x40 + i] = static_cast<uint8_t>(i + 1);
    // An SMBus block write sends its length first, and the register file stores it like any other
    // byte: 3 at 0x50 and the data from 0x51. The I2C block at 0x40 has no such byte.
    const uint8_t block[] = {3, 7, 8, 9};
    std::copy(std::begin(block), std::end(block), regs.begin() + 0x50);
    EXPECT_EQ(held(*sim, "0x20"), regs);
}

// Threads of one program, each with its own SMBus on the bus, each reading
// its own registers: every thread gets its own bytes.
TEST_F(Programs, ThreadsShareTheBus) {
    // Four threads start at registers 0, 8, 16 and 24, and each goes three times round its own
    // eight. A reply that reached the wrong thread would show as a byte from another group.
    // Printing waits for the joins and is sorted, so the text doesn't depend on which thread ends
    // first.
    const std::string program = script(dir, "threads.py",
                                       "import sys, threading\n"
                                       "from smbus2 import SMBus\n"
                                       "got = {}\n"
                                       "def reader(first):\n"
                                       "    bus = SMBus(int(sys.argv[1]))\n"
                                       "    got[first] = [bus.read_byte_data(0x20, first + i % 8) for i in range(24)]\n"
                                       "threads = [threading.Thread(target=reader, args=(t * 8,)) for t in range(4)]\n"
                                       "for t in threads: t.start()\n"
                                       "for t in threads: t.join()\n"
                                       "for first in sorted(got): print(first, got[first])\n");
    const ProgramRun r = underRun(*sim, {PYTHON_PATH, program, std::to_string(BUS)});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::string want;
    // Builds the same four lines from the model, with i % 8 repeating the thread's cycle.
    for (unsigned first = 0; first < 32; first += 8) {
        want += std::to_string(first) + " [";
        for (unsigned i = 0; i < 24; ++i)
            want += (i ? ", " : "") + std::to_string(regs[first + i % 8]);
        want += "]\n";
    }
    EXPECT_EQ(r.out, want);
}

TEST_F(Programs, EveryIoctlResultAndErrorNumber) {
    const ProgramRun r = underRun(*sim, {ERRNOS_PATH, DEVICE, "table"});
    // The C program prints its failing cases on standard output, so that text is added to the
    // failure message.
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("0 cases failed"));
}

// One SMBus read at addr while the emulator does what prepare says, by the C program.
std::string readOnce(Sim &sim, const std::string &addr, const std::function<void()> &prepare, std::string *err) {
    // runProgram would return only after the program's end, and here the emulator has to change in
    // the middle. The program prints "ready" once it has opened the bus, so what prepare does hits
    // the read and not the open. The newline then lets it go on.
    Child program(BUSLINK_PATH, {"--port", sim.devicePath(), "run", "--bus", std::to_string(BUS), "--", ERRNOS_PATH,
                                 DEVICE, "read", addr});
    // An empty result means the line never came. The text returned then can't equal an expected
    // output, so the caller's comparison fails and shows the program's errors.
    if (program.waitForLine(false, "ready", RUN_MS).empty())
        return "no ready: " + program.err;
    prepare();
    program.writeInput("\n");
    program.wait(RUN_MS);
    // err may be null for callers that need standard output alone.
    if (err)
        *err = program.err;
    return program.out;
}

TEST_F(Programs, BusFaultsGiveTheKernelsErrorNumbers) {
    const struct {
        const char *fault;
        const char *errnoName;
    } cases[] = {
        {"bus-error", "EIO"},
        {"arb-loss", "EAGAIN"},
        {"bus-timeout", "ETIMEDOUT"},
        {"busy", "EBUSY"},
    };
    for (const auto &c : cases) {
        // Each row starts a new process, so every fault meets a freshly opened bus.
        const std::string out = readOnce(
            *sim, "0x20", [&] { EXPECT_THAT(sim->control(std::string("fault ") + c.fault), HasSubstr("ok")); },
            nullptr);
        EXPECT_EQ(out, std::string("ready\n") + c.errnoName + "\n") << c.fault;
    }
}

TEST_F(Programs, AnAdapterThatGoesAwayGivesEioAndSaysSoOnce) {
    std::string err;
    const std::string out = readOnce(
        *sim, "0x20", [&] { sim->stop(); }, &err);
    // The open had succeeded before the emulator stopped, so the loss shows up as an I/O error of
    // the read.
    EXPECT_EQ(out, "ready\nEIO\n");
    EXPECT_THAT(err, HasSubstr("stopped answering"));
}

// The adapter replugged: calls on the lost link fail with EIO, and the bus
// opened again after that is the new adapter.
TEST(Reopen, AfterTheAdapterWasLostTheBusOpensAgain) {
    // The emulator is reached through a link in dir, so a second one can appear under the same
    // name. That name is all the running program knows of its adapter.
    TempDir dir("buslink_i2cdev");
    const std::string port = dir.file("vantik");
    // Answers each line on stdin with one line: "reopen" closes the bus and opens it again,
    // anything else does a read. The flushes are needed because stdout is a pipe here and Python
    // would hold the answers back.
    const std::string replug = script(dir, "replug.py",
                                      "import sys\n"
                                      "from smbus2 import SMBus\n"
                                      "bus = SMBus(int(sys.argv[1]))\n"
                                      "print('ready', flush=True)\n"
                                      "for line in sys.stdin:\n"
                                      "    if line.strip() == 'reopen':\n"
                                      "        bus.close()\n"
                                      "        bus = SMBus(int(sys.argv[1]))\n"
                                      "        print('reopened', flush=True)\n"
                                      "        continue\n"
                                      "    try:\n"
                                      "        print('read', bus.read_byte_data(0x20, 0), flush=True)\n"
                                      "    except OSError as e:\n"
                                      "        print('errno', e.errno, flush=True)\n");
    const std::vector<std::string> simArgs = {"--no-pace", "--regs", "0x20", "--link", port};
    auto first = std::make_unique<Sim>(VANTIK_SIM_PATH, simArgs);
    Child program(BUSLINK_PATH, {"--port", port, "run", "--bus", std::to_string(BUS), "--", PYTHON_PATH, replug,
                                 std::to_string(BUS)});
    ASSERT_NE(program.waitForLine(false, "ready", RUN_MS), "") << program.err;
    // Sends one command and returns the whole line that answers it, so waiting for "read " can
    // give "read 0". The result is empty if no such line comes in time.
    const auto ask = [&](const std::string &command, const std::string &answer) {
        program.writeInput(command + "\n");
        return program.waitForLine(false, answer, RUN_MS);
    };
    EXPECT_EQ(ask("read", "read "), "read 0");
    first->stop();
    // The first emulator has to be gone before the second is made, since both use the same link.
    first.reset();
    Sim second(VANTIK_SIM_PATH, simArgs);
    // Register 0 read as 0 on the first emulator. Setting it to 0x42, which is 66 in decimal,
    // makes the two tell apart.
    EXPECT_THAT(second.control("reg 0x20 0x00 0x42"), HasSubstr("ok"));
    // The new adapter is already there under the same name, yet the old open file still fails with
    // 5, EIO. Only closing and opening again reaches the new one.
    EXPECT_EQ(ask("read", "errno "), "errno 5");
    EXPECT_EQ(ask("reopen", "reopened"), "reopened") << program.err;
    EXPECT_EQ(ask("read", "read 66"), "read 66") << program.err;
    EXPECT_THAT(program.err, HasSubstr("stopped answering"));
}

TEST(Run, AProgramThatNeverOpensTheBusRunsUnchanged) {
    // No adapter at all: nothing is opened until the program opens the bus.
    const ProgramRun r = runProgram(BUSLINK_PATH,
                                    {"--port", "/dev/buslink-none", "run", "--bus", "7", "--", "sh", "-c",
                                     "echo \"$BUSLINK_I2C\"; cat /dev/null; exit 3"},
                                    RUN_MS);
    // The program's own exit status comes through. The variable holds BUS:PORT, the form
    // parseMapping reads. The empty standard error shows that the missing port was never tried,
    // though cat did open a file.
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.out, "7:/dev/buslink-none\n");
    EXPECT_EQ(r.err, "");
}

TEST(Run, AnAbsentAdapterIsAClearErrorAtTheOpen) {
    if (!installed("/usr/sbin/i2cget"))
        GTEST_SKIP() << "i2c-tools are not installed";
    const ProgramRun r = runProgram(
        BUSLINK_PATH, {"--port", "/dev/buslink-none", "run", "--bus", "7", "--", "i2cget", "-y", "7", "0x20"}, RUN_MS);
    EXPECT_NE(r.exitStatus, 0);
    // The first text comes from the preload and names the port and the cause. The second is the
    // system's message for ENODEV, the error the open gives the program.
    EXPECT_THAT(r.err, HasSubstr("libbuslink-i2cdev: /dev/i2c-7: cannot open the adapter on /dev/buslink-none: "
                                 "Port Not Found (BUS_ERR_PORT_MISSING): /dev/buslink-none does not exist"));
    EXPECT_THAT(r.err, HasSubstr("No such device"));
}

// Status 2 stands for a command line that was refused, and 127 for a program that can't be run, as
// in a shell. A comma in the log file's name is refused because the preload's options are a list
// separated by commas.
TEST(Run, UsageAndRefusals) {
    const struct {
        std::vector<std::string> args;
        int exitStatus;
        const char *err;
    } cases[] = {
        {{"run"}, 2, "Error: missing arguments (usage: buslink run [--bus N] [--force] -- PROGRAM [ARGS...])"},
        {{"run", "i2cdetect", "-y", "1"}, 2, "Error: 'i2cdetect': the program comes after '--'"},
        {{"run", "--bus", "0x100000", "--", "true"}, 2, "--bus"},
        {{"run", "--bus", "7", "--", "buslink-no-such-program"}, 127, "Error: cannot run 'buslink-no-such-program'"},
        {{"--log", "a,b", "run", "--", "true"}, 2, "no ',' in the --log file name"},
    };
    for (const auto &c : cases) {
        const ProgramRun r = runProgram(BUSLINK_PATH, c.args, RUN_MS);
        EXPECT_EQ(r.exitStatus, c.exitStatus) << c.err;
        EXPECT_THAT(r.err, HasSubstr(c.err));
    }
}

// Without --bus: the lowest number with no real bus, said on standard error.
TEST(Run, TheDefaultBusIsNamedOnce) {
    const ProgramRun r = runProgram(
        BUSLINK_PATH, {"--port", "/dev/buslink-none", "run", "--", "sh", "-c", "echo \"$BUSLINK_I2C\""}, RUN_MS);
    EXPECT_EQ(r.exitStatus, 0);
    std::smatch m;
    // regex_match has to cover the whole of standard error, so one more line there would fail the
    // test. m points into r.err, which therefore has to outlive it.
    ASSERT_TRUE(
        std::regex_match(r.err, m, std::regex("buslink run: /dev/i2c-([0-9]+) is the adapter on /dev/buslink-none\n")))
        << r.err;
    // The number announced must be the one the program is given in the variable.
    EXPECT_EQ(r.out, m[1].str() + ":/dev/buslink-none\n");
    EXPECT_FALSE(installed("/dev/i2c-" + m[1].str()));
}

// A real bus is not hidden without --force. The test makes one by name
// where it may (as root): a file that stands for it.
TEST(Run, ARealBusIsShadowedOnlyWithForce) {
    // Gives 900000 to 999999, below the 0x100000 that --bus refuses. The process id makes it
    // unlikely that two runs at the same time pick the same name.
    const std::string number = std::to_string(900000 + getpid() % 100000);
    const std::string real = "/dev/i2c-" + number;
    // The "x" makes fopen fail if the name exists already, so a file that was there before is
    // neither emptied here nor removed below.
    std::FILE *f = std::fopen(real.c_str(), "wx");
    if (f == nullptr)
        GTEST_SKIP() << "cannot make " << real << " (not root)";
    std::fclose(f);
    // Used as a scope guard: the pointer is to a local string, and its deleter unlinks the file
    // and frees nothing. The file is thus removed however the test ends. It has to be declared
    // after real, so that the path still exists when the deleter runs.
    const std::unique_ptr<const std::string, void (*)(const std::string *)> removed(
        &real, [](const std::string *path) { unlink(path->c_str()); });
    ProgramRun r =
        runProgram(BUSLINK_PATH, {"--port", "/dev/buslink-none", "run", "--bus", number, "--", "true"}, RUN_MS);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_THAT(r.err, HasSubstr("Error: " + real + " is a real I2C bus of this machine"));
    r = runProgram(BUSLINK_PATH, {"--port", "/dev/buslink-none", "run", "--bus", number, "--force", "--", "true"},
                   RUN_MS);
    // The program "true" never opens the bus, so the run succeeds although the port doesn't exist.
    EXPECT_EQ(r.exitStatus, 0) << r.err;
}

TEST(Run, AStaticallyLinkedProgramIsRefused) {
    // Debian's ldconfig is statically linked (a static PIE).
    if (!installed("/sbin/ldconfig"))
        GTEST_SKIP() << "no statically linked program known here";
    const ProgramRun r = runProgram(BUSLINK_PATH, {"run", "--bus", "7", "--", "/sbin/ldconfig", "-p"}, RUN_MS);
    // The same status as for a wrong command line: the program is turned down by buslink and not
    // started without the bus.
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_THAT(r.err, HasSubstr("Error: '/sbin/ldconfig' is statically linked: the system loads no library into it"));
}

}  // namespace
}  // namespace i2cdev::testing
