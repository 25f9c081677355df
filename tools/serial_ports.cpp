// What both systems share of the serial port lists and the log's open error.
#include "serial_ports.h"

#include <optional>
#include <string>

namespace tools {

// Joins the device names with a comma and a space, in the order given; an empty list still gives
// words that can end a message.
std::string portListText(const std::vector<SerialPort> &ports) {
    if (ports.empty())
        return "none found";
    std::string text;
    for (const SerialPort &p : ports)
        text += (text.empty() ? "" : ", ") + p.device;
    return text;
}

std::optional<int> loggedOpenError(const std::string &logText) {
    static const std::string PREFIX = "Comm Link: FAILURE - ", ERROR = " Error = ";
    std::optional<int> error;
    // Runs to the end of the log, so the last matching failure wins.
    for (size_t at = logText.find(PREFIX); at != std::string::npos; at = logText.find(PREFIX, at + 1)) {
        // "<step> Error = <n>." with a one-word step.
        const size_t step = at + PREFIX.size();
        const size_t number = logText.find(ERROR, step);
        const size_t eol = logText.find('\n', step);
        // The first space after the prefix must begin " Error = ", on the same line; without a
        // newline eol is npos, which passes.
        if (number == std::string::npos || number > eol || logText.find(' ', step) != number)
            continue;
        const size_t digits = number + ERROR.size();
        size_t end = digits;
        while (end < logText.size() && logText[end] >= '0' && logText[end] <= '9')
            ++end;
        // "Error = 5." gives 5; without the dot an earlier value stays.
        if (end > digits && end < logText.size() && logText[end] == '.')
            error = std::stoi(logText.substr(digits, end - digits));
    }
    return error;
}

}  // namespace tools
