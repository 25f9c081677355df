// What detect probes and how, as i2cdetect does it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "args.h"

namespace tools {

// How one address is probed.
enum class ProbeMethod {
    QuickWrite,  // address-only write: the device acknowledges its address
    ReadByte,    // one-byte read: changes nothing in a device
};

// What the command line asks for: i2cdetect's default mode, -q or -r.
enum class ProbeMode { Auto, QuickWrite, ReadByte };

// The method for a 7-bit address. Auto reads at 0x30..0x37 and 0x50..0x5f,
// where a quick write can corrupt some EEPROMs (it looks like the start of a
// write with a data bit of 0), and writes elsewhere, where some write-only
// devices would hang the bus on a read. The general call address 0x00
// takes no read, so it is always written to.
ProbeMethod probeMethod(uint8_t addr7, ProbeMode mode);

// The 7-bit addresses to scan, both included.
struct ScanRange {
    uint8_t first;
    uint8_t last;
};

// The default range is 0x08..0x77, with all (-a) 0x00..0x7f; FIRST and LAST
// from positionals (none or two) must lie within it, LAST not below FIRST.
Parsed<ScanRange> scanRange(const std::vector<std::string> &positionals, bool all);

// -q and -r: each forces its method; both together are an error.
Parsed<ProbeMode> probeMode(bool quickWrite, bool read);

}  // namespace tools
