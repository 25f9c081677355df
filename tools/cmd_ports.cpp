// buslink ports: the serial ports a user would pick for --port.
#include <sstream>

#include "cli.h"
#include "platform.h"

namespace tools {

namespace {

std::vector<BusPortInfo> serialPorts() {
    uint32_t count = 0;
    BusListPorts(nullptr, 0, &count);
    // A port that appears between the two calls is left for the next listing.
    std::vector<BusPortInfo> ports(count);
    BusListPorts(ports.data(), count, &count);
    ports.resize(std::min<size_t>(count, ports.size()));
    return ports;
}

// The COM numbers that BUSLINK_COMn gives a device, as the library's port
// rule reads them: "COM3: /dev/ttyUSB0 (BUSLINK_COM3)".
Json comMappings(Context &ctx) {
    Json list = Json::array();
    for (unsigned n = 1; n <= 9; ++n) {
        const std::string com = "COM" + std::to_string(n);
        BusPort port;
        if (BusResolvePort(com.c_str(), &port) != BUS_OK || port.Device[0] == '\0')
            continue;
        ctx.print(com + ": " + port.Device + " (BUSLINK_" + com + ")\n");
        list.push(Json::object().set("com", n).set("device", std::string(port.Device)));
    }
    return list;
}

int runPorts(Context &ctx) {
    if (const std::string e = checkPositionals(ctx.inv, 0, 0, "ports"); !e.empty())
        return ctx.usage(e);
    const std::vector<BusPortInfo> ports = serialPorts();
    Json list = Json::array();
    for (const BusPortInfo &p : ports) {
        std::string line = std::string(p.Device) + "\n";
        Json names = Json::array();
        std::istringstream byId(p.ById);
        for (std::string name; std::getline(byId, name);) {
            line += "  " + name + "\n";
            names.push(name);
        }
        ctx.print(line);
        list.push(Json::object().set("device", std::string(p.Device)).set("by_id", names));
    }
    if (ports.empty())
        ctx.print(std::string(platform::NO_PORTS_TEXT) + "\n");
    ctx.json.set("ports", list);
    ctx.json.set("com_ports", comMappings(ctx));
    return EXIT_DONE;
}

}  // namespace

const Command &portsCommand() {
    static const Command command{
        "ports", "list the serial ports to choose from for --port", platform::PORTS_HELP, {}, runPorts,
    };
    return command;
}

}  // namespace tools
