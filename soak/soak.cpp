// Noisy-line soak: the library, through its blocking API, against the
// adapter emulator in this process, with bytes corrupted and dropped at a
// fixed seed in both directions, writing and verifying pages of a 24C02 and
// a 24C64 as an application does.
//
// The invariant is the one users rely on: whatever the host reports as
// verified is what the EEPROM holds. The line's 8-bit sum cannot see a lost
// 0x00, so a page write can land elsewhere and still be reported complete;
// such a misplaced page may show between steps. A final verify-and-repair
// then reads both chips whole and rewrites every page that differs from what
// the host reported written, until a pass finds nothing to do. A read counts
// as showing a difference only when two copies agree on it. After the
// repair the emulator's memory, and the images it saves at its stop, must
// equal what the host reported written; anything else is an integrity
// violation. The emulator's memory is looked at only for the figures and
// that check, never to decide anything.
//
// Exit status: 0 clean, 1 integrity violation, 2 set-up failure or bad
// arguments.
//
//   buslink_soak [--pages N] [--seed S] [--corrupt RATE] [--drop RATE]
//                [--lose-zero N] [--no-repair] [--wire-speed | --tick-paced]
//                [--pace] [--log PATH] [--trace] [--quiet]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eeprom_types.h"
#include "vantiksim.h"
#include <buslink/bus.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Outcomes of this program, outside the library's code space.
constexpr uint32_t UNSETTLED = 0xFFFFFFF0u;  // no copy of a read held the expected bytes, no two agreed
constexpr uint32_t NO_LINK = 0xFFFFFFF1u;    // the link is closed and did not open again

constexpr int OP_WAIT_MS = 20000;    // a send gives up within 9 s; the adapter's answer follows it
constexpr int OPEN_WAIT_MS = 15000;  // the data link gives up an open after 10 s
constexpr int WRITE_ATTEMPTS = 5;    // write and verify rounds before a page is reported failed
constexpr int OPEN_ATTEMPTS = 5;
// A 24Cxx does not acknowledge while it programs a page, at most 10 ms on
// the series' data sheets (the emulator takes 5 ms): the verify waits that
// long after a write, and a chip still busy is asked again after a short
// pause, a bounded number of times.
constexpr int WRITE_CYCLE_MS = 10;
constexpr int BUSY_RETRIES = 20;
constexpr int BUSY_PAUSE_MS = 5;
// Copies of one block before its read counts as unsettled; then the link is
// opened afresh, which also drops what the library still holds of earlier frames.
constexpr int MAX_COPIES = 6;
// Passes of the final verify-and-repair that may rewrite pages; one more
// pass only verifies, so that nothing is written after the last look.
constexpr int REPAIR_PASSES = 3;
// The final passes read in blocks of this size: fewer commands on the line
// than page by page, and small enough that noise rarely spoils a copy.
constexpr uint32_t FINAL_BLOCK = 256;

// ---------------------------------------------------------------- arguments

struct Options {
    int pages = 1000;
    uint32_t seed = 7;
    double corrupt = 0.01;
    double drop = 0.005;
    uint32_t receiveMode = I2C_RX_WIRE;
    bool pace = false;
    bool quiet = false;
    bool trace = false;
    int loseZeroEvery = 0;
    bool repair = true;
    std::string logPath;
};

