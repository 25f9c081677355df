// Network ports on Windows: refused with a clear reason. The library's
// network back end is built on POSIX sockets; on Windows ser2net's users
// reach a remote adapter through a virtual COM port driver instead.
#include <cstdio>

#include "log.h"
#include "port_net.h"

namespace portnet {

int Open(const Address &, const char *, portsys::Device *, PortOpenFailure *failure) {
    LOGPrint(1, "Comm Link: FAILURE - Network Ports Not Supported on Windows.");
    failure->Kind = PortFailure::Other;
    failure->Error = 0;
    std::snprintf(failure->Reason, sizeof failure->Reason, "network ports are not supported on Windows");
    return 1;
}

namespace {

int ReadBytes(portsys::Device, uint8_t *, uint32_t, int *) { return 0; }
uint32_t WriteAll(portsys::Device, const uint8_t *, uint32_t, bool, int *) { return 0; }
int WatchHandle(portsys::Device) { return -1; }
void DropModemLines(portsys::Device) {}
int CloseDevice(portsys::Device) { return 0; }
bool IsDeviceGone(int) { return false; }
const char *ErrorText(int, char *buf, unsigned size) {
    std::snprintf(buf, size, "no network port");
    return buf;
}

}  // namespace

// Never used: no network port opens.
const portsys::Backend BACKEND = {ReadBytes,   WriteAll,     WatchHandle, DropModemLines,
                                  CloseDevice, IsDeviceGone, ErrorText,   true};

}  // namespace portnet
