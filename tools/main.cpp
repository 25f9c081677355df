// buslink: the command-line front end of the library, in the manner of
// i2c-tools: one program, one subcommand per job.
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include "platform.h"

namespace {

using namespace tools;

// The table is built on the first call and its order is the order of the command list in the help.
// A command missing from it can be neither run nor found by the option parser, since findCommand
// searches only here.
const std::vector<const Command *> &commands() {
    static const std::vector<const Command *> table = {
        &detectCommand(), &getCommand(),   &setCommand(),    &dumpCommand(),  &transferCommand(),
        &eepromCommand(), &slaveCommand(), &statusCommand(), &portsCommand(), &runCommand(),
    };
    return table;
}

// Names must match exactly, in case too. Null means no such command, and callers have to test for
// it: run() turns it into the general help or a usage error.
const Command *findCommand(const std::string &name) {
    for (const Command *c : commands())
        if (name == c->name)
            return c;
    return nullptr;
}

constexpr const char *COMMON_OPTIONS =
    "  --bitrate 1|2      the adapter's bus bit-rate selector (default 2)\n"
    "  --bus-timeout MS   bus timeout, 0..65535 ms (default 1000)\n"
    "  --log FILE         write the library's diagnostic log to FILE\n"
    "  --log-level N      detail of the log, 1..4 (default 2)\n"
    "  --json             print one JSON document on standard output instead of text\n"
    "  --8bit             addresses in the library's 8-bit form (0xae) instead of\n"
    "                     7-bit (0x57)\n"
    "  --tick-paced       read the port every 50 ms tick, the library's default,\n"
    "                     instead of as soon as bytes arrive (wire speed, about\n"
    "                     five times faster); the bytes on the line are the same\n"
    "  -y, --yes          write without asking first (set, transfer with writes and\n"
    "                     eeprom write ask on a terminal, as i2c-tools do)\n"
    "  -h, --help         this help; 'buslink COMMAND --help' for a command\n"
    "  --version          the program's and the library's versions\n"
    "\n"
    "exit status: 0 done, 1 verify mismatch or device not acknowledging, 2 usage,\n"
    "3 link or adapter failure, 4 an output file could not be written,\n"
    "130 interrupted (the link is closed first)\n";

// The common options, --port in this system's terms first.
std::string commonHelp() { return std::string("common options:\n") + platform::PORT_HELP + COMMON_OPTIONS; }

std::string programHelp() {
    std::string text = "buslink - drive an I2C bus through a Vantik serial I2C host adapter\n"
                       "\n"
                       "usage: buslink [OPTIONS] COMMAND [ARGS]\n"
                       "\n"
                       "commands:\n";
    for (const Command *c : commands()) {
        char line[120];
        // The name is padded to 10 characters, so summaries line up after 13 characters (2 + 10 +
        // 1). snprintf cuts an entry at 119 characters, and one that long would lose its newline
        // and run into the next.
        std::snprintf(line, sizeof line, "  %-10s %s\n", c->name, c->summary);
        text += line;
    }
    text += "\n";
    text += commonHelp();
    text += "\n"
            "examples:\n"
            "  buslink --port " +
            std::string(platform::PORT_EXAMPLE) +
            " detect\n"
            "  buslink get 0x50 0x00 16\n"
            "  buslink transfer w2@0x50 0x00 0x10 r16\n"
            "  buslink eeprom write image.bin --device 24c64 0x50\n";
    return text;
}

// The program's version and that of the library it runs with, which the
// library reports without a link.
std::string versionText() {
    I2CLinkParams p{};
    I2CGetStatus(&p);
    char text[120];
    // The library's version is one number in hundredths: 305 gives 305 / 100 = 3 and 305 % 100 =
    // 5, printed as 3.05. Without the %02u it would read 3.5.
    std::snprintf(text, sizeof text, "buslink %s (library %u.%02u, interface %u)\n", BUSLINK_VERSION,
                  p.DllVersion / 100, p.DllVersion % 100, p.ApiVersion);
    return text;
}

// Whether args ask for --json: "--json" before any "--" and not the value
// of an option before it. For the errors found before the command line is
// parsed whole, such as an unknown command.
bool jsonRequested(const std::vector<std::string> &args) {
    // The qualifier matters: the bare COMMON_OPTIONS in this file is the help text above, not the
    // option table. The table is copied because the loop adds a command's own options to it.
    std::vector<OptionSpec> table = tools::COMMON_OPTIONS;
    for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--json")
            return true;
        // A command's options count only from its name onwards. They are needed to know which of
        // them take a value, so that a value spelled --json is not taken for the option.
        if (const Command *c = findCommand(args[i]))
            table.insert(table.end(), c->options.begin(), c->options.end());
        for (const OptionSpec &spec : table)
            if (args[i] == spec.name && spec.takesValue) {
                // Steps over the option's value. With "--log --json detect", and --log listed as
                // taking a value, i goes from 0 to 1 here and to 2 in the outer loop, so --json is
                // never tested.
                ++i;
                // The inner loop has to end once i has moved. Going on would compare the value
                // with the remaining names, and would read past the end of args when the option
                // came last.
                break;
            }
    }
    return false;
}

