// Serial port link: the layer's steps and log lines. Everything that talks to
// the operating system goes through port_sys.h.
#include "port.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "port_net.h"
#include "port_sys.h"

namespace {

using Clock = std::chrono::steady_clock;

// Room for the bytes one read takes from the device.
constexpr uint32_t RX_AHEAD = 64;
// How long a read that emptied the device's input still answers for it. Far
// below a byte's time on the line: only the rest of the same pass relies on it.
constexpr Clock::duration INPUT_EMPTY_FRESH = std::chrono::microseconds(100);

struct PortState {
    portsys::Device PortHandle = portsys::NO_DEVICE;  // the open device
    const portsys::Backend *Kind = &portsys::LOCAL;   // a local device or a network server's port
    bool PortOpen = false;                            // set once the port is fully set up
    // The last write timed out on a port that takes nothing: the next ones
    // fail at once instead of waiting each, until one goes out again, so
    // that a frame's bytes cost one wait and not one per byte.
    bool OutputStuck = false;
    // The device is gone (hung up, pulled): said once, then reads give no
    // data quietly and the data link's clocks tell the layers above.
    bool DeviceGone = false;
    // Bytes read from the device and not yet taken: one read takes all that
    // wait, so that the bytes of a wake-up cost one call and not two per byte.
    uint8_t RxAhead[RX_AHEAD] = {};
    uint32_t RxAheadLen = 0;
    uint32_t RxAheadPos = 0;
    // The last read gave fewer bytes than asked, so the input was empty then;
    // with nothing written since, a take right after it needs no read that
    // finds nothing.
    bool InputEmpty = false;
    Clock::time_point InputEmptyAt{};
    PortOpenFailure OpenFailure;  // why the last open failed
};

PortState Port;

}  // namespace

const portsys::Backend portsys::LOCAL = {
    portsys::ReadBytes,   portsys::WriteAll,     portsys::WatchHandle, portsys::DropModemLines,
    portsys::CloseDevice, portsys::IsDeviceGone, portsys::ErrorText,   portsys::SHORT_READ_EMPTIES,
};

namespace {

// COMn is the device that BUSLINK_COMn names (another device, a port above
// COM9), else the platform's own COMn.
const char *DeviceFor(uint8_t portNo, char *buf, unsigned size) {
    char variable[16];
    std::snprintf(variable, sizeof variable, "BUSLINK_COM%u", portNo);
    const char *device = std::getenv(variable);
    if (device == nullptr || device[0] == '\0')
        return portsys::DefaultDevice(portNo, buf, size);
    std::snprintf(buf, size, "%s", device);
    return buf;
}

int FailOpen(const char *step, int error, portsys::Device device) {
    LOGPrint(1, "Comm Link: FAILURE - %s Error = %d.", step, error);
    if (device != portsys::NO_DEVICE)
        portsys::CloseDevice(device);
    Port.OpenFailure.Kind = portsys::ClassifyOpenError(error);
    Port.OpenFailure.Error = error;
    return 0;
}

// USB serial drivers hold received bytes for a latency timer, often 16 ms,
// before they hand them over, and every turn of the line would wait for it:
// a 32 KiB job has about 4,500. Where the driver offers it the port asks for
// the bytes at once; elsewhere (a pseudo-terminal) it stays as it was.
void LowerLatency(portsys::Device device) {
    const int error = portsys::RequestLowLatency(device);
    if (error == 0)
        LOGPrint(2, "Comm Link: Low Latency Mode Set.");
    else if (error != portsys::NO_LOW_LATENCY_REQUEST)
        LOGPrint(2, "Comm Link: NOTICE - Low Latency Mode Not Set, Error = %d.", error);
}

int Opened(portsys::Device device, const portsys::Backend &kind) {
    Port.PortHandle = device;
    Port.Kind = &kind;
    Port.PortOpen = true;
    Port.DeviceGone = false;
    Port.RxAheadLen = Port.RxAheadPos = 0;
    Port.InputEmpty = false;
    Port.OpenFailure.Kind = PortFailure::None;
    LOGPrint(1, "Comm Link: Open Successful.");
    return 1;
}

// A network server's port: connected, and on rfc2217 set up as the control
// string says, in place of the device's open and settings.
int OpenNet(const char *url, const char *control) {
    portnet::Address address;
    if (!portnet::ParseAddress(url, &address)) {
        LOGPrint(1, "Comm Link: FAILURE - Network Port Not HOST:PORT.");
        std::snprintf(Port.OpenFailure.Reason, sizeof Port.OpenFailure.Reason,
                      "not a network port (expected tcp://HOST:PORT or rfc2217://HOST:PORT)");
        return 0;
    }
    LOGPrint(1, "Comm Link: Device Control String = %s.", control);
    portsys::Device socket = portsys::NO_DEVICE;
    if (portnet::Open(address, control, &socket, &Port.OpenFailure) != 0)
        return 0;
    return Opened(socket, portnet::BACKEND);
}

}  // namespace

