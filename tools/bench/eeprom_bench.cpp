// Figures of `buslink eeprom write`, `eeprom verify` and `eeprom read` on a
// 24C64 against vantik-sim with its line pacing on, next to the bound that
// the protocol sets: the library works in 50 ms ticks, a write goes out as
// commands of 16 bytes that take two ticks each, a read comes back in
// messages of 17 bytes, one a tick. A verify reads each block once (when it
// matches); a read keeps a block only when two reads agree, so twice.
//
//   buslink_bench [--len N] [--sim PATH]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "child.h"
#include "eeprom_ops.h"

namespace {

using namespace tools;

constexpr double TICK_S = 0.050;
constexpr double TX_CHUNK = 16;
constexpr double RX_CHUNK = 17;

#ifdef VANTIK_SIM_PATH
const char *const DEFAULT_SIM = VANTIK_SIM_PATH;
#else
const char *const DEFAULT_SIM = "vantik-sim";
#endif

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char **argv) {
    uint32_t length = 8192;
    std::string sim = DEFAULT_SIM;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--len"))
            length = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
        else if (!std::strcmp(argv[i], "--sim"))
            sim = argv[i + 1];
    }
    const EepromType &type = *findEepromType("24c64");
    if (length < 1 || length > type.size) {
        std::fprintf(stderr, "usage: buslink_bench [--len 1..8192] [--sim PATH]\n");
        return 2;
    }

    testing::Sim emulator(sim, {"--eeprom", "0x50:24c64"});
    link::Settings settings;
    settings.port = {1, emulator.devicePath(), true};
    if (!link::open(settings).ok()) {
        std::fprintf(stderr, "no link to vantik-sim on %s\n", emulator.devicePath().c_str());
        return 3;
    }
    std::mt19937 gen(6);
    std::vector<uint8_t> image(length);
    for (uint8_t &b : image)
        b = static_cast<uint8_t>(gen());
    const EepromTarget target{&type, 0xA0};

    const LinkRecovery recovery;
    const auto writeStart = std::chrono::steady_clock::now();
    const EepromRun written = eepromWrite(target, 0, image, recovery, nullptr);
    const double writeS = seconds(writeStart);
    std::vector<uint8_t> verified;
    const auto verifyStart = std::chrono::steady_clock::now();
    const EepromRun verify = eepromRead(target, 0, length, &image, verified, recovery, nullptr);
    const double verifyS = seconds(verifyStart);
    std::vector<uint8_t> back;
    const auto readStart = std::chrono::steady_clock::now();
    const EepromRun read = eepromRead(target, 0, length, nullptr, back, recovery, nullptr);
    const double readS = seconds(readStart);
    link::close();
    if (!written.ok() || !verify.ok() || !read.ok()) {
        std::fprintf(stderr, "the transfer failed (codes 0x%x, 0x%x, 0x%x)\n", written.result.code, verify.result.code,
                     read.result.code);
        return 3;
    }

    // A page write carries the two memory address bytes before the data.
    const double chunksPerPage = std::ceil((type.addressBytes + type.pageSize) / TX_CHUNK);
    const double writeBound = type.pageSize / (2 * chunksPerPage * TICK_S);
    const double readBound = RX_CHUNK / TICK_S;
    std::printf("24c64, %u bytes, vantik-sim with pacing\n", length);
    std::printf("eeprom write: %7.1f s  %6.1f B/s   bound %6.1f B/s (2 ticks per 16-byte chunk, %.0f chunks per "
                "%u-byte page; %.1f B/s of chunk bytes)\n",
                writeS, length / writeS, writeBound, chunksPerPage, type.pageSize, TX_CHUNK / (2 * TICK_S));
    std::printf("eeprom verify: %6.1f s  %6.1f B/s   bound %6.1f B/s (1 tick per 17 bytes, one read)\n", verifyS,
                length / verifyS, readBound);
    std::printf("eeprom read:  %7.1f s  %6.1f B/s   bound %6.1f B/s (two reads that agree)\n", readS, length / readS,
                readBound / 2);
    std::printf("rereads: %u (verify), %u (read)\n", verify.rereads, read.rereads);
    std::printf("read back identical: %s\n", back == image && verified == image ? "yes" : "NO");
    return back == image && verified == image ? 0 : 1;
}
