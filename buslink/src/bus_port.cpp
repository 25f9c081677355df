// Port names: the one rule that turns what a user types into a port, and
// what the blocking layer says when a port would not open.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bus_internal.h"
#include "i2clink.h"
#include "ports.h"

namespace {

constexpr uint32_t MAX_COM_PORT = 9;

#if defined(_WIN32)
constexpr std::string_view DEVICE_FOLDER = "\\\\.\\";
bool IsPath(std::string_view name) { return name.find_first_of("/\\") != std::string_view::npos; }
#else
constexpr std::string_view DEVICE_FOLDER = "/dev/";
bool IsPath(std::string_view name) { return name.find('/') != std::string_view::npos; }
#endif

// Names that go to the port as they are: network servers' ports, which the
// port layer tells apart by these prefixes.
constexpr std::string_view AS_GIVEN[] = {"tcp://", "rfc2217://"};

bool IsAsGiven(std::string_view name) {
    return std::any_of(std::begin(AS_GIVEN), std::end(AS_GIVEN),
                       [name](std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; });
}

bool AllDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The digits of "COMn" (any case) or "n"; empty when the name is neither.
std::string_view ComDigits(std::string_view name) {
    if (name.size() > 3 && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(name[2])) == 'M')
        name.remove_prefix(3);
    return AllDigits(name) ? name : std::string_view{};
}

// The number the digits say; long ones are out of every range, not device names.
uint32_t ComNumber(std::string_view digits) {
    return digits.size() > 3 ? 1000 : static_cast<uint32_t>(std::atoi(std::string(digits).c_str()));
}

uint32_t Fill(BusPort *port, uint32_t comNo, const std::string &device) {
    if (device.size() >= BUS_PORT_PATH_MAX)
        return I2C_ERR_PORT;
    port->ComNo = comNo;
    std::memcpy(port->Device, device.c_str(), device.size() + 1);
    return BUS_OK;
}

// The variable's value for COMn, or "".
std::string ComVariable(uint32_t n) {
    const char *v = std::getenv(("BUSLINK_COM" + std::to_string(n)).c_str());
    return v != nullptr ? v : "";
}

// The text of the last failed open, kept for the thread that made it.
thread_local std::string LastOpenDetail;

}  // namespace

BusPortTarget BusTargetOf(const BusPort &port) {
    return port.ComNo != 0 ? BusPortTarget{port.ComNo, ""} : BusPortTarget{0, port.Device};
}

uint32_t BusPortFailure(const BusPortTarget &port) {
    const PortOpenFailure &failure = I2CPortFailure();
    const std::string device = failure.Device[0] != '\0' ? failure.Device : "COM" + std::to_string(port.ComNo);
    // The device is looked at again only when the system's error number is
    // unknown; a network port's failure says its reason itself.
    const int error =
        failure.Kind == PortFailure::NotSerial ? 0 : failure.Error;  // 0: looked at again, to name what it is
    std::string detail = failure.Reason[0] != '\0' ? "Error: cannot open " + device + ": " + failure.Reason
                                                   : busports::portProblem(device, error, busports::listSerialPorts());
    if (detail.empty())
        detail = "Error: cannot open " + device + " (" + BusCodeText(I2C_ERR_OPEN_PARAM) + ")";
    BusStateRef().OpenDetail = detail;
    switch (failure.Kind) {
    case PortFailure::Missing:
        return BUS_ERR_PORT_MISSING;
    case PortFailure::NotSerial:
        return BUS_ERR_PORT_NOT_SERIAL;
    case PortFailure::Access:
        return BUS_ERR_PORT_ACCESS;
    case PortFailure::Busy:
        return BUS_ERR_PORT_BUSY;
    default:
        return I2C_ERR_OPEN_PARAM;
    }
}

void BusKeepOpenDetail(uint32_t rc, const std::string &detail) {
    if (rc == BUS_OK)
        LastOpenDetail.clear();
    else
        LastOpenDetail = !detail.empty() ? detail : std::string("Error: ") + BusCodeText(rc);
}

extern "C" BUSLINK_API uint32_t BusResolvePort(const char *name, BusPort *port) {
    if (name == nullptr || port == nullptr)
        return I2C_ERR_NULL_POINTER;
    const std::string_view n = name;
    if (n.empty())
        return I2C_ERR_PORT;
    if (IsAsGiven(n))
        return Fill(port, 0, std::string(n));
    // A daemon's socket: the name is kept whole, the rest is its path.
    if (n.starts_with("unix:"))
        return n.size() > 5 ? Fill(port, 0, std::string(n)) : I2C_ERR_PORT;
    if (const std::string_view digits = ComDigits(n); !digits.empty()) {
        const uint32_t com = ComNumber(digits);
        if (com >= 1 && com <= MAX_COM_PORT)
            return Fill(port, com, ComVariable(com));
#if defined(_WIN32)
        // Above COM9 Windows ports are opened by their device names.
        if (com > MAX_COM_PORT && com <= 255)
            return Fill(port, 0, std::string(DEVICE_FOLDER) + "COM" + std::to_string(com));
#endif
        return I2C_ERR_PORT;
    }
    if (IsPath(n))
        return Fill(port, 0, std::string(n));
    return Fill(port, 0, std::string(DEVICE_FOLDER) + std::string(n));
}

extern "C" BUSLINK_API uint32_t BusOpenDetail(char *text, uint32_t room) {
    const std::string &d = LastOpenDetail;
    if (text != nullptr && room > 0) {
        const size_t n = std::min<size_t>(d.size(), room - 1);
        std::memcpy(text, d.data(), n);
        text[n] = '\0';
    }
    return static_cast<uint32_t>(d.size());
}

extern "C" BUSLINK_API uint32_t BusPortNumber(const char *device, uint32_t *comNo) {
    if (device == nullptr || comNo == nullptr)
        return I2C_ERR_NULL_POINTER;
    BusPort port;
    if (const uint32_t rc = BusResolvePort(device, &port))
        return rc;
    if (port.ComNo != 0) {
        *comNo = port.ComNo;
        return BUS_OK;
    }
    // The number whose variable names the device already, else the first unset one.
    uint32_t unset = 0;
    for (uint32_t n = 1; n <= MAX_COM_PORT; ++n) {
        const std::string v = ComVariable(n);
        if (v == port.Device) {
            *comNo = n;
            return BUS_OK;
        }
        if (v.empty() && unset == 0)
            unset = n;
    }
    if (unset == 0)
        return BUS_ERR_NO_FREE_PORT;
    *comNo = unset;
    return BUS_OK;
}

extern "C" BUSLINK_API uint32_t BusListPorts(BusPortInfo *ports, uint32_t room, uint32_t *count) {
    if (count == nullptr || (ports == nullptr && room != 0))
        return I2C_ERR_NULL_POINTER;
    const std::vector<busports::SerialPort> found = busports::listSerialPorts();
    *count = static_cast<uint32_t>(found.size());
    for (uint32_t i = 0; i < room && i < found.size(); ++i) {
        BusPortInfo &p = ports[i];
        std::memset(&p, 0, sizeof p);
        std::snprintf(p.Device, sizeof p.Device, "%s", found[i].device.c_str());
        std::string names;
        for (const std::string &name : found[i].byId)
            if (names.size() + name.size() + 1 < sizeof p.ById)
                names += name + "\n";
        std::memcpy(p.ById, names.c_str(), names.size() + 1);
    }
    return found.size() > room ? I2C_ERR_LENGTH : BUS_OK;
}