int PORTOpen(MSGWnd, int32_t rxQueueSize, int32_t, uint8_t portNo, const char *baudText, const char *devicePath) {
    LOGPrint(1, "Comm Link: Opening Win32 Comm Service.");
    if (Port.PortOpen) {
        LOGPrint(2, "Comm Link: NOTICE - Link Already Open.");
        return 1;
    }
    Port.OpenFailure = PortOpenFailure{PortFailure::Other, 0, {}};
    if (portNo == 0 || portNo > 9) {
        LOGPrint(1, "Comm Link: FAILURE - Invalid Port No. = %d.", portNo);
        return 0;
    }
    char name[8];
    std::snprintf(name, sizeof name, "COM%u", portNo);
    if (devicePath != nullptr)
        LOGPrint(1, "Comm Link: Using %s.", devicePath);
    else
        LOGPrint(1, "Comm Link: Using %s.", name);

    char device[256];
    portsys::Device fd = portsys::NO_DEVICE;
    const char *refused = nullptr;
    const char *path = devicePath != nullptr ? devicePath : DeviceFor(portNo, device, sizeof device);
    std::snprintf(Port.OpenFailure.Device, sizeof Port.OpenFailure.Device, "%s", path);
    char control[64];
    std::snprintf(control, sizeof control, "%s:%s,n,8,1", name, baudText ? baudText : "");
    if (portnet::IsNetPort(path))
        return OpenNet(path, control);
    int error = portsys::OpenDevice(path, &fd, &refused);
    if (refused != nullptr) {
        LOGPrint(1, "Comm Link: FAILURE - Not a Serial Port to Use (%s).", refused);
        Port.OpenFailure.Kind = PortFailure::NotSerial;
        Port.OpenFailure.Error = error;
        return 0;
    }
    if (error != 0)
        return FailOpen("CreateFile", error, portsys::NO_DEVICE);

    LOGPrint(1, "Comm Link: Device Control String = %s.", control);
    portsys::Settings settings{};
    if ((error = portsys::BuildSettings(fd, control, &settings)) != 0)
        return FailOpen("BuildCommDCB", error, fd);
    if ((error = portsys::ApplySettings(fd, settings, rxQueueSize)) != 0)
        return FailOpen("SetCommState", error, fd);
    LowerLatency(fd);
    return Opened(fd, portsys::LOCAL);
}

const PortOpenFailure &PORTOpenFailure() { return Port.OpenFailure; }

void PORTClose() {
    LOGPrint(1, "Comm Link: Closing Windows Comm Service.");
    if (!Port.PortOpen) {
        LOGPrint(1, "Comm Link: NOTICE - Link Not Open.");
        return;
    }
    Port.Kind->DropModemLines(Port.PortHandle);
    int error = Port.Kind->CloseDevice(Port.PortHandle);
    if (error == 0)
        LOGPrint(1, "Comm Link: Close Successful.");
    else
        LOGPrint(1, "Comm Link: FAILURE - CloseHandle Error = %d.", error);
    Port.PortHandle = portsys::NO_DEVICE;
    Port.Kind = &portsys::LOCAL;
    Port.PortOpen = false;
    Port.OutputStuck = false;
    Port.DeviceGone = false;
    Port.RxAheadLen = Port.RxAheadPos = 0;  // what was read ahead goes with the port
    Port.InputEmpty = false;
}

