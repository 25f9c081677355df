/*
 * Turns text into simulator settings and actions. At start, parseOptions walks the arguments and
 * lets table handlers fill a ProgramOptions. Later, ControlLines cuts incoming text into lines,
 * and runControlCommand splits a line into words, finds the handler by name and returns its
 * response. Both paths share parseNumber and parseAddress, and whichever form an address is typed
 * in, it is held as an even 8-bit address and converted back only for messages.
 */
#include "control.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "adapter.h"
#include "chip.h"
#include "faults.h"

namespace vantiksim {

namespace {

constexpr int READ_TIMEOUT_MS = 2000;  // an external read the host does not serve fails then

std::string hex(uint8_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

bool parseRate(std::string_view text, double *out) {
    const std::string s(text);
    char *end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The range test is negated so that NaN, which fails both comparisons, is refused. Comparing
    // end with the string's end refuses trailing text such as "0.01x", and the empty string needs
    // its own test because there both ends coincide.
    if (s.empty() || end != s.c_str() + s.size() || !(v >= 0 && v <= 1))
        return false;
    *out = v;
    return true;
}

// Any run of whitespace separates words and there is no quoting, so an argument cannot contain a
// space. A blank line gives an empty vector.
std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

// Each option that takes a value: its name and how it is stored.
struct ValueOption {
    const char *name;
    // False refuses the value. parseOptions fills *error with a general message beforehand, so a
    // handler such as optLink may leave it alone, while others replace it with something more
    // exact.
    bool (*apply)(std::string_view value, ProgramOptions *o, std::string *error);
};

bool optLink(std::string_view v, ProgramOptions *o, std::string *) {
    o->sim.linkPath = std::string(v);
    return !v.empty();
}

bool optRegs(std::string_view v, ProgramOptions *o, std::string *error) {
    RegisterFileSpec spec;
    // The address is read in o->form, which must therefore be final by now. Parsing into a local
    // spec means a refused value adds nothing to the list, and each accepted one appends another
    // device.
    if (!parseRegsOption(v, o->form, &spec, error))
        return false;
    o->sim.registerFiles.push_back(spec);
    return true;
}

bool optEeprom(std::string_view v, ProgramOptions *o, std::string *error) {
    EepromSpec spec;
    if (!parseEepromOption(v, o->form, &spec, error))
        return false;
    o->sim.eeproms.push_back(spec);
    return true;
}

// A number of at most max into *field; otherwise *error names the value.
template <typename T>
bool numberOption(std::string_view v, uint64_t max, T *field, const char *what, const char *expected,
                  std::string *error) {
    // The cast below narrows without a check, so the caller's max must fit in T. The field keeps
    // its old value when the number is refused.
    uint64_t n;
    if (!parseNumber(v, max, &n)) {
        *error = std::string("invalid ") + what + " '" + std::string(v) + "' (expected " + expected + ")";
        return false;
    }
    *field = static_cast<T>(n);
    return true;
}

// A share of line bytes, 0..1; otherwise *error names the value and the option.
bool rateOption(std::string_view v, const char *option, double *field, std::string *error) {
    if (parseRate(v, field))
        return true;
    *error = "invalid rate '" + std::string(v) + "' for " + option + " (expected 0..1, e.g. 0.01)";
    return false;
}

bool optFirmware(std::string_view v, ProgramOptions *o, std::string *error) {
    return numberOption(v, 0xFFFF, &o->sim.firmware, "firmware version", "0..65535, e.g. 200 for 2.00", error);
}

bool optCorrupt(std::string_view v, ProgramOptions *o, std::string *error) {
    return rateOption(v, "--corrupt", &o->sim.corruptRate, error);
}

bool optDrop(std::string_view v, ProgramOptions *o, std::string *error) {
    return rateOption(v, "--drop", &o->sim.dropRate, error);
}

bool optSeed(std::string_view v, ProgramOptions *o, std::string *error) {
    return numberOption(v, 0xFFFFFFFF, &o->sim.seed, "seed", "0..4294967295", error);
}

bool optWriteCycle(std::string_view v, ProgramOptions *o, std::string *error) {
    return numberOption(v, 10000, &o->sim.writeCycleMs, "write cycle", "0..10000 ms", error);
}

const ValueOption VALUE_OPTIONS[] = {
    {"--link", optLink},       {"--eeprom", optEeprom}, {"--regs", optRegs}, {"--firmware", optFirmware},
    {"--corrupt", optCorrupt}, {"--drop", optDrop},     {"--seed", optSeed}, {"--write-cycle", optWriteCycle},
};

// Each option without a value and what it sets.
struct FlagOption {
    const char *name;
    // A plain function pointer suffices because the lambdas in the table capture nothing. A flag
    // cannot fail, hence no return value.
    void (*apply)(ProgramOptions *o);
};

const FlagOption FLAG_OPTIONS[] = {
    {"--silent", [](ProgramOptions *o) { o->sim.silent = true; }},
    {"--no-pace", [](ProgramOptions *o) { o->sim.pace = false; }},
    {"--trace", [](ProgramOptions *o) { o->sim.trace = true; }},
    {"--8bit", [](ProgramOptions *o) { o->form = AddressForm::EightBit; }},
};

// ------------------------------------------------------------- commands

// What a command works on: the emulator, and the form its addresses take.
struct Control {
    // A reference, so a Control must not outlive its simulator; runControlCommand makes a new one
    // for each command.
    Simulator &sim;
    AddressForm form;
    std::string show(uint8_t addr8) const { return showAddress(addr8, form); }
    // The address in w, or false with the error line in *answer.
    bool address(const std::string &w, bool generalCall, uint8_t *addr8, std::string *answer) const {
        // parseAddress leaves its bare message in *answer, which option parsing prefixes with the
        // option name; here it gets the prefix that marks a failed command.
        if (parseAddress(w, form, generalCall, addr8, answer))
            return true;
        *answer = "error: " + *answer;
        return false;
    }
};

using CommandFn = std::string (*)(const Control &, const std::vector<std::string> &);

// The data bytes w[from..]; otherwise *answer is the error line naming the bad one.
bool parseBytes(const std::vector<std::string> &w, size_t from, std::vector<uint8_t> *out, std::string *answer) {
    // With no words from index from on, the loop does not run and the result is an empty list and
    // success; callers that need at least one byte must check the word count. After a failure,
    // *out still holds the bytes before the bad one.
    for (size_t i = from; i < w.size(); ++i) {
        uint64_t b;
        if (!parseNumber(w[i], 0xFF, &b)) {
            *answer = "error: invalid byte '" + w[i] + "' (expected 0..255 or 0x00..0xFF)";
            return false;
        }
        out->push_back(static_cast<uint8_t>(b));
    }
    return true;
}

std::string cmdWrite(const Control &c, const std::vector<std::string> &w) {
    uint8_t addr;
    std::string answer;
    // Only the address is required, so "write 0x57" passes on a write without data bytes.
    if (w.size() < 2)
        return "error: usage: write ADDR BYTE...";
    std::vector<uint8_t> bytes;
    // The short circuit matters: when the address is refused, the bytes are not parsed, and the
    // address error stays in answer.
    if (!c.address(w[1], true, &addr, &answer) || !parseBytes(w, 2, &bytes, &answer))
        return answer;
    if (!c.sim.externalWrite(addr, bytes))
        return "error: write to " + c.show(addr) + " not acknowledged";
    return "ok";
}

std::string cmdRead(const Control &c, const std::vector<std::string> &w) {
    uint8_t addr;
    uint64_t n;
    std::string answer;
    if (w.size() != 3)
        return "error: usage: read ADDR N";
    if (!c.address(w[1], true, &addr, &answer))
        return answer;
    if (!parseNumber(w[2], 65535, &n))
        return "error: invalid count '" + w[2] + "' (expected 0..65535)";
    std::vector<uint8_t> got;
    // The simulator may have filled part of got before failing, so the error line can say how far
    // the read came, such as 3 of 8 bytes.
    if (!c.sim.externalRead(addr, n, &got, READ_TIMEOUT_MS))
        return "error: read from " + c.show(addr) + " failed after " + std::to_string(got.size()) + " of " +
               std::to_string(n) + " bytes";
    // A successful read of 0 bytes answers a bare "ok", without a trailing space.
    return got.empty() ? "ok" : "ok " + hexBytes(got.data(), got.size());
}

std::string cmdFault(const Control &c, const std::vector<std::string> &w) {
    // Type 0 means that no fault was named: a wrong word count and a 0 from faultByName both end
    // in the usage line.
    const uint8_t type = w.size() == 2 ? faultByName(w[1]) : 0;
    if (type == 0)
        return "error: usage: fault bus-error|arb-loss|bus-timeout|busy";
    c.sim.injectNextMasterFault(type);
    return "ok";
}

std::string cmdDropZero(const Control &c, const std::vector<std::string> &w) {
    const bool inMasterWrite = w.size() == 2 && w[1] == "master-write";
    if (w.size() != 1 && !inMasterWrite)
        return "error: usage: drop-zero [master-write]";
    c.sim.dropNextHostZero(inMasterWrite);
    return inMasterWrite ? "ok the next 0x00 of a master write command from the host will be lost"
                         : "ok the next 0x00 body byte from the host will be lost";
}

std::string cmdSilent(const Control &c, const std::vector<std::string> &w) {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off"))
        return "error: usage: silent on|off";
    c.sim.setSilent(w[1] == "on");
    return "ok";
}

std::string cmdStall(const Control &c, const std::vector<std::string> &w) {
    const std::string range = "1.." + std::to_string(MAX_STALL_MS) + " ms";
    if (w.size() != 2)
        return "error: usage: stall MS (" + range + ")";
    uint64_t ms;
    // parseNumber checks only the upper limit, so 0 has to be refused here. The order also ensures
    // that ms is read only after it has been set.
    if (!parseNumber(w[1], MAX_STALL_MS, &ms) || ms < 1)
        return "error: invalid stall '" + w[1] + "' (expected " + range + ")";
    if (!c.sim.stall(static_cast<unsigned>(ms)))
        return "error: the adapter is not running";
    return "ok stall " + std::to_string(ms) + " ms";
}

std::string cmdFirmware(const Control &c, const std::vector<std::string> &w) {
    uint64_t v;
    if (w.size() != 2 || !parseNumber(w[1], 0xFFFF, &v))
        return "error: usage: firmware N (0..65535, e.g. 200 for 2.00)";
    c.sim.setFirmware(static_cast<unsigned>(v));
    return "ok";
}

std::string cmdDump(const Control &c, const std::vector<std::string> &w) {
    uint8_t addr;
    std::string answer;
    if (w.size() != 2)
        return "error: usage: dump ADDR";
    if (!c.address(w[1], false, &addr, &answer))
        return answer;
    // EEPROMs are asked first and register files only if that gives nothing, so an empty result
    // from both is what says that no device is there.
    std::vector<uint8_t> mem = c.sim.eepromContents(addr);
    if (mem.empty())
        mem = c.sim.registerContents(addr);
    if (mem.empty())
        return "error: no EEPROM or register file at " + c.show(addr);
    return "ok " + hexBytes(mem.data(), mem.size());
}

std::string cmdReg(const Control &c, const std::vector<std::string> &w) {
    uint8_t addr;
    uint64_t reg;
    std::string answer;
    // The command name, address and register take three words, so 1 to 256 data bytes make 4 to
    // 259 words. The upper limit is the size of a whole register file.
    if (w.size() < 4 || w.size() > 3 + 256)
        return "error: usage: reg ADDR REG BYTE... (1 to 256 bytes)";
    if (!c.address(w[1], false, &addr, &answer))
        return answer;
    if (!parseNumber(w[2], 0xFF, &reg))
        return "error: invalid register '" + w[2] + "' (expected 0x00..0xFF)";
    std::vector<uint8_t> bytes;
    if (!parseBytes(w, 3, &bytes, &answer))
        return answer;
    if (!c.sim.setRegisters(addr, static_cast<uint8_t>(reg), bytes))
        return "error: no register file at " + c.show(addr);
    return "ok";
}

std::string cmdSave(const Control &c, const std::vector<std::string> &w) {
    std::string error;
    if (w.size() != 1)
        return "error: usage: save";
    return c.sim.saveImages(&error) ? "ok" : "error: " + error;
}

std::string cmdStats(const Control &c, const std::vector<std::string> &) {
    // One copy supplies all the counters, so a response does not mix values from several calls.
    const Simulator::Stats s = c.sim.stats();
    return "ok frames-received=" + std::to_string(s.framesReceived) + " frames-sent=" + std::to_string(s.framesSent) +
           " resends=" + std::to_string(s.resends) + " racks-sent=" + std::to_string(s.racksSent) +
           " nacks-sent=" + std::to_string(s.nacksSent) + " checksum-errors=" + std::to_string(s.checksumErrors) +
           " resets=" + std::to_string(s.resets) + " bad-commands=" + std::to_string(s.badCommands) +
           " zeros-dropped=" + std::to_string(s.hostZerosDropped) + " stalls=" + std::to_string(s.stalls);
}

std::string cmdHelp(const Control &, const std::vector<std::string> &) {
    return "ok commands: write ADDR BYTE... | read ADDR N | reg ADDR REG BYTE... | fault NAME | drop-zero "
           "[master-write] | "
           "silent on|off | stall MS | firmware N | dump ADDR | save | stats | help";
}

struct ControlCommand {
    const char *name;
    CommandFn run;
};

// Names are matched exactly, case included. A handler gets the whole word list with its own name
// at w[0], so arguments start at w[1]. The lists in cmdHelp and usageText are separate strings and
// need the same change when a command is added.
const ControlCommand COMMANDS[] = {
    {"write", cmdWrite},   {"read", cmdRead},   {"fault", cmdFault},       {"drop-zero", cmdDropZero},
    {"silent", cmdSilent}, {"stall", cmdStall}, {"firmware", cmdFirmware}, {"reg", cmdReg},
    {"dump", cmdDump},     {"save", cmdSave},   {"stats", cmdStats},       {"help", cmdHelp},
};

}  // namespace

// Reads decimal, or hexadecimal after 0x or 0X. A leading zero does not mean octal: "010" is ten.
// *out is written only on success.
bool parseNumber(std::string_view text, uint64_t max, uint64_t *out) {
    int base = 10;
    // The size test leaves a lone "0x" unstripped; it is then read as decimal, stops at the x and
    // is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // from_chars takes no sign and no leading space, reports values beyond 64 bits through ec, and
    // stops at the first character that is not a digit. The ptr comparison turns such a stop into
    // a refusal, so "12ab" does not pass as 12.
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || v > max)
        return false;
    *out = v;
    return true;
}

// *addr8 receives the 8-bit form whichever form the text uses, so code past this point needs no
// knowledge of the user's choice. On failure only *error is written.
bool parseAddress(std::string_view text, AddressForm form, bool generalCall, uint8_t *addr8, std::string *error) {
    const std::string t(text);
    // Address 0 is the general call. It makes sense as the target of a transfer but not as a
    // device's own address, so the caller has to allow it.
    const uint64_t lowest = generalCall ? 0 : 1;
    uint64_t v = 0;
    const bool number = parseNumber(text, 0xFF, &v);
    if (form == AddressForm::SevenBit) {
        // A 7-bit address moves up by one bit to make room for the read/write bit: 0x57 becomes
        // 0xAE.
        if (number && v >= lowest && v <= 0x7F) {
            *addr8 = static_cast<uint8_t>(v << 1);
            return true;
        }
        // An even number above 0x7F is probably an 8-bit address typed in the wrong form, so 0xAE
        // gets the hint 0x57. Other bad input gets the plain range.
        if (number && v % 2 == 0 && v > 0x7F)
            *error = t + " is not a 7-bit address; did you mean " + hex(static_cast<uint8_t>(v >> 1)) + ", or --8bit?";
        else
            *error = "invalid address '" + t + "' (expected " + hex(static_cast<uint8_t>(lowest)) + "..0x7F)";
        return false;
    }
    // The upper limit needs no test: parseNumber has capped v at 0xFF, and the largest even value
    // below that is 0xFE.
    if (number && v >= lowest && v % 2 == 0) {
        *addr8 = static_cast<uint8_t>(v);
        return true;
    }
    // The reverse mix-up shows only when the number is odd: 0x57 gets the hint 0xAE. An even 7-bit
    // address such as 0x50 is also a valid 8-bit one and is accepted as that.
    if (number && v % 2 == 1 && v <= 0x7F)
        *error = t + " is not an 8-bit address; did you mean " + hex(static_cast<uint8_t>(v << 1)) +
                 ", or the 7-bit form without --8bit?";
    else
        *error = "invalid address '" + t + "' (expected " + hex(static_cast<uint8_t>(2 * lowest)) + "..0xFE, even)";
    return false;
}

// The inverse of parseAddress, so that messages show an address in the form the user types.
std::string showAddress(uint8_t addr8, AddressForm form) {
    return hex(form == AddressForm::SevenBit ? static_cast<uint8_t>(addr8 >> 1) : addr8);
}

bool parseEepromOption(std::string_view text, AddressForm form, EepromSpec *out, std::string *error) {
    const size_t c1 = text.find(':');
    // The parts left out of the text keep the defaults of EepromSpec. *out is assigned only after
    // every check has passed.
    EepromSpec spec;
    // Without a colon c1 is npos, and substr(0, npos) is the whole text, so a bare address needs
    // no separate case.
    if (!parseAddress(text.substr(0, c1), form, false, &spec.addr8, error)) {
        *error = "--eeprom: " + *error;
        return false;
    }
    if (c1 != std::string_view::npos) {
        const std::string_view rest = text.substr(c1 + 1);
        // Only the first two colons separate parts; a later one belongs to the image path.
        const size_t c2 = rest.find(':');
        spec.type = std::string(rest.substr(0, c2));
        if (c2 != std::string_view::npos)
            spec.imagePath = std::string(rest.substr(c2 + 1));
    }
    const ChipType *chip = findEeprom(spec.type);
    if (chip == nullptr) {
        *error = "unknown EEPROM type '" + spec.type + "' (expected " + eepromNames() + ")";
        return false;
    }
    // A chip that answers several addresses takes the address bits it
    // reads as memory address bits: they must be clear in ADDR.
    const uint32_t span = deviceAddresses(*chip);
    // Bus addresses are two apart in 8-bit form, hence 2 * span. With a span of 8, 0x52 is held as
    // 0xA4, which leaves 4 modulo 16 and is refused; with a span of 1 any even address passes.
    if (spec.addr8 % (2 * span) != 0) {
        // Rounding down gives the range offered as an example: 0xA4 becomes 0xA0, and with a span
        // of 8 the message shows 0x50..0x57 in 7-bit form.
        const uint8_t base = static_cast<uint8_t>(spec.addr8 - spec.addr8 % (2 * span));
        *error = "--eeprom: " + showAddress(spec.addr8, form) + " does not suit a " + chip->name + ", which answers " +
                 std::to_string(span) + " addresses from a multiple of " +
                 std::to_string(form == AddressForm::SevenBit ? span : 2 * span) + " (e.g. " + showAddress(base, form) +
                 ".." + showAddress(static_cast<uint8_t>(base + 2 * (span - 1)), form) + ")";
        return false;
    }
    *out = spec;
    return true;
}

bool parseRegsOption(std::string_view text, AddressForm form, RegisterFileSpec *out, std::string *error) {
    // There is no type part here, so everything after the first colon is the image path, further
    // colons included.
    const size_t colon = text.find(':');
    RegisterFileSpec spec;
    if (!parseAddress(text.substr(0, colon), form, false, &spec.addr8, error)) {
        *error = "--regs: " + *error;
        return false;
    }
    if (colon != std::string_view::npos)
        spec.imagePath = std::string(text.substr(colon + 1));
    *out = spec;
    return true;
}

std::string usageText() {
    // A raw string, printed as it stands. Its limits and defaults are typed in rather than taken
    // from the constants and tables, so a change there, to MAX_STALL_MS for instance, has to be
    // repeated here.
    return R"(Usage: vantik-sim [options]
Emulates a Vantik I2C host adapter on a pseudo-terminal. Prints the device
path (/dev/pts/N) alone on the first line, then serves until SIGINT or SIGTERM,
saves the images and exits 0 (1 when an image could not be saved).

Addresses, in the options and the control input, are 7-bit (0x01..0x7F, as
i2c-tools write them: the 24C02 of memverify is 0x57) unless --8bit is given.

Options:
  --link PATH             also make PATH a symbolic link to the device; one
                          to a device that is there (another vantik-sim's)
                          is kept and the start fails; removed at exit if
                          still ours
  --eeprom ADDR[:TYPE[:IMAGE]]
                          an EEPROM at ADDR, TYPE 24c01, 24c02 (default),
                          24c04, 24c08, 24c16 (one address byte), 24c32,
                          24c64, 24c128, 24c256 or 24c512 (two); a 24c04,
                          24c08 or 24c16 takes memory address bits 8..10
                          from the device address and answers 2, 4 or 8
                          addresses from ADDR, a multiple of that count, one
                          256-byte block each (a 24c16 at 0x50: 0x50..0x57);
                          IMAGE, a raw binary file of at most the EEPROM's
                          size, is loaded at start if it exists and saved at
                          exit (written whole, then renamed). Repeatable.
                          Without it and --regs: one 24C02 at 0x57.
  --regs ADDR[:IMAGE]     a register file at ADDR: 256 registers of 8 bits
                          behind an 8-bit pointer (a write's first byte sets
                          it, data bytes and reads move it on, 0xFF wraps to
                          0x00); IMAGE as for --eeprom. Repeatable.
  --8bit                  addresses are the library's 8-bit write addresses
                          (even, 0x02..0xFE: the 24C02 of memverify is 0xAE)
  --firmware N            firmware version to report (default 200 = 2.00)
  --silent                answer nothing at all
  --corrupt RATE          corrupt this share of line bytes, both directions
  --drop RATE             drop this share of line bytes, both directions
  --seed N                seed of the line faults (default 1)
  --write-cycle MS        EEPROM write cycle (default 5)
  --no-pace               do not pace the line (19200 bit/s) and the bus
  --trace                 decoded traffic on standard error
  --help                  this text

Control input (standard input, one command a line of at most 4096 bytes; one
response line each, "ok ..." or "error: ..."; end of input does not stop the
program):
  write ADDR BYTE...      external master writes; to the adapter's own
                          address (or 0x00 with general call) it reaches the host
  read ADDR N             external master reads N bytes (the host serves reads
                          from the adapter's own address within 2 s)
  reg ADDR REG BYTE...    set a register file's registers from REG on
  dump ADDR               an EEPROM's or a register file's whole contents in
                          hexadecimal (any address of a 24c04..24c16: all
                          its blocks)
  fault bus-error|arb-loss|bus-timeout|busy
                          answer the next master command with this fault
  drop-zero [master-write]
                          lose the next 0x00 body byte of a frame from the
                          host, once (the frame's sum still holds, so the
                          shortened command is taken as good); master-write:
                          the next 0x00 of a master write command
  silent on|off           stop or resume answering
  stall MS                the adapter hangs for MS ms (1..600000): it takes
                          in and sends nothing, its timers stand still and the
                          host's bytes wait, none lost; then the timers that
                          came due fire before the waiting bytes are handled
  firmware N              change the reported firmware version
  save                    save the images now
  stats                   line counters (zeros-dropped counts drop-zero,
                          stalls the stalls begun)
  help                    list the commands

Example:
  vantik-sim --eeprom 0x57:24c02:/tmp/ee.bin --link /tmp/vantik &
  BUSLINK_COM1=/tmp/vantik memverify
  vantik-sim --8bit --eeprom 0xAE:24c02:/tmp/ee.bin   # the same, 8-bit form
)";
}

// Returns 0 with *options filled, 1 with the help text in *message, or 2 with an error in
// *message. *options is untouched unless the result is 0.
int parseOptions(int argc, char **argv, ProgramOptions *options, std::string *message) {
    ProgramOptions program;
    // Values are applied once all flags are known, so that --8bit holds for
    // every address wherever it stands.
    std::vector<std::pair<const ValueOption *, std::string>> values;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Help returns as soon as it is reached. Values seen earlier have not been applied yet, so
        // a bad one does not prevent it, but an unknown option before it does.
        if (arg == "--help" || arg == "-h") {
            *message = usageText();
            return 1;
        }
        const FlagOption *flag = nullptr;
        // Flags are compared before any '=' is split off, so "--trace=1" matches no flag and ends
        // as an unknown option.
        for (const FlagOption &f : FLAG_OPTIONS)
            if (arg == f.name)
                flag = &f;
        if (flag != nullptr) {
            flag->apply(&program);
            continue;
        }
        std::string value;
        bool hasValue = false;
        const size_t eq = arg.find('=');
        // Only the first '=' splits, so a value may contain more of them: "--link=/tmp/a=b" gives
        // "/tmp/a=b".
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        const ValueOption *opt = nullptr;
        for (const ValueOption &v : VALUE_OPTIONS)
            if (arg == v.name)
                opt = &v;
        if (opt == nullptr) {
            *message = "unknown option '" + arg + "' (see --help)";
            return 2;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                *message = "option " + arg + " needs a value (see --help)";
                return 2;
            }
            // The next argument is taken whatever it looks like, even if it starts with "--", and
            // advancing i keeps the loop from reading it again as an option.
            value = argv[++i];
        }
        values.emplace_back(opt, value);
    }
    // Values are applied in the order given, so a repeated --seed replaces the earlier one while
    // repeated --eeprom and --regs add devices. The first refusal ends parsing.
    for (const auto &[opt, value] : values) {
        std::string error = "invalid value '" + value + "' for " + opt->name;
        if (!opt->apply(value, &program, &error)) {
            *message = error;
            return 2;
        }
    }
    *options = program;
    return 0;
}