void Usage(FILE *to) {
    std::fprintf(to, "usage: buslink_soak [--pages N] [--seed S] [--corrupt RATE] [--drop RATE]\n"
                     "                    [--lose-zero N] [--no-repair] [--wire-speed | --tick-paced] [--pace]\n"
                     "                    [--log PATH] [--trace] [--quiet]\n"
                     "  --pages N       pages to write and verify, alternating 24C02 and 24C64 (default 1000)\n"
                     "  --seed S        seed of the line faults (default 7)\n"
                     "  --corrupt RATE  share of line bytes corrupted, each direction (default 0.01)\n"
                     "  --drop RATE     share of line bytes dropped, each direction (default 0.005)\n"
                     "  --wire-speed    the library reads the port as bytes arrive (default, as the buslink program)\n"
                     "  --tick-paced    the library reads the port on its 50 ms tick (the library's default)\n"
                     "  --lose-zero N   every N-th 24C64 page write loses the first 0x00 of its first command\n"
                     "                  on the line, which no checksum shows (default 0: only the random faults)\n"
                     "  --no-repair     skip the final verify-and-repair (shows the check catching what it mends)\n"
                     "  --pace          run the line at 19200 bit/s (default: as fast as it goes)\n"
                     "  --log PATH      keep the library's log, every session of it, in PATH\n"
                     "  --trace         the emulator's decoded traffic on stderr\n"
                     "  --quiet         no progress and no notes on stderr\n"
                     "  --help          this text\n"
                     "example: buslink_soak --pages 40 --seed 3 --tick-paced\n");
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
        else if (a == "--lose-zero" && value(0, 1e7))
            o->loseZeroEvery = static_cast<int>(v);
        else if (a == "--no-repair")
            o->repair = false;
        else if (a == "--wire-speed")
            o->receiveMode = I2C_RX_WIRE;
        else if (a == "--tick-paced")
            o->receiveMode = I2C_RX_TICK;
        else if (a == "--pace")
            o->pace = true;
        else if (a == "--quiet")
            o->quiet = true;
        else if (a == "--trace")
            o->trace = true;
        else if (a == "--log" && i + 1 < argc)
            o->logPath = argv[++i];
        else {
            if (a != "--pages" && a != "--seed" && a != "--corrupt" && a != "--drop" && a != "--lose-zero")
                std::fprintf(stderr, "Error: unknown argument '%s'\n", a.c_str());
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- the chips

// Sizes, pages and address bytes come from the table that the buslink
// program uses; the emulator knows the chips from its own table.
struct Chip {
    const char *name;
    uint8_t addr8;
    const eeprom::Type &type;
};
constexpr Chip CHIPS[] = {
    {"24C02", 0xAE, *eeprom::findType("24c02")},
    {"24C64", 0xA0, *eeprom::findType("24c64")},
};
constexpr size_t CHIP_COUNT = sizeof CHIPS / sizeof CHIPS[0];

// What the host holds for true of one chip: the bytes it reported written,
// and which of them it can no longer vouch for (a page reported failed).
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
    return c.type.addressBytes == 1 ? Bytes{static_cast<uint8_t>(offset)}
                                    : Bytes{static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
}

Bytes Slice(const Bytes &b, uint32_t offset, uint32_t n) { return Bytes(b.begin() + offset, b.begin() + offset + n); }

// ---------------------------------------------------------------- figures

struct Figures {
    int attempted = 0;
    int completed = 0;
    int failed = 0;       // reported failed after every attempt
    int rounds = 0;       // write and verify rounds in all
    int busyRetries = 0;  // writes and reads asked again while the chip programmed a page
    // What the emulator saw of writes that the host was told were complete.
    int shortCounts = 0;        // fewer bytes counted than sent: the count showed it
    int misplaced = 0;          // counted whole, yet bytes outside the page changed: the line missed it
    int wrongInPlace = 0;       // counted whole, in place, but other bytes than sent
    int foundBetweenSteps = 0;  // pages reported written, then seen holding other bytes
    int longWrites = 0;         // writes of pages that go out in more than one command
    // Reads.
    int copies = 0;           // copies read of pages and blocks
    int unsettled = 0;        // reads whose copies never agreed
    int trustedMisreads = 0;  // settled reads that differ from what the EEPROM held
    // The final verify-and-repair.
    int repairPasses = 0;
    int repaired = 0;       // page rewrites of the final passes
    int leftDiffering = 0;  // pages that still differed after them: reported failed
    int reopens = 0;
    int openFailures = 0;
    std::map<uint32_t, int> codes;  // every outcome other than the one asked for
    // From the library's log.
    uint64_t libResends = 0, libRacks = 0, libNacks = 0, libBrokenFrames = 0, logRewinds = 0;
    std::vector<std::string> violations;
};

Figures Tally;     // what the run saw, printed at its end
Options Settings;  // the command line

uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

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

std::string CodeName(uint32_t code) {
    if (code == UNSETTLED)
        return "reads-never-agreed";
    if (code == NO_LINK)
        return "no-link";
    const char *name = BusCodeName(code);
    return name != nullptr ? name : Hex(code);
}

std::string PageName(const Chip &c, uint32_t offset) { return std::string(c.name) + " page at " + Hex(offset); }

// ---------------------------------------------------------------- the link

struct Link {
    std::string logPath;   // the library's log of the current session
    std::string keepPath;  // every session's log, one after the other; empty: none kept
    BusOptions options{};
    BusHandle *bus = nullptr;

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
            Tally.logRewinds += has("Log File rewind count =");
        }
    }

    bool Open() {
        for (int attempt = 0; attempt < OPEN_ATTEMPTS; attempt++) {
            const uint32_t code = BusOpen(1, &options, &bus);
            if (code == BUS_OK)
                return true;
            Tally.openFailures++;
            Tally.codes[code]++;
            CountLog();
        }
        return false;
    }

    void Close() {
        if (bus == nullptr)
            return;
        BusClose(bus);
        bus = nullptr;
        CountLog();
    }

    bool Reopen() {
        Tally.reopens++;
        Close();
        return Open();
    }
};

