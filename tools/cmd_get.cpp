// buslink get: read a register (write the register address, repeated start,
// read) or, without a register, bytes as they come.
#include "cli.h"

namespace tools {

namespace {

constexpr const char *USAGE = "get ADDR [REG [LEN]]";

int runGet(Context &ctx) {
    const Invocation &inv = ctx.inv;
    const Parsed<RegisterDevice> dev = registerDevice(ctx, 1, 3, USAGE, true);
    if (!dev)
        return ctx.usage(dev.error);
    std::optional<uint32_t> reg;
    if (inv.positionals.size() > 1) {
        const Parsed<uint32_t> r = parseNumber(inv.positionals[1], "register", 0, maxRegister(dev->addressBytes));
        if (!r)
            return ctx.usage(r.error);
        reg = *r;
    }
    uint32_t length = 1;
    if (inv.positionals.size() > 2) {
        const Parsed<uint32_t> n = parseNumber(inv.positionals[2], "length", 1, link::MASTER_BUF_SIZE);
        if (!n)
            return ctx.usage(n.error);
        length = *n;
    }
    if (const int status = openLink(ctx))
        return status;
    std::vector<uint8_t> data;
    const link::Result r = reg ? link::writeRead(dev->addr8, registerBytes(*reg, dev->addressBytes), length, data)
                               : link::read(dev->addr8, length, data);
    if (!r.ok())
        return failOperation(ctx, "reading " + addressText(dev->addr8), r);
    link::close();
    ctx.print(byteList(data) + "\n");
    setAddress(ctx.json, dev->addr8);
    if (reg)
        ctx.json.set("register", *reg);
    ctx.json.set("data", Json::bytes(data));
    return EXIT_DONE;
}

}  // namespace

const Command &getCommand() {
    static const Command command{
        "get",
        "read a register (or bytes) of a device",
        "usage: buslink get ADDR [REG [LEN]] [--addr-bytes 1|2]\n"
        "\n"
        "With REG: writes the register address (1 or 2 bytes), then a repeated start\n"
        "and reads LEN bytes (default 1). Without REG: reads one byte. Prints the\n"
        "bytes as 0x.. values on one line.\n"
        "\n"
        "  --addr-bytes 1|2   register address bytes (default 1; 2 for 24c32 and up)\n"
        "\n"
        "examples:\n"
        "  buslink get 0x50 0x10          one byte of register 0x10\n"
        "  buslink get 0x50 0x00 16       16 bytes from register 0x00\n"
        "  buslink get --8bit 0xa0 0x00   the same device in 8-bit form\n",
        {{"--addr-bytes", true}},
        runGet,
    };
    return command;
}

}  // namespace tools
