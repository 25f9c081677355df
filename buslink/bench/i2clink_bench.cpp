// Measures a memverify-sized job through the blocking API against the
// adapter emulator with line pacing on (open, 32 page writes of 8 bytes to
// 0xAE, one 256-byte read-back), tick-paced and at wire speed side by side.
// Next to each mode's times it prints the line's own limit for the writes
// and for the read: the bytes that actually crossed the line in both
// directions at 19200 bit/s (10 bits a byte), one after the other, plus the
// waits for the bus time or a write cycle that no byte covered (see
// line_tap.h), and the CPU time and wake-ups of the library's threads: the
// calling thread, which sleeps in each call, and the blocking layer's
// service thread, which runs the link.
// With --network it runs the job at wire speed three ways instead: on the
// local device, and through ser2net in front of it as tcp:// and rfc2217://.
// Not a test: it only prints its figures.
//
//   i2clink_bench [--network]
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "eeprom_types.h"
#include "line_tap.h"
#include "vantiksim.h"
#include <buslink/bus.h>

namespace {

using bench::LineCounts;
using bench::Seconds;

// The whole of a 24C02 at 0xAE, one page per write, as memverify does.
constexpr uint8_t EEPROM = 0xAE;
constexpr const eeprom::Type &CHIP = *eeprom::findType("24c02");
constexpr unsigned PAGE = CHIP.pageSize;
constexpr unsigned PAGES = CHIP.size / PAGE;
constexpr unsigned READ_BACK = CHIP.size;
constexpr unsigned WRITE_CYCLE_MS = 5;  // the emulator's 24C02: 5 ms after each stop
constexpr unsigned MAX_BUSY_RETRIES = 1000;

// What threads of this process have used: CPU time, and voluntary context
// switches, that is how often they slept in the kernel and were woken (by
// the tick, by a call, or by the port at wire speed).
struct Use {
    double cpu = 0;
    uint64_t wakeUps = 0;
    Use operator-(const Use &o) const { return Use{cpu - o.cpu, wakeUps - o.wakeUps}; }
};

std::set<int> Threads() {
    std::set<int> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(d))
            if (const int id = std::atoi(e->d_name); id > 0)
                ids.insert(id);
        closedir(d);
    }
    return ids;
}