Link TheLink;

// Runs a bus call again while the chip does not acknowledge (busy with a
// write cycle), up to a bound.
template <typename Call>
uint32_t WhileBusy(Call call) {
    uint32_t code = BUS_OK;
    for (int i = 0; i < BUSY_RETRIES; i++) {
        code = TheLink.bus != nullptr ? call(TheLink.bus) : NO_LINK;
        if (code != I2C_SLAVE_NACK)
            break;
        Tally.busyRetries++;
        std::this_thread::sleep_for(std::chrono::milliseconds(BUSY_PAUSE_MS));
    }
    return code;
}

uint32_t WritePage(const Chip &c, uint32_t offset, const Bytes &data) {
    Bytes message = AddressBytes(c, offset);
    message.insert(message.end(), data.begin(), data.end());
    return WhileBusy([&](BusHandle *bus) {
        return BusWrite(bus, c.addr8, message.data(), static_cast<uint32_t>(message.size()), OP_WAIT_MS);
    });
}

uint32_t ReadPart(const Chip &c, uint32_t mem, uint32_t n, uint8_t *out) {
    const Bytes address = AddressBytes(c, mem);
    return WhileBusy([&](BusHandle *bus) {
        return BusWriteRead(bus, c.addr8, address.data(), static_cast<uint32_t>(address.size()), out, n, OP_WAIT_MS);
    });
}

// Where copy i (0 = the first) of an n-byte block is split. A data frame
// that reaches the host twice (resent for a NACK and again for a RACK;
// frames carry no sequence bit) shifts the read it lands in and the reads
// after it, and two reads of a block after the same shifted read carry the
// same shifted bytes: they would agree. So the first copy is one read and
// each later one is read as two parts, the second part first, split at a
// point of its own: each copy follows a different read, and a shift cannot
// make two agree.
uint32_t SplitPoint(int copy, uint32_t n) {
    if (copy == 0 || n < 2)
        return 0;
    return 1 + (n - 1) * static_cast<uint32_t>(copy) / MAX_COPIES;
}

uint32_t ReadCopy(const Chip &c, uint32_t offset, uint32_t n, int copy, Bytes *out) {
    const uint32_t split = SplitPoint(copy, n);
    out->assign(n, 0);
    if (split != 0) {
        if (const uint32_t code = ReadPart(c, offset + split, n - split, out->data() + split))
            return code;
    }
    return ReadPart(c, offset, split != 0 ? split : n, out->data());
}

// What the host holds for true of a block: the bytes, and which it vouches for.
struct Expected {
    Bytes bytes;
    std::vector<bool> known;
};

bool HoldsExpected(const Bytes &copy, const Expected &e) {
    for (size_t a = 0; a < copy.size(); a++)
        if (e.known[a] && copy[a] != e.bytes[a])
            return false;
    return true;
}

