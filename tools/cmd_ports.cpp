// buslink ports: the serial ports a user would pick for --port.
#include "cli.h"
#include "serial_ports.h"

namespace tools {

namespace {

int runPorts(Context &ctx) {
    if (const std::string e = checkPositionals(ctx.inv, 0, 0, "ports"); !e.empty())
        return ctx.usage(e);
    const std::vector<SerialPort> ports = listSerialPorts();
    Json list = Json::array();
    for (const SerialPort &p : ports) {
        std::string line = p.device + "\n";
        Json names = Json::array();
        for (const std::string &name : p.byId) {
            line += "  " + name + "\n";
            names.push(name);
        }
        ctx.print(line);
        list.push(Json::object().set("device", p.device).set("by_id", names));
    }
    if (ports.empty())
        ctx.print(std::string(NO_PORTS_TEXT) + "\n");
    ctx.json.set("ports", list);
    return EXIT_DONE;
}

}  // namespace

const Command &portsCommand() {
    static const Command command{
        "ports", "list the serial ports to choose from for --port", PORTS_HELP, {}, runPorts,
    };
    return command;
}

}  // namespace tools
