// Code texts from the library's table, hints in the program's terms.
#include "codes.h"

#include "format.h"
#include <buslink/bus.h>

namespace tools {

namespace {

// Where the program has an option for what the library's hint says.
constexpr struct {
    uint32_t code;
    const char *hint;
} PROGRAM_HINTS[] = {
    {I2C_BUS_TIMEOUT, "a device holds the bus; check it or raise --bus-timeout"},
    {I2C_ERR_LOG_OPEN, "check that the --log file can be written"},
    {I2C_ERR_PORT, "use --port 1..9 or a device path"},
    {I2C_ERR_BIT_RATE, "use --bitrate 1 or 2"},
    {I2C_ERR_SYSTEM, "run again with --log FILE"},
    {BUS_ERR_TIMEOUT, "the adapter is slow or stuck; check the cable and power"},
};

// Exit statuses other than EXIT_LINK. A code that ends an operation as a
// failure never exits 0, whatever it is: only the blocking call's own
// success (BUS_OK) does. A notified completion in the place of an outcome
// (a repeated open response during a write, say) is no success of that call.
constexpr struct {
    uint32_t code;
    int exitStatus;
} EXIT_STATUSES[] = {
    {BUS_OK, EXIT_DONE},
    {I2C_SLAVE_NACK, EXIT_MISMATCH},
};

int exitStatusOf(uint32_t code) {
    for (const auto &e : EXIT_STATUSES)
        if (e.code == code)
            return e.exitStatus;
    return EXIT_LINK;
}

}  // namespace

CodeInfo codeInfo(uint32_t code) {
    const char *name = BusCodeName(code);
    const char *hint = BusCodeHint(code);
    for (const auto &h : PROGRAM_HINTS)
        if (h.code == code)
            hint = h.hint;
    return {code, name ? name : "UNKNOWN", BusCodeText(code), hint, exitStatusOf(code)};
}

std::string codeText(uint32_t code) {
    const CodeInfo info = codeInfo(code);
    return std::string(info.text) + " (" + info.name + ", " + hex(code, 3) + ")";
}

}  // namespace tools
