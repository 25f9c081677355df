// The link of the mapped bus on bus.h.
#include "link.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace i2cdev {

namespace {

// The errno a failed open of the bus's device gives, by the open's code.
constexpr struct {
    uint32_t code;
    int error;
} OPEN_ERRNO[] = {
    {BUS_ERR_PORT_ACCESS, EACCES}, {BUS_ERR_PORT_BUSY, EBUSY}, {BUS_ERR_OTHER_PORT, EBUSY},
    {BUS_ERR_TIMEOUT, ETIMEDOUT},  {BUS_ERR_CANCELLED, EINTR},
};

int openErrno(uint32_t code) {
    for (const auto &e : OPEN_ERRNO)
        if (e.code == code)
            return e.error;
    return ENODEV;  // no adapter behind the bus: a missing port, a silent adapter
}

// The open's detail without the "Error: " that programs show it with.
std::string withoutErrorPrefix(const std::string &detail) {
    const std::string prefix = "Error: ";
    return detail.compare(0, prefix.size(), prefix) == 0 ? detail.substr(prefix.size()) : detail;
}

}  // namespace

Link::Link(Mapping mapping) : map(std::move(mapping)) {}

void Link::say(const std::string &text) const {
    const std::string line = "libbuslink-i2cdev: " + busPath(map.bus) + ": " + text + "\n";
    std::fputs(line.c_str(), stderr);
}

int Link::open() {
    const std::lock_guard<std::mutex> lock(opening);
    BusHandle *const old = handle.load();
    if (old != nullptr && !lost.load())
        return 0;
    BusOptions options = map.options;
    options.LogFilePath = map.logPath.empty() ? nullptr : map.logPath.c_str();
    BusHandle *h = nullptr;
    const uint32_t code = BusOpenDevice(map.port.c_str(), &options, &h);
    if (code != BUS_OK) {
        char detail[512];
        BusOpenDetail(detail, sizeof detail);
        say("cannot open the adapter on " + map.port + ": " + BusCodeText(code) + " (" +
            (BusCodeName(code) ? BusCodeName(code) : "?") + ")" +
            (detail[0] ? ": " + withoutErrorPrefix(detail) : std::string()));
        return openErrno(code);
    }
    owner = getpid();
    lost = false;
    goneSaid = false;
    handle = h;
    // The lost link's handle goes; a call still on it gets EIO.
    if (old != nullptr)
        BusClose(old);
    return 0;
}

uint32_t Link::transfer(BusMessage *messages, uint32_t count, int32_t timeoutMs) {
    BusHandle *h = handle.load();
    if (h == nullptr || getpid() != owner) {
        if (!goneSaid.exchange(true))
            say(h == nullptr ? "the link to the adapter is not open"
                             : "the link to the adapter belongs to the parent process");
        return I2C_NOT_RESPONDING;
    }
    const uint32_t code = BusTransfer(h, messages, count, timeoutMs, nullptr);
    if (code == I2C_NOT_RESPONDING)
        lost = true;
    if (code == I2C_NOT_RESPONDING && !goneSaid.exchange(true))
        say("the adapter on " + map.port + " stopped answering (" + BusCodeText(code) +
            "); calls on the bus fail with EIO until it is opened again");
    return code;
}

}  // namespace i2cdev