// Reads a block until a copy holds what the host vouches for (*same), or
// two copies agree on other bytes (*settled holds them); UNSETTLED when
// neither happens. One matching copy is enough, as in the buslink program's
// verify: a misread that happens to give the expected bytes needs them to
// come from elsewhere on the line; a block that differs is read again, so
// that a noisy read is not taken for a wrong chip.
uint32_t VerifyBlock(const Chip &c, uint32_t offset, const Expected &e, Bytes *settled, bool *same) {
    const uint32_t n = static_cast<uint32_t>(e.bytes.size());
    std::vector<Bytes> copies;
    for (int i = 0; i < MAX_COPIES; i++) {
        Bytes copy;
        if (const uint32_t code = ReadCopy(c, offset, n, i, &copy))
            return code;
        Tally.copies++;
        *same = HoldsExpected(copy, e);
        if (*same || std::find(copies.begin(), copies.end(), copy) != copies.end()) {
            *settled = std::move(copy);
            return BUS_OK;
        }
        copies.push_back(std::move(copy));
    }
    Tally.unsettled++;
    return UNSETTLED;
}

// ---------------------------------------------------------------- what the emulator saw

// Sorts a write that the host was told was complete by what it did to the
// chip: for the figures only.
void ObserveWrite(const Bytes &before, const Bytes &after, const Chip &c, uint32_t offset, const Bytes &data,
                  bool shortCount) {
    bool outside = false;
    for (uint32_t a = 0; a < c.type.size && !outside; a++)
        outside = (a < offset || a >= offset + c.type.pageSize) && before[a] != after[a];
    if (shortCount) {
        Tally.shortCounts++;
        Note("write reported complete with a short count: %s\n", PageName(c, offset));
    } else if (outside) {
        Tally.misplaced++;
        Note("write reported complete and counted whole, landed elsewhere: %s\n", PageName(c, offset));
    } else if (Slice(after, offset, c.type.pageSize) != data) {
        Tally.wrongInPlace++;
        Note("write reported complete and counted whole, other bytes stored: %s\n", PageName(c, offset));
    }
}

// Whether a settled read told the truth: a block found as expected must
// hold the vouched bytes, a block found otherwise the bytes it settled on.
void ObserveRead(vantiksim::Simulator &sim, const Chip &c, uint32_t offset, const Expected &e, const Bytes &settled,
                 bool same) {
    const Bytes held = Slice(sim.eepromContents(c.addr8), offset, static_cast<uint32_t>(e.bytes.size()));
    if (same ? !HoldsExpected(held, e) : held != settled) {
        Tally.trustedMisreads++;
        Note("a settled read held other bytes than the EEPROM: %s\n", PageName(c, offset));
    }
}

// The first byte the host vouches for that the emulator's memory does not
// hold, as a text; empty when they agree.
std::string FirstDifference(vantiksim::Simulator &sim, const std::vector<HostImage> &host) {
    for (size_t i = 0; i < CHIP_COUNT; i++) {
        const Bytes memory = sim.eepromContents(CHIPS[i].addr8);
        for (uint32_t a = 0; a < CHIPS[i].type.size; a++) {
            if (host[i].known[a] && memory[a] != host[i].bytes[a]) {
                char what[120];
                std::snprintf(what, sizeof what, "%s byte %#x holds %#04x, the host reported %#04x written",
                              CHIPS[i].name, a, memory[a], host[i].bytes[a]);
                return what;
            }
        }
    }
    return "";
}

struct PageRef {
    size_t chip;
    uint32_t offset;
    bool operator<(const PageRef &o) const { return chip != o.chip ? chip < o.chip : offset < o.offset; }
};

// Counts the pages reported written that the emulator's memory now holds
// otherwise (a misplaced write's victims), each once until it is right again.
void CountOverwritten(vantiksim::Simulator &sim, const std::vector<HostImage> &host) {
    static std::set<PageRef> seen;
    std::set<PageRef> now;
    for (size_t i = 0; i < CHIP_COUNT; i++) {
        const Chip &c = CHIPS[i];
        const Bytes memory = sim.eepromContents(c.addr8);
        for (uint32_t a = 0; a < c.type.size; a++) {
            if (host[i].known[a] && memory[a] != host[i].bytes[a])
                now.insert({i, a / c.type.pageSize * c.type.pageSize});
        }
    }
    for (const PageRef &p : now) {
        if (seen.count(p) == 0) {
            Tally.foundBetweenSteps++;
            Note("overwritten between steps, left to the final repair: %s\n", PageName(CHIPS[p.chip], p.offset));
        }
    }
    seen = std::move(now);
}

