// The buslink program against an adapter whose firmware hangs for a while
// (the emulator's stall command): during the open, an EEPROM write, a long
// EEPROM read and a long transfer, in both receive modes. Whatever happens,
// the program ends; exit status 0 means its bytes are right, anything else
// is a failure it reports; and the emulator serves again afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "child.h"

namespace tools::testing {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::string BUSLINK = BUSLINK_PATH;
const std::string VANTIK_SIM = VANTIK_SIM_PATH;

// Wide limits: the library gives up 10 s into an open and 9 s after a frame
// that got no answer, and the program opens a failed link again up to three
// times before it reports; the slowest case (a tick-paced write with its
// verify) takes about a minute without a stall.
constexpr int BOUND_MS = 240000;  // the whole run of the program under test
constexpr int STEP_MS = 60000;    // its first progress line, a follow-up read

enum class Phase { Open, Write, Read, Transfer };

struct StallCase {
    Phase phase;
    int stallMs;
    bool tickPaced;
};

const char *phaseName(Phase p) {
    switch (p) {
    case Phase::Open:
        return "Open";
    case Phase::Write:
        return "Write";
    case Phase::Read:
        return "Read";
    case Phase::Transfer:
        return "Transfer";
    }
    return "?";
}

std::string caseName(const StallCase &c) {
    return std::string(phaseName(c.phase)) + "_" + std::to_string(c.stallMs / 1000) + "s_" +
           (c.tickPaced ? "TickPaced" : "WireSpeed");
}

// The bytes that `transfer` prints, "0x12 0x34 ..." on one or more lines.
std::vector<uint8_t> parseHexBytes(const std::string &text) {
    std::istringstream in(text);
    std::vector<uint8_t> bytes;
    for (std::string word; in >> word;)
        bytes.push_back(static_cast<uint8_t>(std::strtoul(word.c_str(), nullptr, 16)));
    return bytes;
}

// An EEPROM's contents from the emulator's dump command ("ok 12 34 ...").
std::vector<uint8_t> dumped(Sim &sim, const std::string &addr) {
    const std::string answer = sim.control("dump " + addr);
    return answer.rfind("ok", 0) == 0 ? parseHexBytes(answer.substr(2)) : std::vector<uint8_t>{};
}

// The last lines of the library's log, for the failure messages.
std::string logTail(const std::string &path, size_t lines = 60) {
    const std::string text = readText(path);
    size_t at = text.size();
    for (size_t n = 0; at > 0 && n <= lines; --at)
        if (text[at - 1] == '\n')
            ++n;
    return "--- last lines of " + path + " ---\n" + text.substr(at);
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr uint32_t CHIP_SIZE = 8192;  // a 24C64 at 0x50
constexpr uint32_t WRITE_SIZE = 2048;
constexpr uint32_t READ_SIZE = 2048;
constexpr uint32_t TRANSFER_SIZE = 4096;  // the longest single read the program makes
constexpr uint32_t OPEN_READ_SIZE = 256;

class BuslinkStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(BuslinkStall, EndsWithRightBytesOrAReportedFailure) {
    const StallCase c = GetParam();
    TempDir dir("buslink_stall");
    std::mt19937 gen(static_cast<unsigned>(c.stallMs) + static_cast<unsigned>(c.phase) * 7 + c.tickPaced);
    std::vector<uint8_t> image(CHIP_SIZE);
    for (uint8_t &b : image)
        b = static_cast<uint8_t>(gen());
    // A write goes to an erased chip; the other cases read what it holds.
    if (c.phase == Phase::Write)
        writeBytes(dir.file("image.bin"), {image.begin(), image.begin() + WRITE_SIZE});
    else
        writeBytes(dir.file("chip.bin"), image);

    // With no line pacing a wire-speed run is over in a moment; paced, each
    // operation lasts long enough for the stall to land inside it. A
    // tick-paced run takes the library's ticks either way.
    std::vector<std::string> simArgs = {"--eeprom", "0x50:24c64:" + dir.file("chip.bin")};
    if (c.tickPaced || c.phase == Phase::Open)
        simArgs.insert(simArgs.begin(), "--no-pace");
    Sim sim(VANTIK_SIM, simArgs);

    const std::string log = dir.file("link.log");
    std::vector<std::string> args = {"--port", sim.devicePath(), "--log", log, "--log-level", "3"};
    if (c.tickPaced)
        args.push_back("--tick-paced");
    switch (c.phase) {
    case Phase::Open:
        args.insert(args.end(), {"transfer", "w2@0x50", "0x00", "0x00", "r" + std::to_string(OPEN_READ_SIZE)});
        break;
    case Phase::Write:
        args.insert(args.end(), {"eeprom", "write", dir.file("image.bin"), "--device", "24c64", "0x50"});
        break;
    case Phase::Read:
        args.insert(args.end(), {"eeprom", "read", dir.file("back.bin"), "--device", "24c64", "0x50", "--len",
                                 std::to_string(READ_SIZE)});
        break;
    case Phase::Transfer:
        args.insert(args.end(), {"transfer", "w2@0x50", "0x00", "0x00", "r" + std::to_string(TRANSFER_SIZE)});
        break;
    }

    const Clock::time_point start = Clock::now();
    Child tool(BUSLINK, args);
    // The moment of the stall: at once for the open; once the operation has
    // begun for the others (its first progress line, or the open's end in
    // the log for a transfer, which shows no progress).
    switch (c.phase) {
    case Phase::Open:
        break;
    case Phase::Write:
        ASSERT_NE(tool.waitForLine(true, "write: ", STEP_MS), "") << tool.err << logTail(log);
        break;
    case Phase::Read:
        ASSERT_NE(tool.waitForLine(true, "read: ", STEP_MS), "") << tool.err << logTail(log);
        break;
    case Phase::Transfer:
        for (int ms = 0; readText(log).find("I2C Link: Connection Established, Open Complete.") == std::string::npos;
             ms += 10) {
            ASSERT_LT(ms, STEP_MS) << "the open did not complete\n" << tool.err << logTail(log);
            usleep(10 * 1000);
        }
        break;
    }
    const double stallAt = secondsSince(start);
    const Clock::time_point stallEnd = Clock::now() + std::chrono::milliseconds(c.stallMs);
    ASSERT_THAT(sim.control("stall " + std::to_string(c.stallMs)), HasSubstr("ok"));

    const int status = tool.wait(BOUND_MS);
    const double took = secondsSince(start);
    std::printf("[ stall ] %s: stall sent at %.1f s, exit status %d after %.1f s\n", caseName(c).c_str(), stallAt,
                status, took);
    ASSERT_NE(status, 128 + SIGKILL) << "still running after " << BOUND_MS / 1000 << " s\n" << tool.err << logTail(log);
    if (status == 0) {
        switch (c.phase) {
        case Phase::Open:
            EXPECT_EQ(parseHexBytes(tool.out), std::vector<uint8_t>(image.begin(), image.begin() + OPEN_READ_SIZE));
            break;
        case Phase::Transfer:
            EXPECT_EQ(parseHexBytes(tool.out), std::vector<uint8_t>(image.begin(), image.begin() + TRANSFER_SIZE));
            break;
        case Phase::Read:
            EXPECT_EQ(readBytes(dir.file("back.bin")), std::vector<uint8_t>(image.begin(), image.begin() + READ_SIZE));
            break;
        case Phase::Write: {
            const std::vector<uint8_t> chip = dumped(sim, "0x50");
            ASSERT_EQ(chip.size(), CHIP_SIZE);
            EXPECT_TRUE(std::equal(image.begin(), image.begin() + WRITE_SIZE, chip.begin()))
                << "reported written and verified, but the chip holds other bytes";
            break;
        }
        }
    } else {
        EXPECT_THAT(tool.err, HasSubstr("Error: ")) << "exit status " << status << " without an error line";
    }
    // A stall of a few seconds is what the protocol's RACK recovers.
    if (c.stallMs <= 3000) {
        EXPECT_EQ(status, 0) << "a short stall ended in a failure:\n" << tool.err << logTail(log);
    }

    // Once the stall is over, the emulator serves a new run of the program.
    std::this_thread::sleep_until(stallEnd + std::chrono::milliseconds(500));
    std::vector<std::string> followArgs = {"--port", sim.devicePath(), "transfer", "w2@0x50", "0x00", "0x00", "r16"};
    if (c.tickPaced)
        followArgs.insert(followArgs.begin() + 2, "--tick-paced");
    const ProgramRun follow = runProgram(BUSLINK, followArgs, STEP_MS);
    EXPECT_EQ(follow.exitStatus, 0) << follow.err;
    const std::vector<uint8_t> chip = dumped(sim, "0x50");
    ASSERT_EQ(chip.size(), CHIP_SIZE);
    EXPECT_EQ(parseHexBytes(follow.out), std::vector<uint8_t>(chip.begin(), chip.begin() + 16));

    // The images saved at the end hold what the emulator showed; for a write
    // reported done, the image written.
    EXPECT_EQ(sim.stop(), 0);
    const std::vector<uint8_t> saved = readBytes(dir.file("chip.bin"));
    EXPECT_EQ(saved, chip);
    if (c.phase == Phase::Write && status == 0) {
        ASSERT_GE(saved.size(), WRITE_SIZE);
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + WRITE_SIZE, saved.begin()));
    }
}

std::vector<StallCase> allCases() {
    std::vector<StallCase> cases;
    for (const Phase phase : {Phase::Open, Phase::Write, Phase::Read, Phase::Transfer})
        for (const int stallMs : {3000, 20000})
            for (const bool tickPaced : {false, true})
                cases.push_back({phase, stallMs, tickPaced});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Stall, BuslinkStall, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<StallCase> &info) { return caseName(info.param); });

}  // namespace
}  // namespace tools::testing
