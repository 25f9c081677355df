// Figures of the buslink program on an EEPROM (a 24C64 unless told) against the adapter emulator
// with line pacing on, tick-paced and at wire speed side by side: 8 KiB
// written with `eeprom write --no-verify`, read with `eeprom read` (two
// copies of every block) and compared with `eeprom verify` (one copy). A
// tap on the line counts what each command exchanged after its link was
// open; the line's own limit of the command is those bytes at 19200 bit/s
// (both directions one after the other), and the waits for the bus time or
// a write cycle that no byte covered (see line_tap.h). Rates count the bytes
// of the image once. The program's CPU time (user and system, its open
// included) is printed beside its wall time, with its wake-ups (voluntary
// context switches of all its threads): the library's cost at the line.
// With --network it runs `eeprom write` (with its verify) at wire speed on
// the local device and through ser2net in front of it, as tcp:// and
// rfc2217://, instead.
// Not a test: it only prints its figures.
//
//   buslink_bench [--chip TYPE] [--len N] [--wire-only] [--buslink PATH] [--network]
//
// --wire-only skips the tick-paced run, which takes four to eight times as
// long, for a large chip.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "eeprom_types.h"
#include "line_tap.h"
#include "vantiksim.h"

namespace {

using bench::LineCounts;
using bench::Seconds;

constexpr uint8_t EEPROM = 0xA0;  // 0x50 in the program's 7-bit form
constexpr const eeprom::Type &DEFAULT_CHIP = *eeprom::findType("24c64");
constexpr unsigned WRITE_CYCLE_MS = 5;  // the emulator's default write cycle after each stop

#ifdef BUSLINK_PROGRAM_PATH
const char *const DEFAULT_PROGRAM = BUSLINK_PROGRAM_PATH;
#else
const char *const DEFAULT_PROGRAM = "buslink";
#endif

// One run of the program: from its link being open to its exit.
struct Job {
    double seconds = 0;  // from the adapter's answer to the open to the exit
    double wall = 0;     // the whole run, start and open included
    double cpu = 0;      // user and system time of the whole run
    double wakeUps = 0;  // voluntary context switches of all its threads
    LineCounts line;     // exchanged after the open
    int exitStatus = -1;
    double limit() const { return line.limitSeconds(); }
};

double CpuSeconds(const rusage &u) {
    auto s = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Runs the program with args, its output to /dev/null and its errors to
// errPath; the exit status, or -1 when it could not be run.
int Run(const std::string &program, const std::vector<std::string> &args, const std::string &errPath, rusage *u) {
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY), out = open("/dev/null", O_WRONLY);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    if (wait4(pid, &status, 0, u) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Setup {
    std::string program;
    std::string dir;  // folder of the image, the read-back and the error texts
    const eeprom::Type *chip = &DEFAULT_CHIP;
    uint32_t length = 0;    // 0: the whole chip
    bool tickPaced = true;  // run tick-paced too
};

// Runs one eeprom command through the tap and takes its figures.
bool RunCommand(const Setup &s, const bench::LineTap &tap, bool tickPaced, const std::vector<std::string> &command,
                Job &job, const std::string &port = "") {
    std::vector<std::string> args{"--port", port.empty() ? tap.devicePath() : port, "--yes"};
    if (tickPaced)
        args.push_back("--tick-paced");
    args.insert(args.end(), command.begin(), command.end());
    const std::string errPath = s.dir + "/stderr.txt";
    const LineCounts before = tap.counts();
    rusage u{};
    const double t0 = Seconds(CLOCK_MONOTONIC);
    job.exitStatus = Run(s.program, args, errPath, &u);
    const double t1 = Seconds(CLOCK_MONOTONIC);
    LineCounts atOpen;
    double openedAt = 0;
    const bool opened = tap.opened(&atOpen, &openedAt) && openedAt > t0;
    job.wall = t1 - t0;
    job.cpu = CpuSeconds(u);
    job.wakeUps = static_cast<double>(u.ru_nvcsw);
    job.seconds = t1 - openedAt;
    job.line = tap.counts().since(opened ? atOpen : before);
    if (job.exitStatus == 0 && opened)
        return true;
    std::fprintf(stderr, "buslink%s %s failed with exit status %d%s:\n%s", tickPaced ? " --tick-paced" : "",
                 command[1].c_str(), job.exitStatus, opened ? "" : " (the link did not open)", Slurp(errPath).c_str());
    return false;
}

struct Figures {
    Job write, read, verify;
    bool identical = false;
};

// The emulator with the chip, paced, and the tap in front of it.
struct Bench {
    vantiksim::Simulator sim;
    bench::LineTap tap;
    static vantiksim::Options Options(const eeprom::Type &chip) {
        vantiksim::Options options;
        options.pace = true;
        options.writeCycleMs = WRITE_CYCLE_MS;
        options.eeproms.push_back({EEPROM, chip.name, ""});
        return options;
    }
    explicit Bench(const eeprom::Type &chip) : sim(Options(chip)), tap(chip.addressBytes, WRITE_CYCLE_MS / 1000.0) {}
    bool start() {
        std::string error;
        if (sim.start(&error) && tap.start(sim.devicePath()))
            return true;
        std::fprintf(stderr, "emulator or line tap: %s\n", error.empty() ? "cannot open the device" : error.c_str());
        return false;
    }
};

// An eeprom command on the chip: verb, file, the chip's options, and extra.
std::vector<std::string> EepromCommand(const Setup &s, const char *verb, const std::string &file, const char *extra) {
    std::vector<std::string> c{
        "eeprom", verb, file, "--device", s.chip->name, "0x50", "--len", std::to_string(s.length), "--quiet"};
    if (extra != nullptr)
        c.push_back(extra);
    return c;
}

// The three commands against a fresh emulator in one receive mode.
bool RunMode(const Setup &s, bool tickPaced, Figures &f) {
    Bench b(*s.chip);
    if (!b.start())
        return false;
    vantiksim::Simulator &sim = b.sim;
    const bench::LineTap &tap = b.tap;
    const std::string image = s.dir + "/image.bin", back = s.dir + "/back.bin";
    auto command = [&](const char *verb, const std::string &file, const char *extra) {
        return EepromCommand(s, verb, file, extra);
    };
    const bool ok = RunCommand(s, tap, tickPaced, command("write", image, "--no-verify"), f.write) &&
                    RunCommand(s, tap, tickPaced, command("read", back, nullptr), f.read) &&
                    RunCommand(s, tap, tickPaced, command("verify", image, nullptr), f.verify);
    f.identical = ok && Slurp(back) == Slurp(image);
    sim.stop();
    return ok;
}

bool TickColumn = true;  // false: the tick-paced run was skipped

void Row(const char *label, const char *format, double tick, double wire) {
    std::printf("  %-40s", label);
    if (TickColumn)
        std::printf(format, tick);
    else
        std::printf("%12s", "-");
    std::printf(format, wire);
    std::printf("\n");
}

void JobRows(const char *title, const Job &tick, const Job &wire, uint32_t length) {
    std::printf("  %s\n", title);
    Row("  time after the open (s)", "%12.2f", tick.seconds, wire.seconds);
    Row("  rate (B/s)", "%12.1f", length / tick.seconds, length / wire.seconds);
    Row("  line limit (s)", "%12.2f", tick.limit(), wire.limit());
    Row("    of it, waits (s)", "%12.2f", tick.line.waits, wire.line.waits);
    Row("  / line limit", "%11.2fx", tick.seconds / tick.limit(), wire.seconds / wire.limit());
    Row("  line bytes, host to adapter", "%12.0f", static_cast<double>(tick.line.hostBytes),
        static_cast<double>(wire.line.hostBytes));
    Row("  line bytes, adapter to host", "%12.0f", static_cast<double>(tick.line.adapterBytes),
        static_cast<double>(wire.line.adapterBytes));
    Row("  program CPU / wall", "%11.2f%%", 100 * tick.cpu / tick.wall, 100 * wire.cpu / wire.wall);
    Row("  program wake-ups", "%12.0f", tick.wakeUps, wire.wakeUps);
    Row("  program wake-ups a second", "%12.0f", tick.wakeUps / tick.wall, wire.wakeUps / wire.wall);
}

void Print(const Figures &tick, const Figures &wire, const char *chip, uint32_t length) {
    std::printf("buslink program on a %s, %u random bytes, against vantik-sim with line pacing on\n\n", chip, length);
    std::printf("  %-40s%12s%12s\n", "", "tick-paced", "wire speed");
    JobRows("eeprom write --no-verify", tick.write, wire.write, length);
    Row("  busy retries (write cycle)", "%12.0f", static_cast<double>(tick.write.line.nacks),
        static_cast<double>(wire.write.line.nacks));
    JobRows("eeprom read (every block read twice)", tick.read, wire.read, length);
    JobRows("eeprom verify (every block read once)", tick.verify, wire.verify, length);
    // What `eeprom write` with its verify takes: the two commands' times after their opens.
    auto writeAndVerify = [](const Figures &f) {
        return (f.write.seconds + f.verify.seconds) / (f.write.limit() + f.verify.limit());
    };
    Row("write and verify / line limit", "%11.3fx", writeAndVerify(tick), writeAndVerify(wire));
    Row("read back identical (1 = yes)", "%12.0f", tick.identical, wire.identical);
    std::printf("\n  line limit: the bytes of both directions one after the other at 19200 bit/s, and the waits\n"
                "  no byte covered: for the bus time before an answer, for the %u ms write cycle of a page;\n"
                "  rates count the image's bytes once\n"
                "  goals: wire speed within 1.5x of the line limit; CPU below 2%% of wall in both modes\n",
                WRITE_CYCLE_MS);
}

// `eeprom write` with its verify at wire speed, on the local device and
// through ser2net in front of it.
int Network(const Setup &s) {
    const struct {
        const char *name;
        int form;  // 0 the local device, 1 tcp://, 2 rfc2217://
        bool charDelay;
    } ways[] = {{"local pty", 0, false},
                {"tcp://, chardelay: false", 1, false},
                {"rfc2217://, chardelay: false", 2, false},
                {"tcp://, ser2net's default", 1, true},
                {"rfc2217://, ser2net's default", 2, true}};
    std::printf("buslink eeprom write (with its verify) of %u random bytes to a %s at wire speed against\n"
                "vantik-sim with line pacing on, on the local device and through ser2net on 127.0.0.1\n\n",
                s.length, s.chip->name);
    std::printf("  %-32s%14s%12s%14s\n", "", "after open (s)", "run (s)", "/ line limit");
    for (const auto &way : ways) {
        Bench b(*s.chip);
        if (!b.start())
            return 3;
        std::unique_ptr<tools::testing::Ser2net> server;
        std::string port;
        try {
            if (way.form != 0) {
                server = std::make_unique<tools::testing::Ser2net>(b.tap.devicePath(), way.charDelay);
                port = way.form == 1 ? server->tcpUrl() : server->rfc2217Url();
            }
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 3;
        }
        Job job;
        if (!RunCommand(s, b.tap, false, EepromCommand(s, "write", s.dir + "/image.bin", nullptr), job, port))
            return 3;
        std::printf("  %-32s%14.2f%12.2f%13.3fx\n", way.name, job.seconds, job.wall, job.seconds / job.limit());
        b.sim.stop();
    }
    return 0;
}

bool WriteImage(const std::string &path, uint32_t length) {
    std::mt19937 gen(6);
    std::string bytes(length, '\0');
    for (char &b : bytes)
        b = static_cast<char>(gen());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char **argv) {
    Setup s;
    s.program = DEFAULT_PROGRAM;
    bool network = false;
    for (int i = 1; i < argc; i++) {
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(argv[i], "--len") && hasValue) {
            s.length = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (!std::strcmp(argv[i], "--chip") && hasValue) {
            s.chip = eeprom::findType(argv[++i]);
        } else if (!std::strcmp(argv[i], "--wire-only")) {
            s.tickPaced = false;
        } else if (!std::strcmp(argv[i], "--buslink") && hasValue) {
            s.program = argv[++i];
        } else if (!std::strcmp(argv[i], "--network")) {
            network = true;
        } else {
            s.chip = nullptr;
            break;
        }
    }
    if (s.chip != nullptr && s.length == 0)
        s.length = s.chip->size;
    if (s.chip == nullptr || s.length < 1 || s.length > s.chip->size) {
        std::fprintf(stderr, "usage: buslink_bench [--chip TYPE] [--len 1..SIZE] [--wire-only] [--buslink PATH] "
                             "[--network]\n");
        return 2;
    }
    char dir[] = "/tmp/buslink_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr || !WriteImage(std::string(dir) + "/image.bin", s.length)) {
        std::fprintf(stderr, "cannot make the image under /tmp\n");
        return 2;
    }
    s.dir = dir;
    if (network) {
        const int rc = Network(s);
        for (const char *f : {"/image.bin", "/stderr.txt"})
            std::remove((s.dir + f).c_str());
        rmdir(dir);
        return rc;
    }
    Figures tick, wire;
    const bool ok = (!s.tickPaced || RunMode(s, true, tick)) && RunMode(s, false, wire);
    for (const char *f : {"/image.bin", "/back.bin", "/stderr.txt"})
        std::remove((s.dir + f).c_str());
    rmdir(dir);
    if (!ok)
        return 3;
    TickColumn = s.tickPaced;
    Print(tick, wire, s.chip->name, s.length);
    return (tick.identical || !s.tickPaced) && wire.identical ? 0 : 1;
}
