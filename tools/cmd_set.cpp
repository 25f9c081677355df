// buslink set: write bytes to a register of a device.
#include "cli.h"

namespace tools {

namespace {

constexpr const char *USAGE = "set ADDR REG BYTE...";

int runSet(Context &ctx)
{
    const Invocation &inv = ctx.inv;
    if (const std::string e = checkPositionals(inv, 3, 2 + link::MASTER_BUF_SIZE - 2, USAGE); !e.empty())
        return ctx.usage(e);
    const Parsed<uint8_t> addr = addressArg(ctx, inv.positionals[0], false);
    if (!addr)
        return ctx.usage(addr.error);
    const Parsed<uint8_t> addrBytes = addressBytesOption(inv);
    if (!addrBytes)
        return ctx.usage(addrBytes.error);
    const Parsed<uint32_t> reg = parseNumber(inv.positionals[1], "register", 0, maxRegister(*addrBytes));
    if (!reg)
        return ctx.usage(reg.error);
    std::vector<uint8_t> message = registerBytes(*reg, *addrBytes);
    for (size_t i = 2; i < inv.positionals.size(); ++i) {
        const Parsed<uint32_t> b = parseNumber(inv.positionals[i], "byte", 0, 0xFF);
        if (!b)
            return ctx.usage(b.error);
        message.push_back(static_cast<uint8_t>(*b));
    }
    if (const int status = openLink(ctx))
        return status;
    const link::Result r = link::write(*addr, message, true);
    if (!r.ok())
        return failOperation(ctx, "writing " + addressText(*addr), r);
    link::close();
    ctx.json.set("address", *addr >> 1).set("address_8bit", *addr).set("register", *reg);
    ctx.json.set("written", static_cast<uint64_t>(message.size() - *addrBytes));
    return EXIT_DONE;
}

}  // namespace

const Command &setCommand()
{
    static const Command command{
        "set",
        "write bytes to a register of a device",
        "usage: buslink set ADDR REG BYTE... [--addr-bytes 1|2]\n"
        "\n"
        "Writes the register address (1 or 2 bytes) and the bytes in one message\n"
        "that ends with a stop. Prints nothing when the device took them.\n"
        "\n"
        "  --addr-bytes 1|2   register address bytes (default 1)\n"
        "\n"
        "examples:\n"
        "  buslink set 0x20 0x03 0x00             one byte to register 0x03\n"
        "  buslink set 0x50 0x10 0xde 0xad 0xbe   three bytes from register 0x10\n"
        "  buslink set 0x50 0x0100 0x42 --addr-bytes 2\n",
        {{"--addr-bytes", true}},
        runSet,
    };
    return command;
}

}  // namespace tools
