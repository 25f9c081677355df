/*
 * Looks up named bus faults in a fixed table and decides, byte by byte, what a line loses or
 * alters. pass() draws from a generator seeded per direction, so its outcome depends on the seed,
 * the rates and the order of calls, not on time.
 */
#include "faults.h"

#include <array>

#include "vantiksim.h"

namespace vantiksim {

namespace {

constexpr std::array<NamedFault, 4> MASTER_FAULTS = {{
    {"bus-error", HA_BUS_ERROR},
    {"arb-loss", HA_ARB_LOSS},
    {"bus-timeout", HA_BUS_TIMEOUT},
    {"busy", HA_BUSY},
}};

}  // namespace

uint8_t faultByName(std::string_view name) {
    for (const NamedFault &f : MASTER_FAULTS)
        if (name == f.name)
            return f.haType;
    return 0;
}

bool isMasterFault(uint8_t haType) {
    for (const NamedFault &f : MASTER_FAULTS)
        if (haType == f.haType)
            return true;
    return false;
}

LineFaults::LineFaults(double corruptRate, double dropRate, uint32_t seed, uint32_t direction)
    : corrupt(corruptRate), drop(dropRate),
      state((static_cast<uint64_t>(seed) << 32) ^ (0x9E3779B97F4A7C15ull * (direction + 1))) {}

uint64_t LineFaults::next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The top 53 bits scaled by 2^-53 give a value from 0 up to but not including 1, so a rate of 1
// hits every byte and a rate of 0 none.
double LineFaults::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

bool LineFaults::pass(uint8_t *b) {
    if (corrupt <= 0 && drop <= 0)
        return true;
    if (uniform() < drop)
        return false;
    if (uniform() < corrupt)
        *b = static_cast<uint8_t>(*b ^ (1 + next() % 255));  // non-zero: the byte always changes
    return true;
}

}  // namespace vantiksim