// ---------------------------------------------------------------- one page

enum class Round { Done, Retry, Reopen };

// What ends a round that did not succeed: a bus report, or a notified
// refusal of the rest of a write, leaves the link in step and the page is
// tried again; anything else (the adapter gone, no answer in time, reads
// that never settle) means the link is out of step, and it is opened
// afresh: the adapter's reset also ends what it was still sending.
Round AfterFailure(uint32_t code) {
    Tally.codes[code]++;
    const bool inStep = (code >= I2C_ADAPTER_BUSY && code <= I2C_BUS_TIMEOUT) || code == I2C_ERR_NOT_ACCEPTED;
    return inStep ? Round::Retry : Round::Reopen;
}

// Writes a page; *shortCount says whether the adapter counted fewer bytes
// than were sent (it counts what it wrote of the last part, so a command
// that reached it short may show). The emulator's view goes to the figures.
uint32_t WriteObserved(vantiksim::Simulator &sim, const Chip &c, uint32_t offset, const Bytes &data, bool *shortCount) {
    const Bytes before = sim.eepromContents(c.addr8);
    const uint32_t code = WritePage(c, offset, data);
    if (code != BUS_OK)
        return code;
    I2CLinkParams st{};
    BusGetStatus(TheLink.bus, &st);
    *shortCount = st.MasterTxCount != c.type.addressBytes + c.type.pageSize;
    ObserveWrite(before, sim.eepromContents(c.addr8), c, offset, data, *shortCount);
    return BUS_OK;
}

// With --lose-zero, every N-th write of a page that goes out in more than
// one command loses its first 0x00 on the line when its first command holds
// one (the address 0x00xx, a data byte): the write lands misplaced or
// shifted, and nothing on the line can show it.
void MaybeLoseZero(vantiksim::Simulator &sim, const Chip &c, uint32_t offset, const Bytes &data) {
    constexpr uint32_t FIRST_COMMAND_BYTES = 16;
    if (Settings.loseZeroEvery == 0 || c.type.addressBytes + c.type.pageSize <= FIRST_COMMAND_BYTES)
        return;
    if (++Tally.longWrites % Settings.loseZeroEvery != 0)
        return;
    Bytes first = AddressBytes(c, offset);
    first.insert(first.end(), data.begin(), data.begin() + (FIRST_COMMAND_BYTES - c.type.addressBytes));
    for (uint8_t b : first) {
        if (b == 0) {
            sim.dropNextHostZero();
            return;
        }
    }
}

// Writes the page and reads it back; Done when the chip holds data.
Round WriteAndVerify(vantiksim::Simulator &sim, const Chip &c, uint32_t offset, const Bytes &data) {
    Tally.rounds++;
    MaybeLoseZero(sim, c, offset, data);
    bool shortCount = false;
    uint32_t code = WriteObserved(sim, c, offset, data, &shortCount);
    if (code != BUS_OK)
        return AfterFailure(code);
    if (shortCount)
        return Round::Retry;
    std::this_thread::sleep_for(std::chrono::milliseconds(WRITE_CYCLE_MS));
    const Expected e{data, std::vector<bool>(data.size(), true)};
    Bytes settled;
    bool same = false;
    code = VerifyBlock(c, offset, e, &settled, &same);
    if (code != BUS_OK)
        return AfterFailure(code);
    ObserveRead(sim, c, offset, e, settled, same);
    return same ? Round::Done : Round::Retry;
}

// Takes a failed round's consequence: false when the link cannot be opened again.
bool Recover(Round r) { return r != Round::Reopen || TheLink.Reopen(); }

// The host's record after a page: its bytes are vouched for only when the
// page was confirmed (a failed page holds anything).
void RecordPage(HostImage &h, uint32_t offset, const Bytes &data, bool done) {
    for (size_t a = 0; a < data.size(); a++) {
        h.bytes[offset + a] = data[a];
        h.known[offset + a] = done;
    }
}

