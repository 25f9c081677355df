// buslink dump: an i2cdump table of a device's registers or memory.
#include "cli.h"
#include "eeprom_device.h"
#include "eeprom_probe.h"

namespace tools {

namespace {

// Reads a stretch of a device's registers and shows it as a byte or word table, or as an array
// with --json. dumpSpan first settles which addresses exist, dumpRange then fits the requested
// registers into them, and runDump reads those block by block into one buffer that is formatted at
// the end. Both helpers work before the link opens, so a bad range costs no bus traffic. The
// checked reads are bracketed by beginReads and endReads, both of which need the link open.
constexpr const char *USAGE =
    "dump ADDR [MODE] [-r FIRST-LAST | --offset N --len N] [--addr-bytes 1|2] [--device TYPE]";
// One combined write-then-read per block; blocks start on multiples of it.
constexpr uint32_t DUMP_BLOCK = 256;

// The addresses a dump may cover. A memory named with --device bounds them
// by its size: past its end a chip wraps round, and its first bytes would
// show under addresses it does not have.
struct DumpSpan {
    uint8_t addressBytes;
    // A count, not the last address: 256 when one address byte is sent and no smaller memory is
    // named.
    uint32_t size;
    const EepromType *type;  // null without --device
};

Parsed<DumpSpan> dumpSpan(const Invocation &inv, const RegisterDevice &dev) {
    const std::optional<std::string> name = inv.value("--device");
    if (!name)
        return Parsed<DumpSpan>::ok({dev.addressBytes, maxRegister(dev.addressBytes) + 1, nullptr});
    const EepromType *type = eeprom::findType(*name);
    if (type == nullptr) {
        std::string list;
        for (const EepromType &t : eeprom::TYPES)
            list += (list.empty() ? "" : ", ") + std::string(t.name);
        return Parsed<DumpSpan>::fail("Error: unknown device type '" + *name + "' (expected " + list + ")");
    }
    // Compares only when --addr-bytes was really given. Its default is 1, so without this test a
    // 24c64 named by --device alone would be refused.
    if (inv.value("--addr-bytes") && dev.addressBytes != type->addressBytes)
        return Parsed<DumpSpan>::fail("Error: a " + std::string(type->name) + " takes " +
                                      std::to_string(type->addressBytes) + " address byte(s), not " +
                                      std::to_string(dev.addressBytes));
    const uint32_t reach = maxRegister(type->addressBytes) + 1;  // one device address of a 24c04..24c16
    // The smaller limit wins: a 24c01 gives its 128 bytes, while a 24c16 gives 256 of its 2048, as
    // one address byte reaches no further at one device address.
    return Parsed<DumpSpan>::ok({type->addressBytes, std::min(type->size, reach), type});
}

// The registers to dump: --offset and --len, or -r FIRST-LAST as i2cdump
// takes it; a range past the end of a memory named with --device is cut
// there, warned.
struct DumpRange {
    uint32_t offset;
    uint32_t length;
};

// On success offset + length stays within span.size, which the read loop relies on.
Parsed<DumpRange> dumpRange(const Context &ctx, const DumpSpan &span) {
    using Result = Parsed<DumpRange>;
    const Invocation &inv = ctx.inv;
    // The reach of the address bytes, which may exceed a named memory's size. Using it as the
    // upper limit lets an overlong request get as far as the trimming below instead of being
    // refused as out of range.
    const uint32_t wide = maxRegister(span.addressBytes) + 1;
    uint32_t offset, length;
    if (const std::optional<std::string> r = inv.value("-r")) {
        if (inv.has("--offset") || inv.has("--len"))
            return Result::fail("Error: -r FIRST-LAST gives the range; leave out --offset and --len");
        const Parsed<RegisterRange> range = parseRegisterRange(*r, wide - 1);
        if (!range)
            return Result::fail(range.error);
        offset = range->first;
        // Both ends are included: 0x00-0x07 is 8 registers.
        length = range->last - range->first + 1;
    } else {
        const Parsed<uint32_t> o = optionNumber(inv, "--offset", 0, span.size - 1, 0);
        if (!o)
            return Result::fail(o.error);
        const uint32_t room = span.size - *o;
        // For a 24c01 at offset 0x40, room is 64: the default length is 64, yet --len may be up to
        // 192, and --len 100 is later cut to 64 with a warning. Without --device the limit is room
        // itself, so nothing is left to cut.
        const Parsed<uint32_t> n =
            optionNumber(inv, "--len", 1, span.type ? wide - *o : room, std::min(DUMP_BLOCK, room));
        if (!n)
            return Result::fail(n.error);
        offset = *o;
        length = *n;
    }
    // Matters for -r, whose first register is checked only against the address reach: a 24c01 with
    // -r 0x80-0x8f stops here. It must come before the subtraction below, which is unsigned and
    // would wrap round for an offset past the end.
    if (span.type && offset >= span.size)
        return Result::fail("Error: the " + std::string(span.type->name) + " ends at " + hex(span.size - 1));
    if (span.type && length > span.size - offset) {
        std::fprintf(ctx.err, "Warning: the %s ends at %s; the dump stops there instead of showing it wrap round\n",
                     span.type->name, hex(span.size - 1).c_str());
        // A 24c01 with -r 0x70-0x8f asks for 32 bytes from 112; 128 - 112 leaves 16, so 0x70..0x7f
        // is dumped.
        length = span.size - offset;
    }
    return Result::ok({offset, length});
}

int runDump(Context &ctx) {
    const Invocation &inv = ctx.inv;
    const Parsed<RegisterDevice> dev = registerDevice(ctx, 1, 2, USAGE, true);
    if (!dev)
        return ctx.usage(dev.error);
    Mode mode = Mode::Default;
    if (inv.positionals.size() > 1) {
        const Parsed<Mode> m = parseMode(inv.positionals[1], "bwi");
        if (!m)
            return ctx.usage(m.error);
        mode = *m;
    }
    const Parsed<DumpSpan> span = dumpSpan(inv, *dev);
    if (!span)
        return ctx.usage(span.error);
    const Parsed<DumpRange> range = dumpRange(ctx, *span);
    if (!range)
        return ctx.usage(range.error);
    const uint32_t offset = range->offset, length = range->length;
    if (const int status = openLink(ctx))
        return status;
    // The probe needs a type to compare the chip with, so it runs only with --device, and before
    // the first block is read.
    if (span->type && !inv.has("--force"))
        if (const int status = refuseWrongChip(ctx, {span->type, dev->addr8}))
            return status;
    CheckedReads reads = beginReads(ctx);
    // Blocks of up to 256 bytes in one read each; in modes b and w one read
    // per register, for devices whose register pointer does not move on.
    const bool perRegister = mode == Mode::Byte || mode == Mode::Word;
    // Collects every block before anything is printed, so a read that fails part way shows no
    // table.
    std::vector<uint8_t> data;
    for (uint32_t done = 0; done < length;) {
        const uint32_t reg = offset + done;
        // In block mode a first read from an unaligned register is short: 256 bytes from 0x1f80
        // are read as 128 up to 0x1fff, then 128 from 0x2000.
        const uint32_t n = mode == Mode::Word ? 2 : perRegister ? 1 : bytesToBoundary(reg, length - done, DUMP_BLOCK);
        // from is the part's position within the block. Adding it to reg makes a part read on its
        // own start at its own register.
        const auto readPart = [&](uint32_t from, uint32_t count, std::vector<uint8_t> &out) {
            return link::writeRead(dev->addr8, registerBytes(reg + from, span->addressBytes), count, out);
        };
        // Words are not split: both bytes belong to one register, so a part starting at the second
        // byte would address the next register instead.
        link::Result r = readChecked(reads, n, mode != Mode::Word, readPart, data);
        // Only a successful read is turned into an interruption; a failed one keeps its own cause
        // for the report.
        if (r.ok() && link::interrupted())
            r = {link::Outcome::Interrupted, 0};
        if (!r.ok())
            return failReads(ctx, reads, "reading " + addressText(dev->addr8) + " from register " + hex(reg), r);
        // Counts registers, not bytes, in modes b and w. With w and 0x00-0x07 the loop makes 8
        // reads and data ends up with 16 bytes.
        done += perRegister ? 1 : n;
    }
    endReads(ctx, reads);
    link::close();
    setAddress(ctx.json, dev->addr8).set("offset", offset);
    if (mode == Mode::Word) {
        std::vector<uint16_t> words;
        Json list = Json::array();
        for (size_t i = 0; i + 1 < data.size(); i += 2) {
            // The low byte comes first, as in an SMBus word: 0x34 then 0x12 gives 0x1234.
            words.push_back(static_cast<uint16_t>(data[i] | data[i + 1] << 8));
            list.push(static_cast<uint32_t>(words.back()));
        }
        ctx.print(wordTable(offset, words));
        ctx.json.set("words", list);
    } else {
        ctx.print(dumpTable(offset, data));
        ctx.json.set("data", Json::bytes(data));
    }
    return EXIT_DONE;
}

}  // namespace

const Command &dumpCommand() {
    // The flag beside each option name tells whether a value follows it.
    static const Command command{
        "dump",
        "print a device's registers as an i2cdump table",
        "usage: buslink dump ADDR [MODE] [-r FIRST-LAST] [--len N] [--offset N]\n"
        "                    [--addr-bytes 1|2] [--device TYPE] [--read-twice]\n"
        "\n"
        "Reads LEN bytes (default 256) from register OFFSET (default 0), or the\n"
        "registers FIRST to LAST, in blocks of 256, each a register address write, a\n"
        "repeated start and a read, and prints them as hex and as characters ('.'\n"
        "for 0x00 and 0xff, '?' for others). MODE is i2cdump's:\n"
        "  b   one read per register, for a device whose register pointer does not\n"
        "      move on after a byte (slower)\n"
        "  w   one word read per register, printed as i2cdump's word table\n"
        "  i   blocks, as without MODE\n"
        "There is no bus number: the bus is the adapter on --port.\n"
        "\n"
        "  -r FIRST-LAST      the registers to read, as i2cdump's -r (instead of\n"
        "                     --offset and --len)\n"
        "  --len N            bytes to read (default 256)\n"
        "  --offset N         first register (default 0)\n"
        "  --addr-bytes 1|2   register address bytes (default 1; 2 for 24c32 and up)\n"
        "  --device TYPE      a memory (24c01 .. 24c512): its address bytes, and a\n"
        "                     dump that would run past its end stops there, warned\n"
        "  --read-twice       keep each block once two reads of it agree (up to 6\n"
        "                     reads), as eeprom read does, for a noisy line\n"
        "\n"
        "examples:\n"
        "  buslink dump 0x50\n"
        "  buslink dump 0x48 w -r 0x00-0x07\n"
        "  buslink dump 0x50 --addr-bytes 2 --offset 0x1f00 --len 256\n",
        {{"--len", true},
         {"--offset", true},
         {"-r", true},
         {"--addr-bytes", true},
         {"--device", true},
         {"--read-twice", false},
         {"--force", false}},
        runDump,
    };
    return command;
}

}  // namespace tools