namespace {

// Reads what waits into RxAhead; false when nothing was there or the read failed.
bool FillRxAhead() {
    if (Port.InputEmpty) {
        Port.InputEmpty = false;
        if (Clock::now() - Port.InputEmptyAt < INPUT_EMPTY_FRESH)
            return false;
    }
    int error = 0;
    const int got = Port.Kind->ReadBytes(Port.PortHandle, Port.RxAhead, RX_AHEAD, &error);
    if (got == portsys::READ_HUNG_UP || (got < 0 && Port.Kind->IsDeviceGone(error))) {
        if (!Port.DeviceGone) {
            char text[128];
            if (got == portsys::READ_HUNG_UP)
                LOGPrint(1, "Comm Link: FAILURE - Device Gone, Other Side Hung Up.");
            else
                LOGPrint(1, "Comm Link: FAILURE - Device Gone, Error = %d (%s).", error,
                         Port.Kind->ErrorText(error, text, sizeof text));
        }
        Port.DeviceGone = true;
        return false;
    }
    if (got < 0) {
        LOGPrint(1, "Comm Link: FAILURE - ReadFile Error = %d.", error);
        return false;
    }
    if (got == 0)
        return false;
    Port.RxAheadLen = static_cast<uint32_t>(got);
    Port.RxAheadPos = 0;
    Port.DeviceGone = false;
    if (Port.Kind->ShortReadEmpties && Port.RxAheadLen < RX_AHEAD) {
        Port.InputEmpty = true;
        Port.InputEmptyAt = Clock::now();
    }
    return true;
}

}  // namespace

int PORTReadByte(uint8_t *dest) {
    if (!Port.PortOpen) {
        LOGPrint(2, "Comm Link: FAILURE - PORTReadByte Link Not Open.");
        return 0;
    }
    if (Port.RxAheadPos == Port.RxAheadLen && !FillRxAhead())
        return 0;
    *dest = Port.RxAhead[Port.RxAheadPos++];
    LOGPrint(4, "Comm Link: Rx Data = [%02X].", *dest);
    return 1;
}

uint32_t PORTRxAhead() { return Port.PortOpen ? Port.RxAheadLen - Port.RxAheadPos : 0; }

int PORTFd() { return Port.PortOpen ? Port.Kind->WatchHandle(Port.PortHandle) : -1; }

namespace {

uint32_t WriteBytes(const uint8_t *bytes, uint32_t count) {
    Port.InputEmpty = false;  // a write may be answered at once
    int error = 0;
    uint32_t written = Port.Kind->WriteAll(Port.PortHandle, bytes, count, !Port.OutputStuck, &error);
    Port.OutputStuck = written != count && error == portsys::WRITE_STALLED;
    if (written != count) {
        LOGPrint(1, "Comm Link: FAILURE - WriteFile Error = %d.", error);
        written = 0;  // a failed write counts nothing as written
    }
    return count - written;
}

}  // namespace

uint32_t PORTWriteBlock(uint32_t count, const uint8_t *bytes) {
    if (!Port.PortOpen) {
        LOGPrint(2, "Comm Link: FAILURE - PORTWriteBlock Link Not Open.");
        return 0;
    }
    if (count == 0)
        return 0;
    LOGPrint(4, "Comm Link: Tx Data Block = [%02X]...", bytes[0]);
    return WriteBytes(bytes, count);
}

uint32_t PORTWriteBlock(const char *text) {
    return PORTWriteBlock(static_cast<uint32_t>(std::strlen(text)), reinterpret_cast<const uint8_t *>(text));
}

uint32_t PORTWriteBytes(uint32_t count, const uint8_t *bytes) {
    if (!Port.PortOpen) {
        LOGPrint(2, "Comm Link: FAILURE - PORTWriteByte Link Not Open.");
        return 0;
    }
    for (uint32_t i = 0; i < count; i++)
        LOGPrint(4, "Comm Link: Tx Data = [%02X].", bytes[i]);
    return count == 0 ? 0 : WriteBytes(bytes, count);
}

uint32_t PORTWriteByte(uint32_t byte) {
    const uint8_t b = static_cast<uint8_t>(byte);
    return PORTWriteBytes(1, &b);
}