// Writes and verifies every page in turn, alternating the chips. A page the
// host reported written may be overwritten by a later misplaced write: that
// is counted here and left to the final verify-and-repair. Returns 0, or 2
// when the link cannot be opened again.
int RunPages(vantiksim::Simulator &sim, std::vector<HostImage> &host, uint64_t start) {
    for (int k = 0; k < Settings.pages; k++) {
        const Chip &c = CHIPS[k % CHIP_COUNT];
        const uint32_t offset =
            static_cast<uint32_t>(k / CHIP_COUNT) % (c.type.size / c.type.pageSize) * c.type.pageSize;
        const Bytes data = PageData(static_cast<uint64_t>(k), c.type.pageSize);
        Tally.attempted++;
        bool done = false;
        for (int attempt = 0; attempt < WRITE_ATTEMPTS && !done; attempt++) {
            const Round r = WriteAndVerify(sim, c, offset, data);
            done = r == Round::Done;
            if (!Recover(r)) {
                std::fprintf(stderr, "Error: the link did not open again\n");
                return 2;
            }
        }
        RecordPage(host[k % CHIP_COUNT], offset, data, done);
        (done ? Tally.completed : Tally.failed)++;
        if (!done)
            Note("page reported failed: %s\n", PageName(c, offset));
        CountOverwritten(sim, host);
        if (!Settings.quiet && (k + 1) % 100 == 0)
            std::fprintf(stderr, "%d pages, %.0f s\n", k + 1, (NowMs() - start) / 1000.0);
    }
    return 0;
}

// ---------------------------------------------------------------- the final verify-and-repair

// The host's record of a block.
Expected Recorded(const HostImage &h, uint32_t offset, uint32_t n) {
    return {Slice(h.bytes, offset, n), std::vector<bool>(h.known.begin() + offset, h.known.begin() + offset + n)};
}

// Reads a block of the final pass and adds the pages in it that differ
// from the host's record; a block that cannot be read after every attempt
// has all its pages differ. False when the link is lost.
bool CheckBlock(vantiksim::Simulator &sim, size_t chip, uint32_t offset, const Expected &e,
                std::vector<PageRef> *differing) {
    const Chip &c = CHIPS[chip];
    Bytes settled;
    bool same = false, read = false;
    for (int attempt = 0; attempt < WRITE_ATTEMPTS && !read; attempt++) {
        const uint32_t code = VerifyBlock(c, offset, e, &settled, &same);
        read = code == BUS_OK;
        if (read)
            ObserveRead(sim, c, offset, e, settled, same);
        else if (!Recover(AfterFailure(code)))
            return false;
    }
    for (uint32_t p = 0; !same && p < e.bytes.size(); p += c.type.pageSize) {
        const std::vector<bool> known(e.known.begin() + p, e.known.begin() + p + c.type.pageSize);
        const Expected page{Slice(e.bytes, p, c.type.pageSize), known};
        const bool vouched = std::find(known.begin(), known.end(), true) != known.end();
        if (vouched && (!read || !HoldsExpected(Slice(settled, p, c.type.pageSize), page)))
            differing->push_back({chip, offset + p});
    }
    return true;
}

// One look at both chips: the pages that differ from the host's record.
std::vector<PageRef> DifferingPages(vantiksim::Simulator &sim, const std::vector<HostImage> &host, bool *linkLost) {
    std::vector<PageRef> differing;
    for (size_t i = 0; i < CHIP_COUNT && !*linkLost; i++) {
        const uint32_t block = std::min(CHIPS[i].type.size, FINAL_BLOCK);
        for (uint32_t offset = 0; offset < CHIPS[i].type.size && !*linkLost; offset += block)
            *linkLost = !CheckBlock(sim, i, offset, Recorded(host[i], offset, block), &differing);
    }
    return differing;
}

// Rewrites a page as the host recorded it; the next pass verifies it.
bool RepairPage(vantiksim::Simulator &sim, const HostImage &h, const PageRef &p) {
    const Chip &c = CHIPS[p.chip];
    Tally.repaired++;
    Note("repairing %s\n", PageName(c, p.offset));
    bool shortCount = false;
    const uint32_t code = WriteObserved(sim, c, p.offset, Slice(h.bytes, p.offset, c.type.pageSize), &shortCount);
    return code == BUS_OK || Recover(AfterFailure(code));
}

