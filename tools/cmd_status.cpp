// buslink status: versions and the library's status record.
#include "cli.h"

namespace tools {

namespace {

std::string version(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%02u", v / 100, v % 100);
    return text;
}

std::string statusWord(uint32_t code) { return hex(code, 3) + " " + codeInfo(code).name; }

int runStatus(Context &ctx) {
    if (const std::string e = checkPositionals(ctx.inv, 0, 0, "status"); !e.empty())
        return ctx.usage(e);
    if (const int status = openLink(ctx))
        return status;
    const I2CLinkParams p = link::status();
    link::close();
    const auto line = [&](const char *name, const std::string &value) {
        char text[160];
        std::snprintf(text, sizeof text, "%-16s %s\n", name, value.c_str());
        ctx.print(text);
    };
    line("port:", portText(ctx.common.port));
    line("firmware:", version(p.FirmwareVersion));
    line("library:", version(p.DllVersion) + " (interface " + std::to_string(p.ApiVersion) + ")");
    line("link open:", p.LinkOpen ? "yes" : "no");
    line("master status:", statusWord(p.MasterStatus));
    line("slave status:", statusWord(p.SlaveStatus));
    line("own address:", addressText(p.HostSlaveAddr));
    line("general call:", p.SlaveRxGCEnable ? "on" : "off");
    line("bus timeout:", std::to_string(p.BusTimeOut) + " ms");
    line("bit rate:", std::to_string(p.MasterBitRate));
    line("buffers:", "master rx " + std::to_string(p.MasterRxBufSize) + ", master tx " +
                         std::to_string(p.MasterTxBufSize) + ", slave rx " + std::to_string(p.SlaveRxBufSize) +
                         ", slave tx " + std::to_string(p.SlaveTxBufSize));
    ctx.json.set("firmware", version(p.FirmwareVersion)).set("firmware_version", p.FirmwareVersion);
    ctx.json.set("library", version(p.DllVersion)).set("dll_version", p.DllVersion).set("api_version", p.ApiVersion);
    Json record = Json::object();
    record.set("LinkOpen", p.LinkOpen).set("MasterStatus", p.MasterStatus).set("SlaveStatus", p.SlaveStatus);
    record.set("HostSlaveAddr", p.HostSlaveAddr).set("SlaveRxGCEnable", p.SlaveRxGCEnable);
    record.set("BusTimeOut", p.BusTimeOut).set("MasterBitRate", p.MasterBitRate);
    record.set("MasterRxBufSize", p.MasterRxBufSize).set("MasterTxBufSize", p.MasterTxBufSize);
    record.set("SlaveRxBufSize", p.SlaveRxBufSize).set("SlaveTxBufSize", p.SlaveTxBufSize);
    record.set("MasterTxCount", p.MasterTxCount).set("MasterRxMsgPresent", p.MasterRxMsgPresent);
    record.set("MasterRxCount", p.MasterRxCount).set("SlaveTxRequest", p.SlaveTxRequest);
    record.set("SlaveRxMsgPresent", p.SlaveRxMsgPresent).set("SlaveRxCount", p.SlaveRxCount);
    record.set("SlaveRxInfo", p.SlaveRxInfo);
    ctx.json.set("status", record);
    return EXIT_DONE;
}

}  // namespace

const Command &statusCommand() {
    static const Command command{
        "status",
        "print firmware and library versions and the link status",
        "usage: buslink status\n"
        "\n"
        "Opens the link and prints the adapter's firmware version, the library's\n"
        "version and the library's status record as it stands once the link is open.\n"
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
