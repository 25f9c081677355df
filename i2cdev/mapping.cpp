// The preload's variables and the device paths it answers for.
#include "mapping.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace i2cdev {

namespace {

// A decimal number without sign or leading zeros, at most max.
std::optional<unsigned> decimal(const std::string &text, unsigned max) {
    // Seven digits hold the largest limit passed in, MAX_BUS (1048575), and cap the value at
    // 9999999, so the sum below cannot overflow. A lone "0" passes; "01" does not.
    if (text.empty() || text.size() > 7 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max)
        return std::nullopt;
    return value;
}

// One option of the options variable into m; "" when taken, else the error.
std::string takeOption(const std::string &item, Mapping &m) {
    const size_t eq = item.find('=');
    const std::string name = item.substr(0, eq);
    // The first '=' splits, so log=a=b names the file "a=b". An item without one leaves value
    // empty, which number() and log both refuse.
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    // Callers test whether a number is present, not its value, so bus-timeout=0 is taken.
    const auto number = [&](unsigned min, unsigned max) -> std::optional<unsigned> {
        const std::optional<unsigned> n = decimal(value, max);
        return n && *n >= min ? n : std::nullopt;
    };
    if (name == "tick-paced" && eq == std::string::npos) {
        m.options.ReceiveMode = I2C_RX_TICK;
    } else if (name == "bitrate" && number(1, 2)) {
        m.options.BitRate = *number(1, 2);
    } else if (name == "bus-timeout" && number(0, 0xFFFF)) {
        m.options.BusTimeoutMs = *number(0, 0xFFFF);
    } else if (name == "log" && !value.empty()) {
        m.logPath = value;
        // Keeps a level set by an earlier log-level; a later one overwrites this default, so the
        // two options may come in either order.
        if (m.options.LogLevel == 0)
            m.options.LogLevel = 2;
    } else if (name == "log-level" && number(1, 4)) {
        m.options.LogLevel = *number(1, 4);
    } else {
        // Known names with a bad value end here too, such as bitrate=3 or tick-paced=1.
        return "BUSLINK_I2C_OPTIONS: '" + item +
               "' is not one of bitrate=1|2, bus-timeout=0..65535, log=FILE, log-level=1..4, tick-paced";
    }
    return {};
}

}  // namespace

ParsedMapping parseMapping(const char *value, const char *options) {
    const std::string text = value != nullptr ? value : "";
    const size_t colon = text.find(':');
    const std::optional<unsigned> bus = decimal(text.substr(0, colon), MAX_BUS);
    // Only the first colon splits, so the port may hold more of them.
    if (colon == std::string::npos || !bus || colon + 1 == text.size())
        return {std::nullopt, "BUSLINK_I2C='" + text + "' is not N:PORT (for example 1:/dev/ttyUSB0)"};
    Mapping m;
    m.bus = *bus;
    m.port = text.substr(colon + 1);
    // Must come before the list is read, or it would undo the options taken.
    BusOptionsInit(&m.options);
    // Commas always separate, so a log path cannot contain one.
    std::istringstream list(options != nullptr ? options : "");
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty())
            if (std::string error = takeOption(item, m); !error.empty())
                return {std::nullopt, error};
    // Waits for the whole list, since log may follow log-level.
    if (m.options.LogLevel != 0 && m.logPath.empty())
        return {std::nullopt, "BUSLINK_I2C_OPTIONS: log-level needs log=FILE"};
    // LogFilePath is left for Link::open to set from its own copy of logPath, as a pointer taken
    // here could dangle after the move.
    return {std::move(m), {}};
}

std::optional<unsigned> busOfPath(const char *path) {
    static const char *const PREFIXES[] = {"/dev/i2c-", "/dev/i2c/"};
    if (path == nullptr)
        return std::nullopt;
    // The whole rest must be a number: "/dev/i2c-1" leaves "1", while "/dev/i2c-1/x" gives empty.
    for (const char *prefix : PREFIXES)
        if (std::strncmp(path, prefix, std::strlen(prefix)) == 0)
            return decimal(path + std::strlen(prefix), MAX_BUS);
    return std::nullopt;
}

std::string busPath(unsigned bus) { return "/dev/i2c-" + std::to_string(bus); }

}  // namespace i2cdev