// Verifies both chips against the host's record and rewrites what differs,
// until a pass finds nothing to do. What still differs after the last pass
// is reported failed: the host no longer vouches for it. Returns 0, or 2
// when the link cannot be opened again.
int FinalRepair(vantiksim::Simulator &sim, std::vector<HostImage> &host) {
    bool linkLost = false;
    for (int pass = 0; pass <= REPAIR_PASSES; pass++) {
        Tally.repairPasses++;
        const std::vector<PageRef> differing = DifferingPages(sim, host, &linkLost);
        for (size_t i = 0; i < differing.size() && !linkLost; i++) {
            const PageRef &p = differing[i];
            if (pass == REPAIR_PASSES) {
                Tally.leftDiffering++;
                Note("page reported failed after the final repair: %s\n", PageName(CHIPS[p.chip], p.offset));
                RecordPage(host[p.chip], p.offset, Bytes(CHIPS[p.chip].type.pageSize), false);
            } else {
                linkLost = !RepairPage(sim, host[p.chip], p);
            }
        }
        if (linkLost) {
            std::fprintf(stderr, "Error: the link did not open again\n");
            return 2;
        }
        if (differing.empty())
            break;
    }
    return 0;
}

// ---------------------------------------------------------------- the end

void SavedImagesMatch(const std::vector<std::string> &paths, const std::vector<HostImage> &host) {
    for (size_t i = 0; i < CHIP_COUNT; i++) {
        std::ifstream in(paths[i], std::ios::binary);
        const Bytes saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (saved.size() != CHIPS[i].type.size) {
            Violation(std::string("saved image of the ") + CHIPS[i].name + " has the wrong size");
            continue;
        }
        for (uint32_t a = 0; a < CHIPS[i].type.size; a++) {
            if (host[i].known[a] && saved[a] != host[i].bytes[a]) {
                Violation(std::string("saved image of the ") + CHIPS[i].name + " differs at " + Hex(a));
                break;
            }
        }
    }
}

void PrintCodes() {
    std::printf("failure codes seen:    ");
    if (Tally.codes.empty())
        std::printf(" none");
    for (const auto &[code, n] : Tally.codes)
        std::printf(" %s x%d", CodeName(code).c_str(), n);
    std::printf("\n");
}

void PrintPages() {
    std::printf("receive mode:           %s; line pacing %s\n",
                Settings.receiveMode == I2C_RX_WIRE ? "wire speed" : "tick-paced", Settings.pace ? "on" : "off");
    std::printf("pages attempted:        %d\n", Tally.attempted);
    std::printf("pages completed:        %d\n", Tally.completed);
    std::printf("pages reported failed:  %d (and %d after the final repair)\n", Tally.failed, Tally.leftDiffering);
    std::printf("write/verify rounds:    %d (busy retries %d)\n", Tally.rounds, Tally.busyRetries);
    std::printf("short write counts:     %d (reported complete, fewer bytes counted than sent)\n", Tally.shortCounts);
    std::printf("misplaced writes:       %d (reported complete and counted whole, landed elsewhere: the line "
                "missed them)\n",
                Tally.misplaced);
    std::printf("other bytes in place:   %d (reported complete and counted whole, stored other bytes)\n",
                Tally.wrongInPlace);
    std::printf("overwritten pages:      %d (reported written, then found holding other bytes; left to the repair)\n",
                Tally.foundBetweenSteps);
    std::printf("copies read:            %d (of pages and blocks; reads never settled: %d)\n", Tally.copies,
                Tally.unsettled);
    std::printf("settled misreads:       %d (a read settled on other bytes than the EEPROM held)\n",
                Tally.trustedMisreads);
    if (Settings.repair)
        std::printf("final repair:           %d passes, %d pages rewritten\n", Tally.repairPasses, Tally.repaired);
    else
        std::printf("final repair:           skipped (--no-repair)\n");
    std::printf("re-opens:               %d (open attempts that failed: %d)\n", Tally.reopens, Tally.openFailures);
    PrintCodes();
}

