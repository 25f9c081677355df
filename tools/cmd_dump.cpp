// buslink dump: an i2cdump table of a device's registers or memory.
#include "cli.h"

namespace tools {

namespace {

constexpr const char *USAGE = "dump ADDR [--len N] [--offset N] [--addr-bytes 1|2]";
// One combined write-then-read per block; blocks start on multiples of it.
constexpr uint32_t DUMP_BLOCK = 256;

int runDump(Context &ctx) {
    const Invocation &inv = ctx.inv;
    const Parsed<RegisterDevice> dev = registerDevice(ctx, 1, 1, USAGE, true);
    if (!dev)
        return ctx.usage(dev.error);
    const uint32_t span = maxRegister(dev->addressBytes) + 1;
    const Parsed<uint32_t> offset = optionNumber(inv, "--offset", 0, span - 1, 0);
    if (!offset)
        return ctx.usage(offset.error);
    const uint32_t room = span - *offset;
    const Parsed<uint32_t> length = optionNumber(inv, "--len", 1, room, std::min(DUMP_BLOCK, room));
    if (!length)
        return ctx.usage(length.error);
    if (const int status = openLink(ctx))
        return status;
    std::vector<uint8_t> data;
    while (data.size() < *length) {
        const uint32_t reg = *offset + static_cast<uint32_t>(data.size());
        const uint32_t n = bytesToBoundary(reg, *length - static_cast<uint32_t>(data.size()), DUMP_BLOCK);
        link::Result r = link::writeRead(dev->addr8, registerBytes(reg, dev->addressBytes), n, data);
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