// A usage error before the command runs: the error line, and with --json
// the document that says so.
int usageError(const std::vector<std::string> &args, const std::string &message, const Command *command) {
    // The text goes to standard error in either case, so that standard output holds nothing but
    // the JSON document. The exit status is the same with and without --json.
    std::fprintf(stderr, "%s\n", message.c_str());
    if (jsonRequested(args)) {
        Json json = Json::object();
        // Null when the error came before a command was known; the document then has no "command"
        // member.
        if (command)
            json.set("command", command->name);
        json.set("ok", false).set("error", jsonErrorText(message)).set("exit", EXIT_USAGE);
        std::printf("%s\n", json.dump().c_str());
    }
    return EXIT_USAGE;
}

int run(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The parser learns through this callback which options belong to the command it meets. The
    // pointer leads into the command's own table entry, not to a copy, and is null for an unknown
    // name.
    const Parsed<Invocation> inv = parseCommandLine(args, [](const std::string &name) {
        const Command *c = findCommand(name);
        return c ? &c->options : nullptr;
    });
    if (!inv)
        return usageError(args, inv.error, nullptr);
    const Command *command = findCommand(inv->command);
    // Version and help come before the checks for a missing command and for bad option values, so
    // both work without a command. With both options given, the version wins.
    if (inv->has("--version")) {
        std::fputs(versionText().c_str(), stdout);
        return EXIT_DONE;
    }
    if (inv->has("--help")) {
        // The temporary string lives until the whole fputs call is over, so its c_str() stays
        // valid. Keeping that pointer in a variable first would leave it dangling.
        std::fputs(command ? (std::string(command->help) + "\n" + commonHelp()).c_str() : programHelp().c_str(),
                   stdout);
        return EXIT_DONE;
    }
    if (!command)
        return usageError(args, "Error: no command given (see 'buslink --help')", nullptr);
    const Parsed<CommonOptions> common = parseCommonOptions(*inv);
    if (!common)
        return usageError(args, common.error, command);
    // Installed before the command can open the link, so that an interrupt sets a flag and the
    // command can return through link::close() below.
    link::installInterruptHandler();
    Context ctx{*inv, *common};
    ctx.json.set("command", command->name).set("port", common->port.device).set("com", common->port.comNo);
    const int status = command->run(ctx);
    // Closed before the document is printed, whatever status the command returned. An early return
    // between run and this line would skip the closing.
    link::close();
    if (ctx.common.json) {
        // "ok" is true for status 0 alone: a verify mismatch gives "ok" false and "exit" 1,
        // although the command ran to its end.
        ctx.json.set("ok", status == EXIT_DONE).set("exit", status);
        std::printf("%s\n", ctx.json.dump().c_str());
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    // No exception may end the program unreported (or with the link open).
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        link::close();
        std::fprintf(stderr, "Error: internal failure: %s; the link is closed\n", e.what());
    } catch (...) {
        link::close();
        std::fprintf(stderr, "Error: internal failure; the link is closed\n");
    }
    // Reached only from the two handlers, as the try block returns run()'s status. An unexpected
    // exception thus counts as a link or adapter failure, status 3.
    return EXIT_LINK;
}
