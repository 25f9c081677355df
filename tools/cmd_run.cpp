// buslink run: a program written for Linux's /dev/i2c-N, run unchanged with
// the adapter as its bus, through the preload library.
#include "cli.h"
#include "run.h"

namespace tools {

namespace {

constexpr const char *USAGE = "run [--bus N] [--force] -- PROGRAM [ARGS...]";
// The highest bus number i2c-dev gives.
constexpr uint32_t MAX_BUS = (1u << 20) - 1;

// The lowest bus number the machine has no real bus for.
std::optional<uint32_t> freeBus() {
    // Asks about each number in turn from 0, so with real buses 0 and 1 the answer is 2. MAX_BUS
    // is far below the top of uint32_t, so ++n cannot wrap and the loop ends.
    for (uint32_t n = 0; n <= MAX_BUS; ++n)
        if (!run::realBus(n))
            return n;
    return std::nullopt;
}

// The link options for the preload, as its BUSLINK_I2C_OPTIONS takes them;
// the defaults are left out. "" with error set when one cannot be passed.
std::string linkOptions(const CommonOptions &common, std::string &error) {
    // A default-constructed LinkOptions is the yardstick, so a changed default needs no edit here.
    // With every option at its default and no log file the list stays empty.
    const LinkOptions defaults;
    std::string list;
    // The comma goes in only before a second or later item: a bit rate changed to 400000 plus tick
    // pacing gives "bitrate=400000,tick-paced".
    const auto add = [&list](const std::string &item) { list += (list.empty() ? "" : ",") + item; };
    if (common.bitRate != defaults.bitRate)
        add("bitrate=" + std::to_string(common.bitRate));
    if (common.busTimeoutMs != defaults.busTimeoutMs)
        add("bus-timeout=" + std::to_string(common.busTimeoutMs));
    if (!common.logPath.empty()) {
        // A comma separates items in this list, so one inside the file name would cut the name in
        // two. The list is still built and returned after this, so the caller must look at error
        // before using it.
        if (common.logPath.find(',') != std::string::npos)
            error = "Error: buslink run takes no ',' in the --log file name '" + common.logPath + "'";
        add("log=" + common.logPath);
        // The level travels only with a log file; without a path it is dropped.
        add("log-level=" + std::to_string(common.logLevel));
    }
    if (common.tickPaced)
        add("tick-paced");
    return list;
}

// LD_PRELOAD with the library after what it holds already: a sanitizer's
// runtime, for one, must stay first.
std::string preloadList(const std::string &library) {
    // Unset and empty count the same, so the result never starts with a stray ':'.
    const char *now = std::getenv("LD_PRELOAD");
    if (now == nullptr || *now == '\0')
        return library;
    return std::string(now) + ":" + library;
}

// Refuses whatever it can before the exec, since afterwards this process is the program. It does
// not open the link itself: the port is left to the preloaded library.
int runRun(Context &ctx) {
    const Invocation &inv = ctx.inv;
    if (inv.positionals.empty())
        return ctx.usage("Error: missing arguments (usage: buslink " + std::string(USAGE) + ")");
    // Counts the words ahead of '--', so "run i2cdetect -- -y 0" is refused, naming i2cdetect.
    if (inv.positionalsBeforeEnd != 0)
        return ctx.usage("Error: '" + inv.positionals[0] + "': the program comes after '--' (usage: buslink " + USAGE +
                         ")");
    if (!run::AVAILABLE)
        return ctx.usage("Error: buslink run needs Linux: it preloads a library into the program");
    std::optional<uint32_t> bus;
    if (inv.has("--bus")) {
        const Parsed<uint32_t> n = parseNumber(*inv.value("--bus"), "--bus", 0, MAX_BUS);
        if (!n)
            return ctx.usage(n.error);
        bus = *n;
        // Only a number given with --bus can be a real bus here, as freeBus() skips those; --force
        // therefore matters only together with --bus.
        if (run::realBus(*bus) && !inv.has("--force"))
            return ctx.usage("Error: /dev/i2c-" + std::to_string(*bus) +
                             " is a real I2C bus of this machine; choose another --bus, or add --force to "
                             "hide it from the program");
    } else if (!(bus = freeBus())) {
        // Past this point bus holds a value on both paths, which each *bus below relies on.
        return ctx.usage("Error: every bus number is a real I2C bus here; choose one with --bus N --force");
    }
    std::string error;
    const std::string options = linkOptions(ctx.common, error);
    if (!error.empty())
        return ctx.usage(error);
    const std::string &program = inv.positionals[0];
    // Checked before the exec because the loader would leave the preload out without stopping the
    // program, which would then open the machine's own /dev/i2c-N.
    if (const std::string why = run::notPreloadable(program); !why.empty())
        return ctx.usage("Error: '" + program + "' " + why + ": the system loads no library into it, so /dev/i2c-" +
                         std::to_string(*bus) + " would not be the adapter there");
    std::string looked;
    const std::string library = run::preloadLibrary(looked);
    if (library.empty())
        return ctx.fail(EXIT_LINK, "Error: libbuslink-i2cdev.so is not installed (looked for " + looked + ")");
    // The user did not pick this number and needs it for the program's arguments. It goes to the
    // error stream, apart from the program's output.
    if (!inv.has("--bus"))
        std::fprintf(ctx.err, "buslink run: /dev/i2c-%u is the adapter on %s\n", *bus,
                     portText(ctx.common.port).c_str());
    // Exec discards whatever stdio still holds in its buffers, so all output streams are flushed
    // first, the note above included.
    std::fflush(nullptr);
    // The positionals serve as the program's whole argument list, its name first. For bus 1 on a
    // port named /dev/ttyUSB0, BUSLINK_I2C is "1:/dev/ttyUSB0".
    const int status = run::execProgram(inv.positionals,
                                        {{"LD_PRELOAD", preloadList(library)},
                                         {"BUSLINK_I2C", std::to_string(*bus) + ":" + ctx.common.port.name},
                                         {"BUSLINK_I2C_OPTIONS", options}},
                                        error);
    // Reached only when the exec failed; status is then the exit code and error the reason.
    return ctx.fail(status, "Error: " + error);
}

}  // namespace

const Command &runCommand() {
    static const Command command{
        "run",
        "run a program written for /dev/i2c-N with the adapter as its bus",
        "usage: buslink run [--bus N] [--force] -- PROGRAM [ARGS...]\n"
        "\n"
        "Runs PROGRAM with libbuslink-i2cdev.so preloaded: inside it, /dev/i2c-N (and\n"
        "/dev/i2c/N) is the adapter on --port, so that i2c-tools, smbus2 and programs\n"
        "on the i2c-dev ioctls work unchanged. The exit status is PROGRAM's (127: not\n"
        "found, 126: cannot be run). The link options (--bitrate, --bus-timeout,\n"
        "--log, --log-level, --tick-paced) set the program's link.\n"
        "\n"
        "  --bus N     the bus number (default: the lowest with no real /dev/i2c-N,\n"
        "              which is then named on standard error)\n"
        "  --force     take N even where the machine has a real /dev/i2c-N, which\n"
        "              the program then cannot reach\n"
        "\n"
        "Statically linked and set-user-ID programs cannot be preloaded: they are\n"
        "refused.\n"
        "\n"
        "examples:\n"
        "  buslink --port /dev/ttyUSB0 run -- i2cdetect -y 0\n"
        "  buslink run --bus 1 -- python3 sensor.py",
        {{"--bus", true}, {"--force", false}},
        runRun,
    };
    return command;
}

}  // namespace tools
