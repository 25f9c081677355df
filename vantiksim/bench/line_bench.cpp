// The emulator's line timing with pacing on, as a host sees it: the rate at
// which it takes the host's bytes and sends its own, and how soon after the
// last byte of a command its ACK and its answer start. Prints the figures.
//
// The host here reads byte by byte; its own wake-up latency (tens of
// microseconds on an idle machine, more under load) is in every figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hostline.h"
#include "vantiksim.h"

namespace {

using namespace vantiksim;
using Clock = std::chrono::steady_clock;

constexpr double BYTE_US = 1e6 * 10 / 19200;  // 520.833 us
constexpr int ROUNDS = 15;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double maximum(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

// Time from writing n ignored bytes and a RACK at once to the ACK's arrival.
double burstUs(HostLine &host, size_t n) {
    Bytes burst(n, 0x41);
    burst.push_back(RACK);
    const Clock::time_point t0 = Clock::now();
    host.send(burst);
    const std::optional<LineItem> a = host.next(10000);
    return a && a->kind == LineEvent::Ack ? us(Clock::now() - t0) : -1;
}

// Host to adapter: the slope between a short and a long burst, so that the
// fixed latencies cancel.
double hostToAdapterUs(HostLine &host) {
    std::vector<double> perByte;
    for (int i = 0; i < 5; ++i)
        perByte.push_back((burstUs(host, 400) - burstUs(host, 50)) / 350);
    return median(perByte);
}

// Adapter to host: the spacing of the bytes of one long frame (17 bytes of
// 0x5B, each stuffed: 38 bytes on the line).
double adapterToHostUs(Simulator &sim, HostLine &host) {
    sim.setEepromContents(0xAE, Bytes(256, 0x5B));
    std::vector<double> perByte;
    for (int i = 0; i < 5; ++i) {
        std::vector<Clock::time_point> times;
        if (!host.command({CMD_MASTER_TXRX_STOP, 0xAF, 0, 17, 0x00}))
            return -1;
        host.byteTimes = &times;
        const std::optional<Bytes> r = host.reply();
        host.byteTimes = nullptr;
        if (!r || times.size() < 30)
            return -1;
        perByte.push_back(us(times.back() - times.front()) / double(times.size() - 1));
    }
    return median(perByte);
}

struct Turnaround {
    std::vector<double> ack;     // ACK start after the command's last byte is in
    std::vector<double> answer;  // answer frame start after it, less the bus time
};

// One command written at once at t0: its last byte is in at t0 + n byte
// times; each reply byte started one byte time before the host read it.
void turnaround(HostLine &host, const Bytes &cmd, double busUs, Turnaround *out) {
    const Bytes line = encodeFrame(cmd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the host's last ACK is through: the line is idle
    std::vector<Clock::time_point> times;
    host.byteTimes = &times;
    const Clock::time_point t0 = Clock::now();
    const bool ok = host.command(cmd) && host.reply();
    host.byteTimes = nullptr;
    if (!ok || times.size() < 2)
        return;
    const double lastIn = double(line.size()) * BYTE_US;
    out->ack.push_back(us(times[0] - t0) - BYTE_US - lastIn);
    out->answer.push_back(us(times[1] - t0) - BYTE_US - lastIn - busUs);
}

void printTurnaround(const char *what, const Turnaround &t) {
    if (t.ack.empty()) {
        std::printf("  %-34s no answers\n", what);
        return;
    }
    std::printf("  %-34s ACK %6.0f us (max %6.0f), answer %6.0f us (max %6.0f)\n", what, median(t.ack), maximum(t.ack),
                median(t.answer), maximum(t.answer));
}

}  // namespace

int main() {
    Options o;  // pacing on, one 24C02 at 0xAE
    o.writeCycleMs = 0;
    Simulator sim(o);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "vantiksim_bench: %s\n", error.c_str());
        return 1;
    }
    HostLine host(sim.devicePath());
    if (!host.ok() || !host.handshake() || !host.open()) {
        std::fprintf(stderr, "vantiksim_bench: no link to the emulator\n");
        return 1;
    }
    std::printf("vantik-sim line timing, pacing on (19200 bit/s: %.1f us a byte; bound 2%%)\n", BYTE_US);
    const double in = hostToAdapterUs(host);
    const double outRate = adapterToHostUs(sim, host);
    std::printf("  host -> adapter: %7.1f us a byte (%+.2f%%)\n", in, 100 * (in / BYTE_US - 1));
    std::printf("  adapter -> host: %7.1f us a byte (%+.2f%%)\n", outRate, 100 * (outRate / BYTE_US - 1));

    std::printf("turnaround after the command's last byte is in, median of %d (bound: 1000 us plus the bus time;\n"
                "the answer follows the ACK, so it starts one byte time, 521 us, after it at the earliest)\n",
                ROUNDS);
    Turnaround gc, page;
    // The bus time of a page write at 100 kbit/s: address, memory address and
    // 8 data bytes of 9 clocks each, with start and stop.
    const double pageBusUs = (10.0 * 9 + 2) * 1e6 / 100000;
    for (int i = 0; i < ROUNDS; ++i) {
        turnaround(host, {CMD_CHANGE_GC_ENABLE, 0}, 0, &gc);
        turnaround(host, {CMD_MASTER_TX, 0xAF, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}, pageBusUs, &page);
    }
    printTurnaround("CMD_CHANGE_GC_ENABLE (no bus):", gc);
    std::printf("  %-34s bus time %.0f us\n", "CMD_MASTER_TX, 8-byte page:", pageBusUs);
    printTurnaround("", page);
    return 0;
}