// Returns one response without a newline, or an empty string for a blank or comment line, which
// has no response.
std::string runControlCommand(Simulator &sim, const std::string &line, AddressForm form) {
    const std::vector<std::string> w = words(line);
    // Extraction with >> yields no empty words, so once w has an element, w[0][0] exists.
    if (w.empty() || w[0][0] == '#')
        return "";
    // Responses quote the words they refuse: a control byte in one would
    // reach the reader (a NUL ends the line early for a C reader).
    for (size_t i = 0; i < line.size(); ++i) {
        // isspace is undefined for negative values other than EOF, which a plain char can hold for
        // bytes from 0x80 up.
        const auto b = static_cast<unsigned char>(line[i]);
        // Control bytes that count as whitespace pass because words drops them, so a line ending
        // in a carriage return still works. Bytes from 0x80 up pass too.
        if ((b < 0x20 && std::isspace(b) == 0) || b == 0x7F)
            return "error: invalid byte " + hex(b) + " at column " + std::to_string(i + 1) +
                   " (expected a command, see help)";
    }
    const Control control{sim, form};
    for (const ControlCommand &c : COMMANDS)
        if (w[0] == c.name)
            return c.run(control, w);
    return "error: unknown command '" + w[0] + "' (try help)";
}

// Input may be cut anywhere: pending_ carries an unfinished line over to the next call, and one
// call can return no line or several.
std::vector<ControlLines::Line> ControlLines::feed(std::string_view data) {
    std::vector<Line> lines;
    while (!data.empty()) {
        const size_t nl = data.find('\n');
        const std::string_view part = data.substr(0, nl);
        if (!discarding_) {
            // The length is checked before appending, so pending_ cannot grow past the limit, and
            // a line of exactly the limit is accepted. With a limit of 4096, pieces of 3000 and
            // 2000 bytes without a newline give one overlong entry at the second piece; the rest
            // is skipped up to the newline.
            if (pending_.size() + part.size() > MAX_CONTROL_LINE) {
                lines.push_back(Line{"", true});
                pending_.clear();
                discarding_ = true;
            } else {
                pending_.append(part);
            }
        }
        if (nl == std::string_view::npos)
            break;
        // An overlong line was reported when it crossed the limit, so its newline only ends the
        // skipping and adds no second entry.
        if (!discarding_)
            lines.push_back(Line{std::move(pending_), false});
        // A moved-from string has an unspecified value, so it must be cleared before the next line
        // is appended.
        pending_.clear();
        discarding_ = false;
        data.remove_prefix(nl + 1);
    }
    return lines;
}

// For the end of input: a last line without a newline is still delivered, while an empty or
// already reported one adds nothing. Clearing both members leaves the object ready for new input.
std::vector<ControlLines::Line> ControlLines::finish() {
    std::vector<Line> lines;
    if (!discarding_ && !pending_.empty())
        lines.push_back(Line{std::move(pending_), false});
    pending_.clear();
    discarding_ = false;
    return lines;
}

}  // namespace vantiksim