void Print(const vantiksim::Simulator::Stats &s, double seconds) {
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    PrintPages();
    std::printf("library resends:        %llu%s\n", u(Tally.libResends),
                Tally.logRewinds != 0 ? " (the log rewound: the library's counts are partial)" : "");
    std::printf("library RACKs sent:     %llu\n", u(Tally.libRacks));
    std::printf("library NACKs sent:     %llu (checksum errors)\n", u(Tally.libNacks));
    std::printf("library broken frames:  %llu (too short, or EOF without SOF)\n", u(Tally.libBrokenFrames));
    std::printf("emulator frames sent:   %llu (resends %llu)\n", u(s.framesSent), u(s.resends));
    std::printf("emulator RACKs sent:    %llu\n", u(s.racksSent));
    std::printf("emulator NACKs sent:    %llu (checksum errors %llu)\n", u(s.nacksSent), u(s.checksumErrors));
    std::printf("emulator frames in:     %llu (bad commands %llu, resets %llu, zeros lost unseen %llu)\n",
                u(s.framesReceived), u(s.badCommands), u(s.resets), u(s.hostZerosDropped));
    std::printf("integrity violations:   %zu\n", Tally.violations.size());
    std::printf("wall time:              %.1f s\n", seconds);
}

// The emulator with both chips, its images in fresh files under /tmp, and
// COM1 pointed at it.
std::unique_ptr<vantiksim::Simulator> StartEmulator(const std::string &dir, std::vector<std::string> *imagePaths) {
    vantiksim::Options so;
    for (const Chip &c : CHIPS) {
        imagePaths->push_back(dir + "_" + c.type.name + ".bin");
        std::remove(imagePaths->back().c_str());
        so.eeproms.push_back({c.addr8, c.type.name, imagePaths->back()});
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

void SetLinkOptions(Link &link, const std::string &dir) {
    link.logPath = dir + ".log";
    link.keepPath = Settings.logPath;
    if (!Settings.logPath.empty())
        std::remove(Settings.logPath.c_str());
    BusOptions &o = link.options;
    BusOptionsInit(&o);
    o.LogFilePath = link.logPath.c_str();
    o.LogLevel = 3;
    o.OwnAddress = 0x70;
    o.BusTimeoutMs = 1000;
    o.BitRate = 1;
    o.ReceiveMode = Settings.receiveMode;
    o.OpenTimeoutMs = OPEN_WAIT_MS;
}

// The pages, then the final verify-and-repair; 0, or 2 when the link is lost.
int Run(vantiksim::Simulator &sim, std::vector<HostImage> &host, uint64_t start) {
    if (!TheLink.Open()) {
        std::fprintf(stderr, "Error: the link did not open\n");
        return 2;
    }
    int status = RunPages(sim, host, start);
    if (status == 0 && Settings.repair) {
        Note("%s\n", "final verify-and-repair of both chips");
        status = FinalRepair(sim, host);
    }
    TheLink.Close();
    return status;
}

int Soak(int argc, char **argv) {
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
    // A fresh chip: the host knows what it holds before it writes anything.
    std::vector<HostImage> host;
    for (const Chip &c : CHIPS)
        host.push_back({sim->eepromContents(c.addr8), std::vector<bool>(c.type.size, true)});

    SetLinkOptions(TheLink, dir);
    const int status = Run(*sim, host, start);
    if (status == 0) {
        const std::string wrong = FirstDifference(*sim, host);
        if (!wrong.empty())
            Violation((Settings.repair ? "after the final verify-and-repair: " : "at the end, not repaired: ") + wrong);
    }
    const vantiksim::Simulator::Stats stats = sim->stats();
    sim->stop();  // saves the images
    if (status == 0)
        SavedImagesMatch(imagePaths, host);
    Print(stats, (NowMs() - start) / 1000.0);
    for (const std::string &path : imagePaths)
        std::remove(path.c_str());
    std::remove(TheLink.logPath.c_str());
    if (status != 0)
        return status;
    return Tally.violations.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    // What the standard library may throw (out of memory, no thread) ends the
    // run with a message and no figures, not with an abort.
    try {
        return Soak(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Error: internal failure: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Error: internal failure\n");
    }
    return 2;
}
