// What every command of the buslink program shares: its description for
// the command table, the context it runs in, opening the link and reporting.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agreed_read.h"
#include "args.h"
#include "codes.h"
#include "eeprom_device.h"
#include "format.h"
#include "link.h"
#include "report.h"

namespace tools {

struct Context {
    const Invocation &inv;
    CommonOptions common;
    Json json = Json::object();  // the document printed at the end with --json
    std::FILE *in = stdin;       // answers to the confirmation question
    std::FILE *out = stdout;
    std::FILE *err = stderr;

    // Text output, suppressed with --json.
    void print(const std::string &text) const;
    // Prints the one error line and records it in the JSON document; returns exitStatus.
    int fail(int exitStatus, const std::string &message);
    int fail(const Failure &failure) { return fail(failure.exitStatus, failure.message); }
    int usage(const std::string &message) { return fail(EXIT_USAGE, message); }
};

// The JSON document's "error": message without the "Error: " that starts
// it on the terminal.
std::string jsonErrorText(const std::string &message);

struct Command {
    const char *name;
    const char *summary;  // one line for the program's help
    const char *help;     // usage, options and worked examples
    std::vector<OptionSpec> options;
    int (*run)(Context &);
};

const Command &detectCommand();
const Command &getCommand();
const Command &setCommand();
const Command &dumpCommand();
const Command &transferCommand();
const Command &eepromCommand();
const Command &slaveCommand();
const Command &statusCommand();
const Command &portsCommand();
const Command &runCommand();

// Link settings from the common options.
link::Settings linkSettings(const CommonOptions &common);

// True for the codes of a port that would not open (missing, no serial
// port, no access, in use): BusOpenDetail then says why.
bool isPortFailure(uint32_t code);

// Opens the link; on failure prints the error and returns the exit status,
// else returns 0.
int openLink(Context &ctx, const link::Settings &settings);
int openLink(Context &ctx);

// Reports a failed operation (closing the link first) and returns the exit
// status. A link that failed after the adapter had answered is reported
// with what the run saw of the line.
int failOperation(Context &ctx, const std::string &action, const link::Result &result);

// Before a command writes to the bus: on a terminal without -y, shows what
// (what will be written where) and asks. True to go on; false when the
// user declined, which has been said.
bool confirmWrite(Context &ctx, const std::string &what);

// Parses a positional or option address with the --8bit setting.
Parsed<uint8_t> addressArg(const Context &ctx, const std::string &text, bool forRead);

// The device that get, set and dump address, after their positional count
// check: the first positional, and --addr-bytes 1|2 (default 1), the
// register address bytes sent before a read or write.
struct RegisterDevice {
    uint8_t addr8;
    uint8_t addressBytes;
};
Parsed<RegisterDevice> registerDevice(const Context &ctx, size_t minArgs, size_t maxArgs, const std::string &usage,
                                      bool forRead);

// Records addr8 in a JSON object as "address" (7-bit) and "address_8bit".
Json &setAddress(Json &object, uint8_t addr8);

// The reads of get, dump and transfer. With --read-twice each block is kept
// once two reads of it agree, as eeprom read keeps its blocks; without it
// the line's counts tell afterwards whether a read may be wrong unseen.
struct CheckedReads {
    bool twice = false;      // --read-twice
    BusLineStats start{};    // the line's counts when the reads began
    bool unsettled = false;  // a block's reads kept disagreeing
    unsigned rereads = 0;    // reads beyond the two that settle a block at once
};
// After the link opened.
CheckedReads beginReads(const Context &ctx);
// Reads one n-byte block through read (as readAgreed takes it): once, or
// with --read-twice until two copies agree (split as readAgreed says). The
// bytes are appended to out. A block whose copies never agree sets
// reads.unsettled and fails.
link::Result readChecked(CheckedReads &reads, uint32_t n, bool split, const PartReader &read,
                         std::vector<uint8_t> &out);
// Reports a failed read (action: "reading 0x48 (8-bit 0x90)"), closing the
// link, and returns the exit status.
int failReads(Context &ctx, const CheckedReads &reads, const std::string &action, const link::Result &result);
// Before the link closes after the reads: with --read-twice records the
// rereads in --json; without it, when the line showed checksum errors or
// resends meanwhile, says so on stderr and in --json ("line_errors") and
// suggests --read-twice.
void endReads(Context &ctx, const CheckedReads &reads);

}  // namespace tools
