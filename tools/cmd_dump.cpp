// buslink dump: an i2cdump table of a device's registers or memory.
#include "cli.h"

#include "eeprom_device.h"

namespace tools {

namespace {

constexpr const char *USAGE = "dump ADDR [--len N] [--offset N] [--addr-bytes 1|2]";
// One combined write-then-read per block; blocks start on multiples of it.
constexpr uint32_t DUMP_BLOCK = 256;

int runDump(Context &ctx)
{
    const Invocation &inv = ctx.inv;
    if (const std::string e = checkPositionals(inv, 1, 1, USAGE); !e.empty())
        return ctx.usage(e);
    const Parsed<uint8_t> addr = addressArg(ctx, inv.positionals[0], true);
    if (!addr)
        return ctx.usage(addr.error);
    const Parsed<uint8_t> addrBytes = addressBytesOption(inv);
    if (!addrBytes)
        return ctx.usage(addrBytes.error);
    const uint32_t span = maxRegister(*addrBytes) + 1;
    uint32_t offset = 0;
    if (const auto text = inv.value("--offset")) {
        const Parsed<uint32_t> n = parseNumber(*text, "--offset", 0, span - 1);
        if (!n)
            return ctx.usage(n.error);
        offset = *n;
    }
    uint32_t length = std::min(DUMP_BLOCK, span - offset);
    if (const auto text = inv.value("--len")) {
        const Parsed<uint32_t> n = parseNumber(*text, "--len", 1, span - offset);
        if (!n)
            return ctx.usage(n.error);
        length = *n;
    }
    if (const int status = openLink(ctx))
        return status;
    std::vector<uint8_t> data;
    while (data.size() < length) {
        const uint32_t reg = offset + static_cast<uint32_t>(data.size());
        const uint32_t n = bytesToBoundary(reg, length - static_cast<uint32_t>(data.size()), DUMP_BLOCK);
        const link::Result r = link::writeRead(*addr, registerBytes(reg, *addrBytes), n, true, data);
        if (!r.ok())
            return failOperation(ctx, "reading " + addressText(*addr) + " from register " + hex(reg), r);
    }
    link::close();
    ctx.print(dumpTable(offset, data));
    ctx.json.set("address", *addr >> 1).set("address_8bit", *addr).set("offset", offset);
    ctx.json.set("data", Json::bytes(data));
    return EXIT_DONE;
}

}  // namespace

const Command &dumpCommand()
{
    static const Command command{
        "dump",
        "print a device's registers as an i2cdump table",
        "usage: buslink dump ADDR [--len N] [--offset N] [--addr-bytes 1|2]\n"
        "\n"
        "Reads LEN bytes (default 256) from register OFFSET (default 0) in blocks of\n"
        "256, each a register address write, a repeated start and a read, and prints\n"
        "them as hex and as characters ('.' for 0x00 and 0xff, '?' for others).\n"
        "\n"
        "  --len N            bytes to read (default 256)\n"
        "  --offset N         first register (default 0)\n"
        "  --addr-bytes 1|2   register address bytes (default 1; 2 for 24c32 and up)\n"
        "\n"
        "examples:\n"
        "  buslink dump 0x50\n"
        "  buslink dump 0x50 --addr-bytes 2 --offset 0x1f00 --len 256\n",
        {{"--len", true}, {"--offset", true}, {"--addr-bytes", true}},
        runDump,
    };
    return command;
}

}  // namespace tools
