// buslink detect: probe a range of 7-bit addresses as i2cdetect does.
#include <algorithm>

#include "cli.h"
#include "detect_plan.h"

namespace tools {

namespace {

// Scans a range of 7-bit addresses one by one and reports those that acknowledged, as a grid on
// the terminal or a "devices" array with --json. The arguments are all checked before the link
// opens, so a usage error puts nothing on the bus. Only a NACK counts as an absent device; another
// failure ends the scan through failOperation, which also closes the link. Acknowledged addresses
// gather in found, from which both the grid and the JSON list are built.
int runDetect(Context &ctx) {
    if (const std::string e = busNumberShape("detect", ctx.inv.positionals, ctx.common.yes); !e.empty())
        return ctx.usage(e);
    const Parsed<ScanRange> range = scanRange(ctx.inv.positionals, ctx.inv.has("-a"));
    if (!range)
        return ctx.usage(range.error);
    const Parsed<ProbeMode> mode = probeMode(ctx.inv.has("-q"), ctx.inv.has("-r"));
    if (!mode)
        return ctx.usage(mode.error);
    if (const int status = openLink(ctx))
        return status;
    std::vector<uint8_t> found;
    // Each row of the grid is printed as soon as it is scanned (the header
    // with the first), so a long scan shows how far it got.
    constexpr unsigned ROW = 16;
    for (unsigned row = 0; row < 0x80; row += ROW) {
        // Clips the row to the range: with 0x08..0x77, row 0x00 starts at 0x08 and row 0x70 stops
        // at 0x77. A row wholly outside the range probes nothing but is still printed.
        for (unsigned addr = std::max(row, unsigned{range->first}); addr <= range->last && addr < row + ROW; ++addr) {
            const uint8_t addr8 = static_cast<uint8_t>(addr << 1);
            // The byte read is thrown away; only the acknowledgement matters.
            std::vector<uint8_t> byte;
            link::Result r = probeMethod(static_cast<uint8_t>(addr), *mode) == ProbeMethod::ReadByte
                                 ? link::read(addr8, 1, byte)
                                 : link::write(addr8, {});
            // Overrides even an acknowledge or a NACK, since the loop would otherwise go on to the
            // next address after an interrupt.
            if (link::interrupted())
                r = {link::Outcome::Interrupted, 0};
            if (r.ok())
                found.push_back(static_cast<uint8_t>(addr));
            else if (r.outcome != link::Outcome::Failed || r.code != I2C_SLAVE_NACK)
                // A bus fault or a silent adapter would show as a grid of dashes.
                return failOperation(ctx, "scanning at " + addressText(addr8), r);
        }
        // Line 0 of the grid is the header, line n + 1 the row n.
        const std::string grid = detectGrid(found, range->first, range->last);
        std::vector<std::string> lines;
        // Each piece keeps its newline, so it can be printed as it is.
        for (size_t at = 0, end; (end = grid.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(grid.substr(at, end + 1 - at));
        // The whole grid is rebuilt for each row, but only the line just completed is printed: row
        // 0x50 is lines[6].
        ctx.print((row == 0 ? lines[0] : "") + lines[row / ROW + 1]);
        std::fflush(ctx.out);
    }
    link::close();
    Json devices = Json::array();
    for (const uint8_t addr : found) {
        Json device = Json::object();
        // found holds 7-bit addresses while setAddress takes the 8-bit form, so 0x50 is passed as
        // 0xa0.
        devices.push(setAddress(device, static_cast<uint8_t>(addr << 1)));
    }
    ctx.json.set("devices", devices);
    return EXIT_DONE;
}

}  // namespace

const Command &detectCommand() {
    static const Command command{
        "detect",
        "probe addresses 0x08..0x77 (or FIRST..LAST) and print the i2cdetect grid",
        "usage: buslink detect [-a] [-q|-r] [FIRST LAST]\n"
        "\n"
        "Probes every 7-bit address from 0x08 to 0x77, or from FIRST to LAST, and\n"
        "prints the i2cdetect grid: the address where a device acknowledged, -- where\n"
        "none did. As i2cdetect does by default, 0x30..0x37 and 0x50..0x5f are probed\n"
        "with a one-byte read (a quick write can corrupt some EEPROMs there) and the\n"
        "other addresses with an address-only write (a read can hang some write-only\n"
        "devices). A bus error or an adapter that stops answering ends the scan with\n"
        "an error instead.\n"
        "\n"
        "  -a   all addresses, 0x00..0x7f (FIRST and LAST may then lie there too)\n"
        "  -q   probe every address with an address-only write (SMBus quick write)\n"
        "  -r   probe every address with a one-byte read (0x00, the general call\n"
        "       address, takes no read and is always written)\n"
        "\n"
        "examples:\n"
        "  buslink --port /dev/ttyUSB0 detect\n"
        "  buslink detect 0x50 0x57\n"
        "  buslink detect -a -r --json\n",
        {{"-a", false}, {"-q", false}, {"-r", false}},
        runDetect,
    };
    return command;
}

}  // namespace tools
