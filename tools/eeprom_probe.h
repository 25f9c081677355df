// What a 24Cxx chip shows of its address width and size through reads
// alone, so that a command does not trust a wrong --device: a chip read
// with the wrong count of address bytes gives bytes from wherever its
// address counter was, and one written so is corrupted.
#pragma once

#include <string>

#include "cli.h"
#include "eeprom_ops.h"

namespace tools {

struct ChipProbe {
    enum class Verdict {
        Fits,      // nothing the reads showed contradicts the type
        Mismatch,  // the chip does not behave as the type: evidence says how
        Unknown,   // the reads could not tell (memory alike everywhere, a noisy line, a failed read)
    };
    Verdict verdict = Verdict::Unknown;
    uint8_t addressBytes = 0;          // the address bytes the chip takes; 0 when not found
    uint32_t size = 0;                 // the chip's size where found; 0 when not
    const EepromType *fits = nullptr;  // Mismatch: the table's type of that width and size, if one
    std::string evidence;              // Mismatch: what the reads showed, for the message
};

// Probes the chip at target.base8 on the open link with reads only. A
// memory address of two bytes goes only to a chip that has shown that it
// takes two, so no byte ever reaches a chip as data. The width: a chip of
// one address byte reads memory 0x00 and 0x10 alike each time; one of two
// does not take a lone byte as an address and reads on from its counter.
// The size: a smaller chip wraps round, so memory at its size reads as
// memory 0, and a 24c04..24c16 answers one device address per 256 bytes.
// Memory that holds the same bytes everywhere (an erased chip) shows
// neither: Unknown, as for reads that failed or met line errors.
ChipProbe probeChip(const EepromTarget &target);

// Before a command trusts --device: probes the chip and, on a mismatch,
// reports it with the type that fits and returns EXIT_USAGE (the link
// closed); 0 to go on. The probe's findings go into the JSON document.
int refuseWrongChip(Context &ctx, const EepromTarget &target);

}  // namespace tools
