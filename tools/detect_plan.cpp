// The probe table of detect.
#include "detect_plan.h"

#include "format.h"

namespace tools {

namespace {

// The ranges i2cdetect reads in its default mode: EEPROMs (0x50..0x5f) and
// the write-protect switches of some of them (0x30..0x37).
struct ReadRange {
    uint8_t first, last;
};
constexpr ReadRange READ_RANGES[] = {{0x30, 0x37}, {0x50, 0x5F}};

constexpr ScanRange DEFAULT_RANGE = {0x08, 0x77};
constexpr ScanRange ALL_RANGE = {0x00, 0x7F};

}  // namespace

ProbeMethod probeMethod(uint8_t addr7, ProbeMode mode) {
    // Tested before the mode, so even a forced ReadByte yields a quick write at this address.
    if (addr7 == 0x00)
        return ProbeMethod::QuickWrite;
    switch (mode) {
    case ProbeMode::QuickWrite:
        return ProbeMethod::QuickWrite;
    case ProbeMode::ReadByte:
        return ProbeMethod::ReadByte;
    // Auto leaves the switch for the range table, while a forced mode has already returned, so the
    // table cannot override -q or -r. In Auto, 0x37 is read and 0x38 gets a quick write.
    case ProbeMode::Auto:
        break;
    }
    for (const ReadRange &r : READ_RANGES)
        if (addr7 >= r.first && addr7 <= r.last)
            return ProbeMethod::ReadByte;
    return ProbeMethod::QuickWrite;
}

Parsed<ScanRange> scanRange(const std::vector<std::string> &positionals, bool all) {
    using Result = Parsed<ScanRange>;
    // These bounds are both the answer when no positionals are given and the limits that FIRST and
    // LAST are checked against.
    const ScanRange bounds = all ? ALL_RANGE : DEFAULT_RANGE;
    if (positionals.empty())
        return Result::ok(bounds);
    if (positionals.size() != 2)
        return Result::fail("Error: detect takes FIRST and LAST together (usage: buslink detect [-a] [-q|-r] "
                            "[FIRST LAST])");
    // A value that only -a allows says so.
    const auto bound = [&](const std::string &text, const char *what) {
        Parsed<uint32_t> v = parseNumber(text, what, bounds.first, bounds.last);
        // The second parse only finds out whether -a would have accepted the value. Without -a,
        // 0x03 fails 0x08..0x77 but passes 0x00..0x7f, so the hint is added; 0x90 fails both and
        // keeps the plain error.
        if (!v && !all && parseNumber(text, what, ALL_RANGE.first, ALL_RANGE.last))
            v.error += "; -a scans 0x00..0x7f";
        return v;
    };
    const Parsed<uint32_t> first = bound(positionals[0], "FIRST");
    if (!first)
        return Result::fail(first.error);
    const Parsed<uint32_t> last = bound(positionals[1], "LAST");
    if (!last)
        return Result::fail(last.error);
    // Equal values pass and scan a single address.
    if (*last < *first)
        return Result::fail("Error: LAST " + hex(*last, 2) + " is below FIRST " + hex(*first, 2));
    // The casts lose nothing, since both values passed a check against at most 0x7f.
    return Result::ok({static_cast<uint8_t>(*first), static_cast<uint8_t>(*last)});
}

Parsed<ProbeMode> probeMode(bool quickWrite, bool read) {
    if (quickWrite && read)
        return Parsed<ProbeMode>::fail("Error: -q and -r cannot be combined: each forces one probe method");
    return Parsed<ProbeMode>::ok(quickWrite ? ProbeMode::QuickWrite : read ? ProbeMode::ReadByte : ProbeMode::Auto);
}

}  // namespace tools
