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

// Codes that report a success rather than end an operation.
constexpr uint32_t DONE_CODES[] = {
    I2C_MASTER_IDLE,  I2C_SLAVE_IDLE,       I2C_OPEN_COMPLETE,      I2C_MASTER_TX_COMPLETE, I2C_MASTER_RX_COMPLETE,
    I2C_SLAVE_RX_MSG, I2C_SLAVE_TX_REQUEST, I2C_SLAVE_ADDR_CHANGED, I2C_SLAVE_GC_CHANGED,   BUS_OK,
};

int exitStatusOf(uint32_t code) {
    if (code == I2C_SLAVE_NACK)
        return EXIT_MISMATCH;
    for (const uint32_t done : DONE_CODES)
        if (code == done)
            return EXIT_DONE;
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
