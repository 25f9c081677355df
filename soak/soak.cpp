// Noisy-line soak: the library against the adapter emulator in this process,
// with bytes corrupted and dropped at a fixed seed in both directions,
// writing and verifying pages of a 24C02 and a 24C64 as an application does.
// It prints what happened and checks the emulator's EEPROMs against what the
// host was told: a page reported written is really there, no page the host
// did not write changes, and the images the emulator saves at its stop equal
// the host's record. Exit status: 0 clean, 1 integrity violation, 2 set-up
// failure or bad arguments.
//
//   buslink_soak [--pages N] [--seed S] [--corrupt RATE] [--drop RATE]
//                [--pace] [--log PATH] [--trace] [--quiet]
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vantiksim.h"
#include <buslink/buslink.h>
#include <buslink/msgqueue.h>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t TIMED_OUT = 0xFFFFFFFFu;      // no notification in time (not a library code)
constexpr uint32_t STILL_REFUSED = 0xFFFFFFFEu;  // refused through every retry (not a library code)
constexpr int OP_WAIT_MS = 20000;                // a send gives up within 9 s; the adapter's answer follows it
constexpr int OPEN_WAIT_MS = 15000;              // the data link gives up an open after 10 s
constexpr int WRITE_ATTEMPTS = 5;                // write and verify rounds before a page is reported failed
constexpr int NACK_RETRIES = 10;                 // an EEPROM busy with its write cycle does not acknowledge
constexpr int NACK_PAUSE_MS = 100;
constexpr int OPEN_ATTEMPTS = 5;
// A command is refused while the data link still waits for the ACK of the
// one before (a lost ACK character is settled by a RACK after 5 s).
constexpr int REFUSAL_RETRIES = 100;
constexpr int REFUSAL_PAUSE_MS = 100;

// ---------------------------------------------------------------- arguments

struct Options {
    int pages = 1000;
    uint32_t seed = 7;
    double corrupt = 0.01;
    double drop = 0.005;
    bool pace = false;
    bool quiet = false;
    bool trace = false;
    std::string logPath;
};

void Usage(FILE *to) {
    std::fprintf(to, "usage: buslink_soak [--pages N] [--seed S] [--corrupt RATE] [--drop RATE] [--pace] [--log "
                     "PATH] [--trace] [--quiet]\n"
                     "  --pages N       pages to write and verify, alternating 24C02 and 24C64 (default 1000)\n"
                     "  --seed S        seed of the line faults (default 7)\n"
                     "  --corrupt RATE  share of line bytes corrupted, each direction (default 0.01)\n"
                     "  --drop RATE     share of line bytes dropped, each direction (default 0.005)\n"
                     "  --pace          run the line at 19200 bit/s (default: as fast as it goes)\n"
                     "  --log PATH      keep the library's log, every session of it, in PATH\n"
                     "  --trace         the emulator's decoded traffic on stderr\n"
                     "  --help          this text\n"
                     "example: buslink_soak --pages 40 --seed 3\n");
}

bool ParseNumber(const char *text, double *out) {
    char *end = nullptr;
    *out = std::strtod(text, &end);
    return end != text && *end == '\0';
}

