// Measures a memverify-sized job against the adapter emulator with line
// pacing on: open, 32 page writes of 8 bytes to 0xAE, one 256-byte read-back.
// Prints wall time, 50 ms ticks, and the CPU time of the host thread, next
// to the protocol's design bound. Not a test: it only prints its figures.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vantiksim.h"
#include <buslink/buslink.h>

namespace {

uint32_t LastCode;
uint64_t Ticks;

void Notified(uint32_t code) { LastCode = code; }

double Seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Pumps the queue until a notification arrives or 20 s pass.
uint32_t Wait() {
    LastCode = 0;
    double deadline = Seconds(CLOCK_MONOTONIC) + 20;
    MSGMessage m;
    while (LastCode == 0 && Seconds(CLOCK_MONOTONIC) < deadline) {
        MSGWaitMessage(100);
        while (LastCode == 0 && MSGPeekMessage(&m)) {
            if (m.wnd == nullptr)
                Ticks++;
            MSGDispatchMessage(&m);
        }
    }
    return LastCode;
}

bool Check(const char *what, uint32_t got, uint32_t want) {
    if (got == want)
        return true;
    std::fprintf(stderr, "%s: got %#x, expected %#x\n", what, got, want);
    return false;
}

}  // namespace

int main() {
    vantiksim::Options options;
    options.pace = true;
    vantiksim::Simulator sim(options);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "vantiksim: %s\n", error.c_str());
        return 1;
    }
    setenv("BUSLINK_COM1", sim.devicePath().c_str(), 1);

    I2CLinkParams p{};
    p.ComPortNo = 1;
    p.CallBack = Notified;
    p.HostSlaveAddr = 0xFE;
    p.BusTimeOut = 1000;
    p.MasterBitRate = 2;
    p.MasterRxBufSize = 16384;
    p.MasterTxBufSize = 16385;
    p.SlaveRxBufSize = 100;

    double wall0 = Seconds(CLOCK_MONOTONIC), cpu0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
    if (!Check("I2COpen", I2COpen(nullptr, 0, &p), 0) || !Check("open", Wait(), I2C_OPEN_COMPLETE))
        return 1;
    double wallOpen = Seconds(CLOCK_MONOTONIC);
    uint64_t ticksOpen = Ticks;

    uint8_t page[9];
    for (unsigned addr = 0; addr < 256; addr += 8) {
        page[0] = static_cast<uint8_t>(addr);
        for (unsigned i = 0; i < 8; i++)
            page[1 + i] = static_cast<uint8_t>(addr + i);
        if (!Check("I2CMasterTx", I2CMasterTx(0xAE, page, 9, 1), 0) ||
            !Check("page write", Wait(), I2C_MASTER_TX_COMPLETE))
            return 1;
    }
    double wallWrite = Seconds(CLOCK_MONOTONIC);
    uint64_t ticksWrite = Ticks - ticksOpen;

    const uint8_t zero = 0;
    std::vector<uint8_t> back(256);
    if (!Check("I2CMasterTxRx", I2CMasterTxRx(0xAE, &zero, 1, 256, 1), 0) ||
        !Check("read-back", Wait(), I2C_MASTER_RX_COMPLETE) ||
        !Check("bytes read", I2CGetMasterRxMsg(256, back.data()), 256))
        return 1;
    double wallRead = Seconds(CLOCK_MONOTONIC);
    uint64_t ticksRead = Ticks - ticksOpen - ticksWrite;
    double cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    I2CClose();
    sim.stop();

    for (unsigned i = 0; i < 256; i++)
        if (!Check("read-back contents", back[i], i))
            return 1;

    double wall = wallRead - wall0;
    std::printf("memverify-sized job against vantiksim, line pacing on\n");
    std::printf("  open:        %6.2f s  %4llu ticks\n", wallOpen - wall0, static_cast<unsigned long long>(ticksOpen));
    std::printf("  32 writes:   %6.2f s  %4llu ticks  (bound: 2 per page = 64)\n", wallWrite - wallOpen,
                static_cast<unsigned long long>(ticksWrite));
    std::printf("  256-byte rd: %6.2f s  %4llu ticks  (bound: 1 per 17-byte frame = 16)\n", wallRead - wallWrite,
                static_cast<unsigned long long>(ticksRead));
    std::printf("  total:       %6.2f s wall, %.3f s CPU of the host thread (%.2f%% of wall; bound 2%%)\n", wall, cpu,
                100.0 * cpu / wall);
    return 0;
}
