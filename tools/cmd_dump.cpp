// buslink dump: an i2cdump table of a device's registers or memory.
#include "cli.h"
#include "eeprom_device.h"

namespace tools {

namespace {

constexpr const char *USAGE = "dump ADDR [--len N] [--offset N] [--addr-bytes 1|2] [--device TYPE]";
// One combined write-then-read per block; blocks start on multiples of it.
constexpr uint32_t DUMP_BLOCK = 256;

// The addresses a dump may cover. A memory named with --device bounds them
// by its size: past its end a chip wraps round, and its first bytes would
// show under addresses it does not have.
struct DumpSpan {
    uint8_t addressBytes;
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
    if (inv.value("--addr-bytes") && dev.addressBytes != type->addressBytes)
        return Parsed<DumpSpan>::fail("Error: a " + std::string(type->name) + " takes " +
                                      std::to_string(type->addressBytes) + " address byte(s), not " +
                                      std::to_string(dev.addressBytes));
    const uint32_t reach = maxRegister(type->addressBytes) + 1;  // one device address of a 24c04..24c16
    return Parsed<DumpSpan>::ok({type->addressBytes, std::min(type->size, reach), type});
}

int runDump(Context &ctx) {
    const Invocation &inv = ctx.inv;
    const Parsed<RegisterDevice> dev = registerDevice(ctx, 1, 1, USAGE, true);
    if (!dev)
        return ctx.usage(dev.error);
    const Parsed<DumpSpan> span = dumpSpan(inv, *dev);
    if (!span)
        return ctx.usage(span.error);
    const Parsed<uint32_t> offset = optionNumber(inv, "--offset", 0, span->size - 1, 0);
    if (!offset)
        return ctx.usage(offset.error);
    const uint32_t room = span->size - *offset;
    const uint32_t wide = maxRegister(span->addressBytes) + 1 - *offset;
    Parsed<uint32_t> length = optionNumber(inv, "--len", 1, span->type ? wide : room, std::min(DUMP_BLOCK, room));
    if (!length)
        return ctx.usage(length.error);
    if (*length > room) {
        std::fprintf(ctx.err, "Warning: the %s ends at %s; the dump stops there instead of showing it wrap round\n",
                     span->type->name, hex(span->size - 1).c_str());
        length = Parsed<uint32_t>::ok(room);
    }
    if (const int status = openLink(ctx))
        return status;
    std::vector<uint8_t> data;
    while (data.size() < *length) {
        const uint32_t reg = *offset + static_cast<uint32_t>(data.size());
        const uint32_t n = bytesToBoundary(reg, *length - static_cast<uint32_t>(data.size()), DUMP_BLOCK);
        link::Result r = link::writeRead(dev->addr8, registerBytes(reg, span->addressBytes), n, data);
        if (r.ok() && link::interrupted())
            r = {link::Outcome::Interrupted, 0};
        if (!r.ok())
            return failOperation(ctx, "reading " + addressText(dev->addr8) + " from register " + hex(reg), r);
    }
    link::close();
    ctx.print(dumpTable(*offset, data));
    setAddress(ctx.json, dev->addr8).set("offset", *offset);
    ctx.json.set("data", Json::bytes(data));
    return EXIT_DONE;
}

}  // namespace

const Command &dumpCommand() {
    static const Command command{
        "dump",
        "print a device's registers as an i2cdump table",
        "usage: buslink dump ADDR [--len N] [--offset N] [--addr-bytes 1|2] [--device TYPE]\n"
        "\n"
        "Reads LEN bytes (default 256) from register OFFSET (default 0) in blocks of\n"
        "256, each a register address write, a repeated start and a read, and prints\n"
        "them as hex and as characters ('.' for 0x00 and 0xff, '?' for others).\n"
        "\n"
        "  --len N            bytes to read (default 256)\n"
        "  --offset N         first register (default 0)\n"
        "  --addr-bytes 1|2   register address bytes (default 1; 2 for 24c32 and up)\n"
        "  --device TYPE      a memory (24c01 .. 24c512): its address bytes, and a\n"
        "                     dump that would run past its end stops there, warned\n"
        "\n"
        "examples:\n"
        "  buslink dump 0x50\n"
        "  buslink dump 0x50 --addr-bytes 2 --offset 0x1f00 --len 256\n",
        {{"--len", true}, {"--offset", true}, {"--addr-bytes", true}, {"--device", true}},
        runDump,
    };
    return command;
}

}  // namespace tools
