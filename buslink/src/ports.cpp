// What both systems share of the serial port lists.
#include "ports.h"

#include <string>

namespace busports {

std::string portListText(const std::vector<SerialPort> &ports) {
    if (ports.empty())
        return "none found";
    std::string text;
    for (const SerialPort &p : ports)
        text += (text.empty() ? "" : ", ") + p.device;
    return text;
}

}  // namespace busports
