// buslink status: versions and the library's status record.
#include "cli.h"

namespace tools {

namespace {

// Opens the link, copies the status record, line counters and modes, closes it again, and then
// reports from those copies as text lines and as JSON. The JSON holds more than the text,
// including raw numbers beside the formatted versions. version splits a number into hundreds and a
// two-digit rest, so 203 gives "2.03" and 200 gives "2.00". Its 16 characters are enough for any
// 32-bit value: the largest gives 42949672.95, 11 characters and the terminator.
std::string version(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%02u", v / 100, v % 100);
    return text;
}

// Gives the number and its name together. codeInfo puts "UNKNOWN" where the library has no name,
// so an unfamiliar code still prints.
std::string statusWord(uint32_t code) { return hex(code, 3) + " " + codeInfo(code).name; }

int runStatus(Context &ctx) {
    if (const std::string e = checkPositionals(ctx.inv, 0, 0, "status"); !e.empty())
        return ctx.usage(e);
    if (const int status = openLink(ctx))
        return status;
    // The record, the counters and both modes are taken while the link is open. Anything new that
    // asks the link has to go in this group, ahead of the close.
    const I2CLinkParams p = link::status();
    const BusLineStats stats = link::lineStats();
    const bool wire = link::receiveMode() == I2C_RX_WIRE;
    const bool daemon = link::access() == BUS_ACCESS_DAEMON;
    // Closed before the printing starts, so slow output does not keep the link open.
    link::close();
    // Pads the name to 16 columns so that the values line up. snprintf stops at 159 characters:
    // with 16 for the name, a space and the newline, a value may have up to 141 before the newline
    // is cut off.
    const auto line = [&](const char *name, const std::string &value) {
        char text[160];
        std::snprintf(text, sizeof text, "%-16s %s\n", name, value.c_str());
        ctx.print(text);
    };
    line("port:", portText(ctx.common.port));
    line("access:", daemon ? "through the daemon (buslinkd holds the adapter)" : "direct");
    line("firmware:", version(p.FirmwareVersion));
    line("library:", version(p.DllVersion) + " (interface " + std::to_string(p.ApiVersion) + ")");
    line("link open:", p.LinkOpen ? "yes" : "no");
    line("master status:", statusWord(p.MasterStatus));
    line("slave status:", statusWord(p.SlaveStatus));
    line("own address:", addressText(p.HostSlaveAddr));
    line("general call:", p.SlaveRxGCEnable ? "on" : "off");
    line("bus timeout:", std::to_string(p.BusTimeOut) + " ms");
    line("bit rate:", std::to_string(p.MasterBitRate));
    line("receive mode:", wire ? "wire speed (the port is read as soon as it has bytes)"
                               : "tick-paced (the port is read every 50 ms tick)");
    // Shows only the byte totals, checksum errors and resent frames; the other counters are found
    // under "line" in the JSON.
    line("line:", std::to_string(stats.BytesSent) + " bytes sent, " + std::to_string(stats.BytesReceived) +
                      " received; " + std::to_string(stats.ChecksumErrors) + " checksum errors, " +
                      std::to_string(stats.FramesResent) + " frames sent again");
    line("buffers:", "master rx " + std::to_string(p.MasterRxBufSize) + ", master tx " +
                         std::to_string(p.MasterTxBufSize) + ", slave rx " + std::to_string(p.SlaveRxBufSize) +
                         ", slave tx " + std::to_string(p.SlaveTxBufSize));
    // The version is given twice, as text for people and as the plain number, which a script can
    // compare without parsing: "2.03" and 203, for example.
    ctx.json.set("firmware", version(p.FirmwareVersion)).set("firmware_version", p.FirmwareVersion);
    ctx.json.set("library", version(p.DllVersion)).set("dll_version", p.DllVersion).set("api_version", p.ApiVersion);
    ctx.json.set("receive_mode", wire ? "wire" : "tick");
    ctx.json.set("access", daemon ? "daemon" : "direct");
    // The statuses go in here as plain codes, without the names that statusWord adds to the text
    // lines.
    Json record = Json::object();
    record.set("link_open", p.LinkOpen).set("master_status", p.MasterStatus).set("slave_status", p.SlaveStatus);
    record.set("host_slave_addr", p.HostSlaveAddr).set("slave_rx_gc_enable", p.SlaveRxGCEnable);
    record.set("bus_timeout", p.BusTimeOut).set("master_bit_rate", p.MasterBitRate);
    record.set("master_rx_buf_size", p.MasterRxBufSize).set("master_tx_buf_size", p.MasterTxBufSize);
    record.set("slave_rx_buf_size", p.SlaveRxBufSize).set("slave_tx_buf_size", p.SlaveTxBufSize);
    // The fields from here to slave_rx_info appear in the JSON alone; no text line shows them.
    record.set("master_tx_count", p.MasterTxCount).set("master_rx_msg_present", p.MasterRxMsgPresent);
    record.set("master_rx_count", p.MasterRxCount).set("slave_tx_request", p.SlaveTxRequest);
    record.set("slave_rx_msg_present", p.SlaveRxMsgPresent).set("slave_rx_count", p.SlaveRxCount);
    record.set("slave_rx_info", p.SlaveRxInfo);
    ctx.json.set("status", record);
    Json counts = Json::object();
    counts.set("frames_sent", stats.FramesSent).set("frames_resent", stats.FramesResent);
    counts.set("nacks_sent", stats.NacksSent).set("nacks_received", stats.NacksReceived);
    counts.set("checksum_errors", stats.ChecksumErrors).set("racks_sent", stats.RacksSent);
    counts.set("racks_answered", stats.RacksAnswered).set("repeats_dropped", stats.RepeatsDropped);
    counts.set("sends_refused", stats.SendsRefused).set("bytes_sent", stats.BytesSent);
    counts.set("bytes_received", stats.BytesReceived);
    // Nested under its own key, so that the counters stay apart from the status record.
    ctx.json.set("line", counts);
    return EXIT_DONE;
}

}  // namespace

const Command &statusCommand() {
    // The option list is empty: runStatus consults no option of its own, and checkPositionals is
    // told to expect no arguments.
    static const Command command{
        "status",
        "print firmware and library versions and the link status",
        "usage: buslink status\n"
        "\n"
        "Opens the link and prints the adapter's firmware version, the library's\n"
        "version, the receive mode in use and the library's status record as it\n"
        "stands once the link is open, and whether it is direct or through buslinkd.\n"
        "--json gives \"receive_mode\": \"wire\" or \"tick\", \"access\": \"direct\" or \"daemon\".\n"
        "\n"
        "examples:\n"
        "  buslink --port /dev/ttyUSB0 status\n"
        "  buslink status --json\n",
        {},
        runStatus,
    };
    return command;
}

}  // namespace tools
