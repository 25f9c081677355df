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
        ctx.print("no serial ports found (USB adapters appear as /dev/ttyUSB* or /dev/ttyACM* when plugged in)\n");
    ctx.json.set("ports", list);
    return EXIT_DONE;
}

}  // namespace

const Command &portsCommand() {
    static const Command command{
        "ports",
        "list the serial ports to choose from for --port",
        "usage: buslink ports\n"
        "\n"
        "Lists the serial ports of this machine: USB serial adapters (/dev/ttyUSB*,\n"
        "/dev/ttyACM*) and on-board ports (/dev/ttyS*) that have a UART, each with\n"
        "its stable names under /dev/serial/by-id, which stay the same when the\n"
        "adapter is plugged into another socket. The link is not opened.\n"
        "\n"
        "examples:\n"
        "  buslink ports\n"
        "  buslink ports --json\n",
        {},
        runPorts,
    };
    return command;
}

}  // namespace tools
