// buslink detect: probe every 7-bit address with an address-only write.
#include "cli.h"

namespace tools {

namespace {

int runDetect(Context &ctx) {
    if (const std::string e = checkPositionals(ctx.inv, 0, 0, "detect"); !e.empty())
        return ctx.usage(e);
    if (const int status = openLink(ctx))
        return status;
    std::vector<uint8_t> found;
    for (uint8_t addr = FIRST_PROBED; addr <= LAST_PROBED; ++addr) {
        const uint8_t addr8 = static_cast<uint8_t>(addr << 1);
        const link::Result r = link::write(addr8, {}, true);
        if (r.ok())
            found.push_back(addr);
        else if (r.outcome != link::Outcome::Failed || r.code != I2C_SLAVE_NACK)
            // A bus fault or a silent adapter would show as a grid of dashes.
            return failOperation(ctx, "scanning at " + addressText(addr8), r);
    }
    link::close();
    ctx.print(detectGrid(found));
    Json devices = Json::array();
    for (const uint8_t addr : found) {
        Json device = Json::object();
        devices.push(setAddress(device, static_cast<uint8_t>(addr << 1)));
    }
    ctx.json.set("devices", devices);
    return EXIT_DONE;
}

}  // namespace

const Command &detectCommand() {
    static const Command command{
        "detect",
        "probe every address 0x03..0x77 and print the i2cdetect grid",
        "usage: buslink detect\n"
        "\n"
        "Probes every 7-bit address from 0x03 to 0x77 with an address-only write and\n"
        "prints the i2cdetect grid: the address where a device acknowledged, -- where\n"
        "none did. A bus error or an adapter that stops answering ends the scan with\n"
        "an error instead.\n"
        "\n"
        "examples:\n"
        "  buslink --port /dev/ttyUSB0 detect\n"
        "  buslink detect --json\n",
        {},
        runDetect,
    };
    return command;
}

}  // namespace tools
