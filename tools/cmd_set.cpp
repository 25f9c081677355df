// buslink set: write bytes to a register of a device.
#include "cli.h"

namespace tools {

namespace {

constexpr const char *USAGE = "set ADDR REG BYTE...";

int runSet(Context &ctx) {
    const Invocation &inv = ctx.inv;
    const Parsed<RegisterDevice> dev = registerDevice(ctx, 3, 2 + link::MASTER_BUF_SIZE - 2, USAGE, false);
    if (!dev)
        return ctx.usage(dev.error);
    const Parsed<uint32_t> reg = parseNumber(inv.positionals[1], "register", 0, maxRegister(dev->addressBytes));
    if (!reg)
        return ctx.usage(reg.error);
    std::vector<uint8_t> message = registerBytes(*reg, dev->addressBytes);
    for (size_t i = 2; i < inv.positionals.size(); ++i) {
        const Parsed<uint32_t> b = parseNumber(inv.positionals[i], "byte", 0, 0xFF);
        if (!b)
            return ctx.usage(b.error);
        message.push_back(static_cast<uint8_t>(*b));
    }
    const size_t count = message.size() - dev->addressBytes;
    if (!confirmWrite(ctx, "About to write " + std::to_string(count) + (count == 1 ? " byte" : " bytes") +
                               " to register " + hex(*reg, 2 * dev->addressBytes) + " of " + addressText(dev->addr8) +
                               " on " + portText(ctx.common.port) + "."))
        return EXIT_DONE;
    if (const int status = openLink(ctx))
        return status;
    const link::Result r = link::write(dev->addr8, message);
    if (!r.ok())
        return failOperation(ctx, "writing " + addressText(dev->addr8), r);
    link::close();
    setAddress(ctx.json, dev->addr8).set("register", *reg);
    ctx.json.set("written", static_cast<uint64_t>(message.size() - dev->addressBytes));
    return EXIT_DONE;
}

}  // namespace

const Command &setCommand() {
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
