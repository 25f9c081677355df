// The chip probe: reads that tell a chip's address width and size apart.
#include "eeprom_probe.h"

#include <algorithm>
#include <optional>

namespace tools {

namespace {

constexpr uint32_t PROBE_BYTES = 16;
constexpr uint32_t DEVICE_BLOCK = 256;  // memory behind one device address of a one-address-byte chip
// Where two memory probes of one address byte read: far enough apart to
// hold different bytes, both inside the smallest chip.
constexpr uint32_t FIRST_PROBE = 0x00;
constexpr uint32_t SECOND_PROBE = 0x10;
// The largest chips of each width: the bounds of a size probe when the
// given type has the other width.
constexpr uint32_t MAX_ONE_BYTE_SIZE = 2048;
constexpr uint32_t MAX_TWO_BYTE_SIZE = 65536;
// Two-byte chips start at 4096 bytes; a probe at half of that shows that
// memory differs from memory 0 at all.
constexpr uint32_t LOWEST_TWO_BYTE_PROBE = 2048;

using Bytes = std::vector<uint8_t>;

// The reads of one probe; the first that fails ends it.
struct Reader {
    uint8_t base8;
    link::Result failure;  // of the read that failed, if one did

    // PROBE_BYTES from memory address mem sent as count bytes, at device
    // address dev8; nothing when the read failed.
    std::optional<Bytes> read(uint8_t dev8, uint32_t mem, uint8_t count) {
        Bytes out;
        const link::Result r = link::writeRead(dev8, registerBytes(mem, count), PROBE_BYTES, out);
        if (!r.ok()) {
            failure = r;
            return std::nullopt;
        }
        return out;
    }
    std::optional<Bytes> read(uint32_t mem, uint8_t count) { return read(base8, mem, count); }
};

bool uniform(const Bytes &b) {
    return std::all_of(b.begin(), b.end(), [&](uint8_t x) { return x == b.front(); });
}

bool isNack(const link::Result &r) { return r.outcome == link::Outcome::Failed && r.code == I2C_SLAVE_NACK; }

// The address bytes the chip takes (1 or 2), 0 when the reads cannot tell,
// or nothing when one failed. Only one-byte addresses are sent: a chip of
// one takes them, a chip of two waits for its second byte, and neither
// gets a data byte.
std::optional<uint8_t> probeWidth(Reader &reader) {
    const std::optional<Bytes> a = reader.read(FIRST_PROBE, 1);
    const std::optional<Bytes> b = a ? reader.read(SECOND_PROBE, 1) : std::nullopt;
    const std::optional<Bytes> c = b ? reader.read(FIRST_PROBE, 1) : std::nullopt;
    const std::optional<Bytes> d = c ? reader.read(SECOND_PROBE, 1) : std::nullopt;
    if (!d)
        return std::nullopt;
    if (*a != *c || *b != *d)
        return 2;
    return *a != *b ? 1 : 0;
}

// A one-address-byte chip's size up to limit: a block whose device address
// does not answer ends the memory, and a 24c01 reads memory 0x80 as 0x00.
// limit when nothing ends it sooner; nothing when a read failed otherwise.
std::optional<uint32_t> probeOneByteSize(Reader &reader, uint32_t limit, std::string &evidence) {
    for (uint32_t block = 1; block * DEVICE_BLOCK < limit; block *= 2) {
        const auto dev8 = static_cast<uint8_t>(reader.base8 + 2 * block);
        if (reader.read(dev8, 0, 1))
            continue;
        if (!isNack(reader.failure))
            return std::nullopt;
        evidence = "it does not answer at " + addressText(dev8) + ", where memory " + hex(block * DEVICE_BLOCK, 4) +
                   " would be";
        limit = block * DEVICE_BLOCK;
        break;
    }
    constexpr uint32_t SMALLEST = 128;  // a 24c01: seven address bits
    if (limit <= SMALLEST)
        return limit;
    const std::optional<Bytes> low = reader.read(0, 1), high = low ? reader.read(SMALLEST, 1) : std::nullopt;
    if (!high)
        return std::nullopt;
    if (*low == *high && !uniform(*low)) {
        evidence = "memory " + hex(SMALLEST, 4) + " reads as memory 0x0000: it wraps round at " +
                   std::to_string(SMALLEST) + " bytes (or its contents repeat so)";
        return SMALLEST;
    }
    return limit;
}

// A two-address-byte chip's size up to limit: the smallest size from which
// on every power of two reads as memory 0 while half of it does not. 0
// when nothing shows it; nothing when a read failed.
std::optional<uint32_t> probeTwoByteSize(Reader &reader, uint32_t limit, std::string &evidence) {
    const std::optional<Bytes> zero = reader.read(0, 2);
    if (!zero)
        return std::nullopt;
    if (uniform(*zero))
        return 0;
    uint32_t wrap = 0;  // the smallest probe from which on all read as memory 0
    for (uint32_t at = limit / 2; at >= LOWEST_TWO_BYTE_PROBE; at /= 2) {
        const std::optional<Bytes> there = reader.read(at, 2);
        if (!there)
            return std::nullopt;
        if (*there != *zero)
            break;
        wrap = at;
    }
    if (wrap == 0)
        return limit;
    if (wrap == LOWEST_TWO_BYTE_PROBE)
        return 0;  // alike down to the smallest chip's half: no sign either way
    evidence = "memory " + hex(wrap, 4) + " reads as memory 0x0000: it wraps round at " + std::to_string(wrap) +
               " bytes (or its contents repeat so)";
    return wrap;
}

const EepromType *typeOf(uint8_t addressBytes, uint32_t size) {
    for (const EepromType &t : eeprom::TYPES)
        if (t.addressBytes == addressBytes && t.size == size)
            return &t;
    return nullptr;
}

std::string widthText(uint8_t addressBytes) { return addressBytes == 1 ? "one address byte" : "two address bytes"; }

}  // namespace

ChipProbe probeChip(const EepromTarget &target) {
    const EepromType &type = *target.type;
    ChipProbe probe;
    Reader reader{target.base8, {}};
    const uint64_t troubles = link::lineTroubles();
    const std::optional<uint8_t> width = probeWidth(reader);
    if (!width || *width == 0)
        return probe;
    probe.addressBytes = *width;
    const bool sameWidth = *width == type.addressBytes;
    const uint32_t limit = sameWidth ? type.size : *width == 1 ? MAX_ONE_BYTE_SIZE : MAX_TWO_BYTE_SIZE;
    std::string sizeEvidence;
    const std::optional<uint32_t> size =
        *width == 1 ? probeOneByteSize(reader, limit, sizeEvidence) : probeTwoByteSize(reader, limit, sizeEvidence);
    // Reads that met a garbled frame or a resend prove nothing.
    if (link::lineTroubles() != troubles)
        return ChipProbe{};
    if (!size && sameWidth)
        return probe;
    probe.size = size.value_or(0);
    if (sameWidth && probe.size == type.size) {
        probe.verdict = ChipProbe::Verdict::Fits;
        return probe;
    }
    if (sameWidth && probe.size == 0) {
        probe.verdict = ChipProbe::Verdict::Fits;  // the width fits; the size showed nothing
        return probe;
    }
    probe.verdict = ChipProbe::Verdict::Mismatch;
    probe.fits = typeOf(*width, probe.size);
    probe.evidence = sameWidth
                         ? sizeEvidence
                         : "it takes " + widthText(*width) + ", not " + widthText(type.addressBytes) +
                               (*width == 1 ? " (reads of memory 0x00 and 0x10 with one address byte repeat exactly)"
                                            : " (reads with one address byte do not repeat: it waits for a second)") +
                               (sizeEvidence.empty() ? "" : "; " + sizeEvidence);
    return probe;
}

int refuseWrongChip(Context &ctx, const EepromTarget &target) {
    const ChipProbe probe = probeChip(target);
    static const char *const VERDICTS[] = {"fits", "mismatch", "unknown"};
    Json found = Json::object().set("verdict", VERDICTS[static_cast<int>(probe.verdict)]);
    if (probe.addressBytes)
        found.set("address_bytes", probe.addressBytes);
    if (probe.size)
        found.set("size", probe.size);
    if (probe.fits)
        found.set("fits", probe.fits->name);
    ctx.json.set("chip_probe", found);
    if (probe.verdict != ChipProbe::Verdict::Mismatch)
        return 0;
    link::close();
    const std::string given = target.type->name;
    std::string fits;
    if (probe.fits)
        fits = "it looks like a " + std::string(probe.fits->name) + " (--device " + probe.fits->name + ")";
    else
        fits = probe.addressBytes == 1 ? "it looks like one of 24c01..24c16" : "it looks like one of 24c32..24c512";
    return ctx.usage("Error: the chip at " + addressText(target.base8) + " is not a " + given + ": " + probe.evidence +
                     "; " + fits + "; give --force to use it as a " + given + " all the same");
}

}  // namespace tools