// From the kernel's per-thread accounts: schedstat's first field is the
// time on a CPU in ns, exact where the tick-sampled utime is not.
Use UseOf(const std::set<int> &threads) {
    Use u;
    for (const int id : threads) {
        const std::string dir = "/proc/self/task/" + std::to_string(id);
        std::ifstream stat(dir + "/schedstat");
        double ns = 0;
        if (stat >> ns)
            u.cpu += ns / 1e9;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                u.wakeUps += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    return u;
}

bool Check(const char *what, uint32_t got) {
    if (got == BUS_OK)
        return true;
    std::fprintf(stderr, "%s: %s (%s)\n", what, BusCodeText(got), BusCodeName(got) ? BusCodeName(got) : "?");
    return false;
}

// While the EEPROM is busy with its write cycle it does not acknowledge, and
// the call is made again at once (acknowledge polling), counting the retries.
template <typename Call>
uint32_t UntilAcknowledged(Call call, unsigned &retries) {
    for (;;) {
        const uint32_t rc = call();
        if (rc != I2C_SLAVE_NACK || retries > MAX_BUSY_RETRIES)
            return rc;
        retries++;
    }
}

// One part of the job: its time, what crossed the line during it, and what
// the library's threads used.
struct Part {
    double seconds = 0;
    LineCounts line;
    Use caller, service;
    double limit() const { return line.limitSeconds(); }
    double cpuShare() const { return (caller.cpu + service.cpu) / seconds; }
};

struct Figures {
    double open = 0, wall = 0;
    Part writes, read;
    Use caller, service;  // the whole job, the open included
    unsigned retries = 0;
};

// The library's threads: the calling one, and those that the open started.
struct LibraryThreads {
    std::set<int> caller, service;
};

// Runs a part, taking its time, line counts and the threads' use.
template <typename Body>
bool Measure(const bench::LineTap &tap, const LibraryThreads &threads, Part &part, Body body) {
    const double t0 = Seconds(CLOCK_MONOTONIC);
    const LineCounts c0 = tap.counts();
    const Use caller0 = UseOf(threads.caller), service0 = UseOf(threads.service);
    const bool ok = body();
    part.seconds = Seconds(CLOCK_MONOTONIC) - t0;
    part.caller = UseOf(threads.caller) - caller0;
    part.service = UseOf(threads.service) - service0;
    // The relay passes the last answer on before the host can see it.
    part.line = tap.counts().since(c0);
    return ok;
}

bool WritePages(BusHandle *bus, unsigned &retries) {
    uint8_t page[1 + PAGE];
    for (unsigned addr = 0; addr < PAGES * PAGE; addr += PAGE) {
        page[0] = static_cast<uint8_t>(addr);
        for (unsigned i = 0; i < PAGE; i++)
            page[1 + i] = static_cast<uint8_t>(addr + i);
        const uint32_t rc =
            UntilAcknowledged([&] { return BusWrite(bus, EEPROM, page, 1 + PAGE, BUS_TIMEOUT_DEFAULT); }, retries);
        if (!Check("page write", rc))
            return false;
    }
    return true;
}

bool ReadBack(BusHandle *bus, unsigned &retries) {
    const uint8_t zero = 0;
    std::vector<uint8_t> back(READ_BACK);
    const uint32_t rc = UntilAcknowledged(
        [&] { return BusWriteRead(bus, EEPROM, &zero, 1, back.data(), READ_BACK, BUS_TIMEOUT_DEFAULT); }, retries);
    if (!Check("read-back", rc))
        return false;
    for (unsigned i = 0; i < READ_BACK; i++) {
        if (back[i] != static_cast<uint8_t>(i)) {
            std::fprintf(stderr, "read-back: byte %u is %#x, expected %#x\n", i, back[i], i);
            return false;
        }
    }
    return true;
}

// Where the job reaches the adapter: the local device, or a network form of
// ser2net in front of it.
enum class Via { Local, Tcp, Rfc2217 };

bool RunJob(uint32_t mode, Figures &f, Via via = Via::Local, bool charDelay = false) {
    vantiksim::Options options;
    options.pace = true;
    options.writeCycleMs = WRITE_CYCLE_MS;
    vantiksim::Simulator sim(options);
    std::string error;
    bench::LineTap tap(1, WRITE_CYCLE_MS / 1000.0);
    if (!sim.start(&error) || !tap.start(sim.devicePath())) {
        std::fprintf(stderr, "emulator or line tap: %s\n", error.empty() ? "cannot open the device" : error.c_str());
        return false;
    }
    std::unique_ptr<tools::testing::Ser2net> server;
    std::string port = tap.devicePath();
    try {
        if (via != Via::Local) {
            server = std::make_unique<tools::testing::Ser2net>(port, charDelay);
            port = via == Via::Tcp ? server->tcpUrl() : server->rfc2217Url();
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
    BusOptions o;
    BusOptionsInit(&o);
    o.ReceiveMode = mode;
    BusHandle *bus = nullptr;
    LibraryThreads threads;
    threads.caller = {static_cast<int>(gettid())};
    const std::set<int> before = Threads();
    const double wall0 = Seconds(CLOCK_MONOTONIC);
    const Use caller0 = UseOf(threads.caller);
    if (!Check("open", BusOpenDevice(port.c_str(), &o, &bus)))
        return false;
    f.open = Seconds(CLOCK_MONOTONIC) - wall0;
    for (const int id : Threads())
        if (!before.contains(id))
            threads.service.insert(id);
    const bool ok = Measure(tap, threads, f.writes, [&] { return WritePages(bus, f.retries); }) &&
                    Measure(tap, threads, f.read, [&] { return ReadBack(bus, f.retries); });
    f.caller = UseOf(threads.caller) - caller0;
    f.service = UseOf(threads.service);  // started by the open
    f.wall = Seconds(CLOCK_MONOTONIC) - wall0;
    BusClose(bus);
    sim.stop();
    return ok;
}

void Row(const char *label, const char *format, double tick, double wire) {
    std::printf("  %-38s", label);
    std::printf(format, tick);
    std::printf(format, wire);
    std::printf("\n");
}

void Print(const Figures &tick, const Figures &wire) {
    auto d = [](uint64_t v) { return static_cast<double>(v); };
    std::printf("memverify-sized job through bus.h against vantik-sim, line pacing on in both directions:\n"
                "open, %u page writes of %u bytes, one %u-byte read-back\n\n",
                PAGES, PAGE, READ_BACK);
    std::printf("  %-38s%12s%12s\n", "", "tick-paced", "wire speed");
    Row("open (s)", "%12.3f", tick.open, wire.open);
    Row("32 page writes (s)", "%12.3f", tick.writes.seconds, wire.writes.seconds);
    Row("  line limit (s)", "%12.3f", tick.writes.limit(), wire.writes.limit());
    Row("    of it, waits (s)", "%12.3f", tick.writes.line.waits, wire.writes.line.waits);
    Row("  / line limit", "%11.2fx", tick.writes.seconds / tick.writes.limit(),
        wire.writes.seconds / wire.writes.limit());
    Row("256-byte read-back (s)", "%12.3f", tick.read.seconds, wire.read.seconds);
    Row("  line limit (s)", "%12.3f", tick.read.limit(), wire.read.limit());
    Row("    of it, waits (s)", "%12.3f", tick.read.line.waits, wire.read.line.waits);
    Row("  / line limit", "%11.2fx", tick.read.seconds / tick.read.limit(), wire.read.seconds / wire.read.limit());
    Row("line bytes, host to adapter", "%12.0f", d(tick.writes.line.hostBytes + tick.read.line.hostBytes),
        d(wire.writes.line.hostBytes + wire.read.line.hostBytes));
    Row("line bytes, adapter to host", "%12.0f", d(tick.writes.line.adapterBytes + tick.read.line.adapterBytes),
        d(wire.writes.line.adapterBytes + wire.read.line.adapterBytes));
    Row("busy retries (write cycle)", "%12.0f", tick.retries, wire.retries);
    Row("service thread wake-ups, writes", "%12.0f", d(tick.writes.service.wakeUps), d(wire.writes.service.wakeUps));
    Row("service thread wake-ups, read", "%12.0f", d(tick.read.service.wakeUps), d(wire.read.service.wakeUps));
    Row("calling thread wake-ups, job", "%12.0f", d(tick.caller.wakeUps), d(wire.caller.wakeUps));
    Row("library CPU, job (s)", "%12.3f", tick.caller.cpu + tick.service.cpu, wire.caller.cpu + wire.service.cpu);
    Row("  of it, service thread (s)", "%12.3f", tick.service.cpu, wire.service.cpu);
    Row("library CPU / wall, writes", "%11.2f%%", 100 * tick.writes.cpuShare(), 100 * wire.writes.cpuShare());
    Row("library CPU / wall, read", "%11.2f%%", 100 * tick.read.cpuShare(), 100 * wire.read.cpuShare());
    Row("library CPU / wall, job", "%11.2f%%", 100 * (tick.caller.cpu + tick.service.cpu) / tick.wall,
        100 * (wire.caller.cpu + wire.service.cpu) / wire.wall);
    std::printf("\n  line limit: the bytes of both directions one after the other at 19200 bit/s, and the waits\n"
                "  no byte covered: for the bus time before an answer, for the %u ms write cycle of a page\n"
                "  library: the calling thread and the service thread that runs the link\n"
                "  goals: wire speed within 1.5x of the line limit; library CPU at wire speed at most 1%% of\n"
                "  wall while writing and 1.5%% while reading\n",
                WRITE_CYCLE_MS);
}

// The job at wire speed on the local device and through each network form.
int Network() {
    const struct {
        const char *name;
        Via via;
        bool charDelay;
    } ways[] = {{"local pty", Via::Local, false},
                {"tcp://, chardelay: false", Via::Tcp, false},
                {"rfc2217://, chardelay: false", Via::Rfc2217, false},
                {"tcp://, ser2net's default", Via::Tcp, true},
                {"rfc2217://, ser2net's default", Via::Rfc2217, true}};
    constexpr int WAYS = sizeof ways / sizeof ways[0];
    Figures f[WAYS];
    for (int i = 0; i < WAYS; i++)
        if (!RunJob(I2C_RX_WIRE, f[i], ways[i].via, ways[i].charDelay))
            return 1;
    std::printf("memverify-sized job through bus.h at wire speed against vantik-sim, line pacing on,\n"
                "on the local device and through ser2net on 127.0.0.1 in front of it\n\n");
    std::printf("  %-32s%12s%12s%12s%12s\n", "", "open (s)", "writes (s)", "read (s)", "total (s)");
    for (int i = 0; i < WAYS; i++)
        std::printf("  %-32s%12.3f%12.3f%12.3f%12.3f\n", ways[i].name, f[i].open, f[i].writes.seconds,
                    f[i].read.seconds, f[i].wall);
    std::printf("  %-32s%12s%12.3f%12.3f\n", "line limit", "", f[0].writes.limit(), f[0].read.limit());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--network") == 0)
        return Network();
    if (argc != 1) {
        std::fprintf(stderr, "usage: i2clink_bench [--network]\n");
        return 2;
    }
    Figures tick, wire;
    if (!RunJob(I2C_RX_TICK, tick) || !RunJob(I2C_RX_WIRE, wire))
        return 1;
    Print(tick, wire);
    return 0;
}
