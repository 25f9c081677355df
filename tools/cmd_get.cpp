// buslink get: read a register (write the register address, repeated start,
// read) or, without a register, bytes as they come.
#include "cli.h"

namespace tools {

namespace {

constexpr const char *USAGE = "get ADDR [REG [LEN]]";

int runGet(Context &ctx)
{
    const Invocation &inv = ctx.inv;
    if (const std::string e = checkPositionals(inv, 1, 3, USAGE); !e.empty())
        return ctx.usage(e);
    const Parsed<uint8_t> addr = addressArg(ctx, inv.positionals[0], true);
    if (!addr)
        return ctx.usage(addr.error);
    const Parsed<uint8_t> addrBytes = addressBytesOption(inv);
    if (!addrBytes)
        return ctx.usage(addrBytes.error);
    std::optional<uint32_t> reg;
    if (inv.positionals.size() > 1) {
        const Parsed<uint32_t> r = parseNumber(inv.positionals[1], "register", 0, maxRegister(*addrBytes));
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
    const link::Result r = reg ? link::writeRead(*addr, registerBytes(*reg, *addrBytes), length, true, data)
                               : link::read(*addr, length, true, true, data);
    if (!r.ok())
        return failOperation(ctx, "reading " + addressText(*addr), r);
    link::close();
    ctx.print(byteList(data) + "\n");
    ctx.json.set("address", *addr >> 1).set("address_8bit", *addr);
    if (reg)
        ctx.json.set("register", *reg);
    ctx.json.set("data", Json::bytes(data));
    return EXIT_DONE;
}

}  // namespace

const Command &getCommand()
{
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
