// Which /dev/i2c-N a program's calls are served for, and how the link to
// the adapter is set up: read from the preload's two variables,
//   BUSLINK_I2C=N:PORT                       the bus number and the port (any name --port takes)
//   BUSLINK_I2C_OPTIONS=bitrate=1,tick-paced  link options, as the buslink program's options
// Pure: the texts in, the mapping or the one-line error out.
#pragma once

#include <optional>
#include <string>

#include "buslink/bus.h"

namespace i2cdev {

// The highest bus number taken: i2c-dev numbers its minors within 20 bits.
constexpr unsigned MAX_BUS = (1u << 20) - 1;

struct Mapping {
    unsigned bus = 0;
    std::string port;      // as given, for BusOpenDevice
    BusOptions options{};  // BusOptionsInit's, changed by the options variable
    std::string logPath;   // options.LogFilePath points here
};

struct ParsedMapping {
    std::optional<Mapping> mapping;
    std::string error;  // why not, when mapping is empty
};

// Reads BUSLINK_I2C's value (N:PORT) and BUSLINK_I2C_OPTIONS's (NULL or
// "" for none): a comma-separated list of bitrate=1|2, bus-timeout=MS,
// log=FILE, log-level=1..4, tick-paced.
ParsedMapping parseMapping(const char *value, const char *options);

// The bus that path names: "/dev/i2c-N" or "/dev/i2c/N", N in decimal
// without leading zeros; empty for any other path.
std::optional<unsigned> busOfPath(const char *path);

// "/dev/i2c-N"
std::string busPath(unsigned bus);

}  // namespace i2cdev