bool ParseArgs(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            std::exit(0);
        }
        double v = 0;
        auto value = [&](double lo, double hi) {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], &v) || v < lo || v > hi) {
                std::fprintf(stderr, "Error: %s needs a number from %g to %g\n", a.c_str(), lo, hi);
                return false;
            }
            i++;
            return true;
        };
        if (a == "--pages" && value(1, 1e7))
            o->pages = static_cast<int>(v);
        else if (a == "--seed" && value(0, 4294967295.0))
            o->seed = static_cast<uint32_t>(v);
        else if (a == "--corrupt" && value(0, 0.2))
            o->corrupt = v;
        else if (a == "--drop" && value(0, 0.2))
            o->drop = v;
        else if (a == "--pace")
            o->pace = true;
        else if (a == "--quiet")
            o->quiet = true;
        else if (a == "--trace")
            o->trace = true;
        else if (a == "--log" && i + 1 < argc)
            o->logPath = argv[++i];
        else {
            if (a != "--pages" && a != "--seed" && a != "--corrupt" && a != "--drop")
                std::fprintf(stderr, "Error: unknown argument '%s'\n", a.c_str());
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- the chips

struct Chip {
    const char *name;
    uint8_t addr8;
    const char *type;
    uint32_t size;
    uint32_t pageSize;
    uint32_t addressBytes;
};
constexpr Chip CHIPS[] = {
    {"24C02", 0xAE, "24c02", 256, 8, 1},
    {"24C64", 0xA0, "24c64", 8192, 32, 2},
};
constexpr size_t CHIP_COUNT = sizeof CHIPS / sizeof CHIPS[0];

// What the host holds for true of one chip: the bytes it had confirmed, and
// which of them it can no longer vouch for (a page whose write failed).
struct HostImage {
    Bytes bytes;
    std::vector<bool> known;
};

// Page data that changes with every write and holds every kind of byte:
// reserved line characters, zeros, anything.
Bytes PageData(uint64_t k, uint32_t n) {
    Bytes b(n);
    uint64_t x = k * 0x9E3779B97F4A7C15ull + 1;
    for (uint8_t &v : b) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

Bytes AddressBytes(const Chip &c, uint32_t offset) {
    return c.addressBytes == 1 ? Bytes{static_cast<uint8_t>(offset)}
                               : Bytes{static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
}

// ---------------------------------------------------------------- figures

struct Figures {
    int attempted = 0;
    int completed = 0;
    int failed = 0;          // reported failed after every attempt
    int rounds = 0;          // write and verify rounds in all
    int shortCounts = 0;     // write reported complete with fewer bytes counted than sent
    int writesNotThere = 0;  // write reported complete and counted whole, not in the EEPROM
    int verifyMisreads = 0;  // verify read other bytes than the EEPROM held
    int reopens = 0;
    int openFailures = 0;
    int refusals = 0;               // commands refused while the one before awaited its ACK
    std::map<uint32_t, int> codes;  // every outcome other than the one asked for
    // From the library's log.
    uint64_t libResends = 0, libRacks = 0, libNacks = 0, libBrokenFrames = 0;
    std::vector<std::string> violations;
};

Figures Tally;     // what the run saw, printed at its end
Options Settings;  // the command line

void Note(const char *format, const std::string &what) {
    if (!Settings.quiet)
        std::fprintf(stderr, format, what.c_str());
}

void Violation(const std::string &what) {
    Tally.violations.push_back(what);
    std::fprintf(stderr, "INTEGRITY VIOLATION: %s\n", what.c_str());
}

std::string Hex(uint32_t v) {
    char t[16];
    std::snprintf(t, sizeof t, "%#x", v);
    return t;
}

// ---------------------------------------------------------------- the link

std::vector<uint32_t> Events;
void OnEvent(uint32_t code) { Events.push_back(code); }

uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void DispatchDue() {
    MSGMessage m;
    for (int i = 0; i < 10000 && MSGPeekMessage(&m); i++)
        MSGDispatchMessage(&m);
}

// Runs the message loop until a notification arrives or timeoutMs passes.
uint32_t WaitEvent(int timeoutMs) {
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs);
    while (Events.empty()) {
        const uint64_t now = NowMs();
        if (now >= deadline)
            return TIMED_OUT;
        MSGWaitMessage(static_cast<int>(deadline - now));
        DispatchDue();
    }
    const uint32_t code = Events.front();
    Events.erase(Events.begin());
    return code;
}

void Pause(int ms) {
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(ms);
    for (uint64_t now = NowMs(); now < deadline; now = NowMs()) {
        MSGWaitMessage(static_cast<int>(deadline - now));
        DispatchDue();
    }
}

// Starts an operation and waits for its outcome. A refusal comes back as
// is, except I2C_ERR_NOT_ACCEPTED (the data link still holds the command
// before), which is tried again for a while. Notifications left over from
// earlier operations are dropped first, as they belong to none of this one.
uint32_t Await(const std::function<uint32_t()> &op, int timeoutMs = OP_WAIT_MS) {
    uint32_t rc = 0;
    for (int i = 0; i < REFUSAL_RETRIES; i++) {
        DispatchDue();
        Events.clear();
        rc = op();
        if (rc != I2C_ERR_NOT_ACCEPTED)
            return rc != 0 ? rc : WaitEvent(timeoutMs);
        Tally.refusals++;
        Pause(REFUSAL_PAUSE_MS);
    }
    return STILL_REFUSED;
}

struct Link {
    std::string logPath;   // the library's log of the current session
    std::string keepPath;  // every session's log, one after the other; empty: none kept
    I2CLinkParams params{};

    // Counts the session's lines of interest (the next open starts the file afresh).
    void CountLog() {
        std::ifstream in(logPath, std::ios::binary);
        std::ofstream keep;
        if (!keepPath.empty())
            keep.open(keepPath, std::ios::binary | std::ios::app);
        std::string line;
        while (std::getline(in, line)) {
            if (keep)
                keep << line << '\n';
            auto has = [&](const char *t) { return line.find(t) != std::string::npos; };
            Tally.libResends += has("Resending Data Frame.");
            Tally.libRacks += has("Data Link: Issuing RACK Frame.");
            Tally.libNacks += has("Data Link: CheckSum Error Detected.");
            Tally.libBrokenFrames += has("Data Link: Data Field Null/Overflow Detected.");
        }
    }

    bool Open() {
        for (int attempt = 0; attempt < OPEN_ATTEMPTS; attempt++) {
            I2CLinkParams p = params;
            const uint32_t code = Await([&] { return I2COpen(nullptr, 0, &p); }, OPEN_WAIT_MS);
            if (code == I2C_OPEN_COMPLETE)
                return true;
            Tally.openFailures++;
            Tally.codes[code]++;
            Close();
        }
        return false;
    }

    void Close() {
        I2CClose();
        CountLog();
    }

    bool Reopen() {
        Tally.reopens++;
        Close();
        return Open();
    }
};

// ---------------------------------------------------------------- one page

enum class Round { Done, Retry, Reopen };

std::string PageName(const Chip &c, uint32_t offset) { return std::string(c.name) + " page at " + Hex(offset); }

// Writes the page, retrying while the chip is busy with a write cycle.
uint32_t WritePage(const Chip &c, const Bytes &message) {
    uint32_t code = 0;
    for (int i = 0; i < NACK_RETRIES; i++) {
        code = Await([&] { return I2CMasterTx(c.addr8, message.data(), static_cast<uint32_t>(message.size()), 1); });
        if (code != I2C_SLAVE_NACK)
            break;
        Pause(NACK_PAUSE_MS);
    }
    return code;
}

uint32_t ReadPage(const Chip &c, const Bytes &address, Bytes *got) {
    uint32_t code = 0;
    for (int i = 0; i < NACK_RETRIES; i++) {
        code = Await([&] {
            return I2CMasterTxRx(c.addr8, address.data(), static_cast<uint32_t>(address.size()), c.pageSize, 1);
        });
        if (code != I2C_SLAVE_NACK)
            break;
        Pause(NACK_PAUSE_MS);
    }
    if (code == I2C_MASTER_RX_COMPLETE) {
        got->assign(c.pageSize + 16, 0);
        got->resize(I2CGetMasterRxMsg(static_cast<uint32_t>(got->size()), got->data()));
    }
    return code;
}

// What ends a round that did not succeed: a bus report, or a notified
// refusal of the rest of a transfer, leaves the link in step and the page is
// tried again; anything else (the link torn down, no answer in time, a
// refusal that does not clear, a notification that belongs to no operation
// of ours) means the link is out of step, and it is opened afresh.
Round AfterFailure(uint32_t code) {
    Tally.codes[code]++;
    const bool inStep = (code >= I2C_ADAPTER_BUSY && code <= I2C_BUS_TIMEOUT) || code == I2C_ERR_NOT_ACCEPTED;
    return inStep ? Round::Retry : Round::Reopen;
}

Round WriteAndVerify(vantiksim::Simulator &sim, const Chip &c, uint32_t offset, const Bytes &data) {
    Tally.rounds++;
    const Bytes address = AddressBytes(c, offset);
    Bytes message = address;
    message.insert(message.end(), data.begin(), data.end());
    uint32_t code = WritePage(c, message);
    if (code != I2C_MASTER_TX_COMPLETE)
        return AfterFailure(code);
    // The adapter counts what it wrote: a command that reached it short shows.
    I2CLinkParams st{};
    I2CGetStatus(&st);
    if (st.MasterTxCount != message.size()) {
        Tally.shortCounts++;
        Note("write reported complete with a short count: %s\n", PageName(c, offset));
        return Round::Retry;
    }
    const Bytes memory = sim.eepromContents(c.addr8);
    const Bytes held(memory.begin() + offset, memory.begin() + offset + c.pageSize);
    if (held != data) {
        Tally.writesNotThere++;
        Note("write reported complete, not in the EEPROM: %s\n", PageName(c, offset));
    }
    Bytes got;
    code = ReadPage(c, address, &got);
    if (code != I2C_MASTER_RX_COMPLETE)
        return AfterFailure(code);
    if (got != held) {
        Tally.verifyMisreads++;
        Note("verify read other bytes than the EEPROM held: %s\n", PageName(c, offset));
    }
    return got == data ? Round::Done : Round::Retry;
}

// The host's record against the emulator's memory: the page just reported
// must be there, and every byte the host vouches for must be unchanged.
void CheckImages(vantiksim::Simulator &sim, const std::vector<HostImage> &host, const std::string &when) {
    for (size_t i = 0; i < CHIP_COUNT; i++) {
        const Bytes memory = sim.eepromContents(CHIPS[i].addr8);
        for (uint32_t a = 0; a < CHIPS[i].size; a++) {
            if (host[i].known[a] && memory[a] != host[i].bytes[a]) {
                char what[160];
                std::snprintf(what, sizeof what, "%s: %s byte %#x holds %#04x, the host wrote %#04x", when.c_str(),
                              CHIPS[i].name, a, memory[a], host[i].bytes[a]);
                Violation(what);
                return;
            }
        }
    }
}

bool SavedImagesMatch(const std::vector<std::string> &paths, const std::vector<HostImage> &host) {
    bool ok = true;
    for (size_t i = 0; i < CHIP_COUNT; i++) {
        std::ifstream in(paths[i], std::ios::binary);
        const Bytes saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (saved.size() != CHIPS[i].size) {
            Violation(std::string("saved image of the ") + CHIPS[i].name + " has the wrong size");
            ok = false;
            continue;
        }
        for (uint32_t a = 0; a < CHIPS[i].size; a++) {
            if (host[i].known[a] && saved[a] != host[i].bytes[a]) {
                Violation(std::string("saved image of the ") + CHIPS[i].name + " differs at " + Hex(a));
                ok = false;
                break;
            }
        }
    }
    return ok;
}

void Print(const vantiksim::Simulator::Stats &s, double seconds) {
    std::printf("pages attempted:        %d\n", Tally.attempted);
    std::printf("pages completed:        %d\n", Tally.completed);
    std::printf("pages reported failed:  %d\n", Tally.failed);
    std::printf("write/verify rounds:    %d\n", Tally.rounds);
    std::printf("short write counts:     %d (reported complete, fewer bytes counted than sent)\n", Tally.shortCounts);
    std::printf("writes not there:       %d (reported complete and counted whole, caught by the verify)\n",
                Tally.writesNotThere);
    std::printf("verify misreads:        %d (read back other bytes than the EEPROM held)\n", Tally.verifyMisreads);
    std::printf("re-opens:               %d (open attempts that failed: %d)\n", Tally.reopens, Tally.openFailures);
    std::printf("commands refused:       %d (the one before still awaited its ACK; taken later)\n", Tally.refusals);
    std::printf("failure codes seen:    ");
    if (Tally.codes.empty())
        std::printf(" none");
    for (const auto &[code, n] : Tally.codes)
        std::printf(" %s x%d",
                    code == TIMED_OUT       ? "timeout"
                    : code == STILL_REFUSED ? "refused"
                                            : Hex(code).c_str(),
                    n);
    std::printf("\n");
    std::printf("library resends:        %llu\n", static_cast<unsigned long long>(Tally.libResends));
    std::printf("library RACKs sent:     %llu\n", static_cast<unsigned long long>(Tally.libRacks));
    std::printf("library NACKs sent:     %llu (checksum errors)\n", static_cast<unsigned long long>(Tally.libNacks));
    std::printf("library broken frames:  %llu (too short, or EOF without SOF)\n",
                static_cast<unsigned long long>(Tally.libBrokenFrames));
    std::printf("emulator frames sent:   %llu (resends %llu)\n", static_cast<unsigned long long>(s.framesSent),
                static_cast<unsigned long long>(s.resends));
    std::printf("emulator RACKs sent:    %llu\n", static_cast<unsigned long long>(s.racksSent));
    std::printf("emulator NACKs sent:    %llu (checksum errors %llu)\n", static_cast<unsigned long long>(s.nacksSent),
                static_cast<unsigned long long>(s.checksumErrors));
    std::printf("emulator frames in:     %llu (bad commands %llu, resets %llu)\n",
                static_cast<unsigned long long>(s.framesReceived), static_cast<unsigned long long>(s.badCommands),
                static_cast<unsigned long long>(s.resets));
    std::printf("integrity violations:   %zu\n", Tally.violations.size());
    std::printf("wall time:              %.1f s\n", seconds);
}

// The emulator with both chips, its images in fresh files under /tmp, and
// COM1 pointed at it.
std::unique_ptr<vantiksim::Simulator> StartEmulator(const std::string &dir, std::vector<std::string> *imagePaths) {
    vantiksim::Options so;
    for (const Chip &c : CHIPS) {
        imagePaths->push_back(dir + "_" + c.type + ".bin");
        std::remove(imagePaths->back().c_str());
        so.eeproms.push_back({c.addr8, c.type, imagePaths->back()});
    }
    so.corruptRate = Settings.corrupt;
    so.dropRate = Settings.drop;
    so.seed = Settings.seed;
    so.pace = Settings.pace;
    so.trace = Settings.trace;
    auto sim = std::make_unique<vantiksim::Simulator>(so);
    std::string error;
    if (!sim->start(&error)) {
        std::fprintf(stderr, "Error: the emulator did not start: %s\n", error.c_str());
        return nullptr;
    }
    setenv("BUSLINK_COM1", sim->devicePath().c_str(), 1);
    return sim;
}

void SetLinkParams(Link &link, const std::string &dir) {
    link.logPath = dir + ".log";
    link.keepPath = Settings.logPath;
    if (!Settings.logPath.empty())
        std::remove(Settings.logPath.c_str());
    I2CLinkParams &p = link.params;
    p.ComPortNo = 1;
    p.CallBack = OnEvent;
    p.LogFilePath = link.logPath.c_str();
    p.LogLevel = 3;
    p.LogRewindLines = 100000000;
    p.HostSlaveAddr = 0x70;
    p.BusTimeOut = 1000;
    p.MasterBitRate = 1;
    p.MasterRxBufSize = 512;
    p.MasterTxBufSize = 512;
    p.SlaveRxBufSize = 64;
    p.SlaveTxBufSize = 512;
}

// The host's record after page k: its bytes are vouched for only when the
// page was confirmed (a failed page holds anything).
void RecordPage(HostImage &h, uint32_t offset, const Bytes &data, bool done, const std::string &when) {
    for (size_t a = 0; a < data.size(); a++) {
        h.bytes[offset + a] = data[a];
        h.known[offset + a] = done;
    }
    if (done) {
        Tally.completed++;
    } else {
        Tally.failed++;
        Note("page reported failed: %s\n", when);
    }
}

// Writes and verifies every page in turn, alternating the chips, and checks
// the images after each. Returns 0, or 2 when the link cannot be opened again.
int RunPages(vantiksim::Simulator &sim, Link &link, std::vector<HostImage> &host, uint64_t start) {
    for (int k = 0; k < Settings.pages; k++) {
        const Chip &c = CHIPS[k % CHIP_COUNT];
        const uint32_t pages = c.size / c.pageSize;
        const uint32_t offset = static_cast<uint32_t>(k / CHIP_COUNT) % pages * c.pageSize;
        const Bytes data = PageData(static_cast<uint64_t>(k), c.pageSize);
        Tally.attempted++;
        bool done = false;
        for (int attempt = 0; attempt < WRITE_ATTEMPTS && !done; attempt++) {
            const Round r = WriteAndVerify(sim, c, offset, data);
            done = r == Round::Done;
            if (r == Round::Reopen && !link.Reopen()) {
                std::fprintf(stderr, "Error: the link did not open again\n");
                return 2;
            }
        }
        char when[64];
        std::snprintf(when, sizeof when, "after page %d (%s at %#x)", k, c.name, offset);
        RecordPage(host[k % CHIP_COUNT], offset, data, done, when);
        CheckImages(sim, host, when);
        if (!Settings.quiet && (k + 1) % 100 == 0)
            std::fprintf(stderr, "%d pages, %.0f s\n", k + 1, (NowMs() - start) / 1000.0);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (!ParseArgs(argc, argv, &Settings)) {
        Usage(stderr);
        return 2;
    }
    const uint64_t start = NowMs();
    const std::string dir = "/tmp/buslink_soak_" + std::to_string(getpid());
    std::vector<std::string> imagePaths;
    std::unique_ptr<vantiksim::Simulator> sim = StartEmulator(dir, &imagePaths);
    if (!sim)
        return 2;
    std::vector<HostImage> host;
    for (const Chip &c : CHIPS)
        host.push_back({sim->eepromContents(c.addr8), std::vector<bool>(c.size, true)});

    Link link;
    SetLinkParams(link, dir);
    int status = 0;
    if (!link.Open()) {
        std::fprintf(stderr, "Error: the link did not open\n");
        status = 2;
    }
    if (status == 0)
        status = RunPages(*sim, link, host, start);
    link.Close();
    const vantiksim::Simulator::Stats stats = sim->stats();
    sim->stop();  // saves the images
    SavedImagesMatch(imagePaths, host);
    Print(stats, (NowMs() - start) / 1000.0);
    for (const std::string &path : imagePaths)
        std::remove(path.c_str());
    std::remove(link.logPath.c_str());
    if (status != 0)
        return status;
    return Tally.violations.empty() ? 0 : 1;
}
