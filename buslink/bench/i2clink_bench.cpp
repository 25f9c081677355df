// Measures a memverify-sized job against the adapter emulator with line
// pacing on (open, 32 page writes of 8 bytes to 0xAE, one 256-byte
// read-back), tick-paced and at wire speed side by side. Next to each mode's
// times it prints the line's own limit for the writes and the read: the
// bytes that actually crossed the line in both directions at 19200 bit/s
// (10 bits a byte), plus the simulated bus time and the EEPROM write cycles,
// and the host thread's CPU time. Not a test: it only prints its figures.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vantiksim.h"
#include <buslink/buslink.h>

namespace {

constexpr uint8_t EEPROM = 0xAE;
constexpr unsigned PAGES = 32;
constexpr unsigned PAGE = 8;
constexpr unsigned READ_BACK = 256;
constexpr double LINE_BYTE_S = 10.0 / 19200;  // start bit, 8 data bits, stop bit
constexpr double BUS_HZ = 400000;             // MasterBitRate 2
constexpr unsigned WRITE_CYCLE_MS = 5;        // the emulator's 24C02: 5 ms after each stop
constexpr uint32_t TIMER_MESSAGE = 0x113;

double Seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Time on the I2C bus of one message: 9 clocks a byte (the address byte
// included), and a start and a stop.
double BusSeconds(unsigned bytes) { return (bytes * 9.0 + 2) / BUS_HZ; }

// Sits on the line between the library and the emulator and counts the bytes
// of each direction. The library opens the tap's pseudo-terminal; the tap
// relays to the emulator's at once, so the line's pace stays the emulator's.
class LineTap {
public:
    bool start(const std::string &adapterDevice) {
        adapter = open(adapterDevice.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (adapter < 0 || openpty(&host, &hostSide, name, nullptr, nullptr) != 0 || pipe(wake) != 0)
            return false;
        // The slave side stays open here too, so that the host's closing it
        // is no hang-up for the relay.
        for (int fd : {adapter, hostSide}) {
            termios t{};
            tcgetattr(fd, &t);
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
        relay = std::thread([this] { Run(); });
        return true;
    }
    ~LineTap() {
        if (relay.joinable()) {
            (void)!write(wake[1], "x", 1);
            relay.join();
        }
        for (int fd : {adapter, host, hostSide, wake[0], wake[1]})
            if (fd >= 0)
                close(fd);
    }
    const char *devicePath() const { return name; }
    uint64_t hostBytes() const { return toAdapter.load(); }
    uint64_t adapterBytes() const { return toHost.load(); }

private:
    void Run() {
        pollfd p[3] = {{host, POLLIN, 0}, {adapter, POLLIN, 0}, {wake[0], POLLIN, 0}};
        uint8_t buf[512];
        while (poll(p, 3, -1) >= 0 && p[2].revents == 0) {
            if ((p[0].revents & POLLIN) && !Pass(host, adapter, toAdapter, buf, sizeof buf))
                return;
            if ((p[1].revents & POLLIN) && !Pass(adapter, host, toHost, buf, sizeof buf))
                return;
        }
    }
    static bool Pass(int from, int to, std::atomic<uint64_t> &count, uint8_t *buf, size_t size) {
        const ssize_t n = read(from, buf, size);
        if (n <= 0)
            return n == 0;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w <= 0)
                return false;
            done += w;
        }
        count += static_cast<uint64_t>(n);
        return true;
    }

    int adapter = -1, host = -1, hostSide = -1;
    int wake[2] = {-1, -1};
    char name[128] = {};
    std::thread relay;
    std::atomic<uint64_t> toAdapter{0}, toHost{0};
};

uint32_t LastCode;
void Notified(uint32_t code) { LastCode = code; }

struct Dispatched {
    uint64_t ticks = 0;
    uint64_t portItems = 0;  // the port read at wire speed
};
Dispatched Items;

// Pumps the queue until a notification arrives or 20 s pass.
uint32_t Wait() {
    LastCode = 0;
    const double deadline = Seconds(CLOCK_MONOTONIC) + 20;
    MSGMessage m;
    while (LastCode == 0 && Seconds(CLOCK_MONOTONIC) < deadline) {
        MSGWaitMessage(100);
        while (LastCode == 0 && MSGPeekMessage(&m)) {
            if (m.wnd == nullptr)
                (m.message == TIMER_MESSAGE ? Items.ticks : Items.portItems)++;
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

// Waits for an operation's outcome; while the EEPROM is busy with its write
// cycle it does not acknowledge, and the operation is asked again at once
// (acknowledge polling), counting the retries.
template <typename Op>
uint32_t UntilAcknowledged(Op op, unsigned &retries) {
    for (;;) {
        uint32_t rc = op();
        if (rc != 0)
            return rc;
        rc = Wait();
        if (rc != I2C_SLAVE_NACK || retries > 1000)
            return rc;
        retries++;
    }
}

struct Figures {
    double open = 0, writes = 0, read = 0, cpu = 0;
    uint64_t hostBytes = 0, adapterBytes = 0;  // of the writes and the read
    Dispatched writeItems, readItems;
    unsigned retries = 0;
    double limit = 0;  // the line's own time for the writes and the read
};

bool RunJob(uint32_t mode, Figures &f) {
    vantiksim::Options options;
    options.pace = true;
    options.writeCycleMs = WRITE_CYCLE_MS;
    vantiksim::Simulator sim(options);
    std::string error;
    LineTap tap;
    if (!sim.start(&error) || !tap.start(sim.devicePath())) {
        std::fprintf(stderr, "emulator or line tap: %s\n", error.empty() ? "cannot open the device" : error.c_str());
        return false;
    }
    setenv("BUSLINK_COM1", tap.devicePath(), 1);

    I2CLinkParams p{};
    p.ComPortNo = 1;
    p.CallBack = Notified;
    p.HostSlaveAddr = 0xFE;
    p.BusTimeOut = 1000;
    p.MasterBitRate = 2;
    p.MasterRxBufSize = 16384;
    p.MasterTxBufSize = 16385;
    p.SlaveRxBufSize = 100;

    Items = {};
    const double wall0 = Seconds(CLOCK_MONOTONIC), cpu0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
    if (!Check("I2CSetReceiveMode", I2CSetReceiveMode(mode), 0) || !Check("I2COpen", I2COpen(nullptr, 0, &p), 0) ||
        !Check("open", Wait(), I2C_OPEN_COMPLETE))
        return false;
    const double wallOpen = Seconds(CLOCK_MONOTONIC);
    const uint64_t host0 = tap.hostBytes(), adapter0 = tap.adapterBytes();
    const Dispatched afterOpen = Items;

    uint8_t page[1 + PAGE];
    for (unsigned addr = 0; addr < PAGES * PAGE; addr += PAGE) {
        page[0] = static_cast<uint8_t>(addr);
        for (unsigned i = 0; i < PAGE; i++)
            page[1 + i] = static_cast<uint8_t>(addr + i);
        if (!Check("page write", UntilAcknowledged([&] { return I2CMasterTx(EEPROM, page, 1 + PAGE, 1); }, f.retries),
                   I2C_MASTER_TX_COMPLETE))
            return false;
    }
    const double wallWrite = Seconds(CLOCK_MONOTONIC);
    const Dispatched afterWrites = Items;

    const uint8_t zero = 0;
    std::vector<uint8_t> back(READ_BACK);
    if (!Check("read-back", UntilAcknowledged([&] { return I2CMasterTxRx(EEPROM, &zero, 1, READ_BACK, 1); }, f.retries),
               I2C_MASTER_RX_COMPLETE) ||
        !Check("bytes read", I2CGetMasterRxMsg(READ_BACK, back.data()), READ_BACK))
        return false;
    const double wallRead = Seconds(CLOCK_MONOTONIC);
    f.cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    f.hostBytes = tap.hostBytes() - host0;
    f.adapterBytes = tap.adapterBytes() - adapter0;
    I2CClose();
    I2CSetReceiveMode(I2C_RX_TICK);
    sim.stop();
    unsetenv("BUSLINK_COM1");
    for (unsigned i = 0; i < READ_BACK; i++)
        if (!Check("read-back contents", back[i], i))
            return false;

    f.open = wallOpen - wall0;
    f.writes = wallWrite - wallOpen;
    f.read = wallRead - wallWrite;
    f.writeItems = {afterWrites.ticks - afterOpen.ticks, afterWrites.portItems - afterOpen.portItems};
    f.readItems = {Items.ticks - afterWrites.ticks, Items.portItems - afterWrites.portItems};
    // A page write is its address, the memory address and 8 bytes; a refused
    // attempt, the address alone; the read-back, one address byte written,
    // then the address again and 256 bytes read.
    const double bus =
        PAGES * BusSeconds(2 + PAGE) + f.retries * BusSeconds(1) + BusSeconds(2) + BusSeconds(1 + READ_BACK);
    f.limit = static_cast<double>(f.hostBytes + f.adapterBytes) * LINE_BYTE_S + bus + PAGES * WRITE_CYCLE_MS / 1000.0;
    return true;
}

void Row(const char *label, const char *format, double tick, double wire) {
    std::printf("  %-34s", label);
    std::printf(format, tick);
    std::printf(format, wire);
    std::printf("\n");
}

}  // namespace

int main() {
    Figures tick, wire;
    if (!RunJob(I2C_RX_TICK, tick) || !RunJob(I2C_RX_WIRE, wire))
        return 1;
    auto total = [](const Figures &f) { return f.open + f.writes + f.read; };
    auto ratio = [](const Figures &f) { return (f.writes + f.read) / f.limit; };
    auto share = [&](const Figures &f) { return 100.0 * f.cpu / total(f); };
    auto d = [](uint64_t v) { return static_cast<double>(v); };

    std::printf("memverify-sized job against vantik-sim, line pacing on: open, %u page writes of %u bytes,\n"
                "one %u-byte read-back\n\n",
                PAGES, PAGE, READ_BACK);
    std::printf("  %-34s%12s%12s\n", "", "tick-paced", "wire speed");
    Row("open (s)", "%12.3f", tick.open, wire.open);
    Row("32 page writes (s)", "%12.3f", tick.writes, wire.writes);
    Row("256-byte read-back (s)", "%12.3f", tick.read, wire.read);
    Row("line bytes, host to adapter", "%12.0f", d(tick.hostBytes), d(wire.hostBytes));
    Row("line bytes, adapter to host", "%12.0f", d(tick.adapterBytes), d(wire.adapterBytes));
    Row("busy retries (write cycle)", "%12.0f", tick.retries, wire.retries);
    Row("line limit, writes + read (s)", "%12.3f", tick.limit, wire.limit);
    Row("writes + read / line limit", "%11.2fx", ratio(tick), ratio(wire));
    Row("ticks in the writes / the read", "%12.0f", d(tick.writeItems.ticks), d(wire.writeItems.ticks));
    Row("", "%12.0f", d(tick.readItems.ticks), d(wire.readItems.ticks));
    Row("port wake-ups in the writes + read", "%12.0f", d(tick.writeItems.portItems + tick.readItems.portItems),
        d(wire.writeItems.portItems + wire.readItems.portItems));
    Row("host thread CPU (s)", "%12.3f", tick.cpu, wire.cpu);
    Row("host thread CPU / wall", "%11.2f%%", share(tick), share(wire));
    std::printf("\n  goals: wire speed within 1.5x of the line limit; host CPU below 2%% of wall in both modes\n");
    return 0;
}
