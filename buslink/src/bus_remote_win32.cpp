// The daemon client's system part on Windows: buslinkd is a Linux program,
// so no daemon is ever found and a "unix:" port does not answer.
#include "bus_internal.h"
#include "bus_remote.h"

std::string BusDevicePath(const BusPort &port) {
    return port.Device[0] != '\0' ? port.Device : "COM" + std::to_string(port.ComNo);
}
uint64_t BusDeviceId(const std::string &) { return 0; }
std::vector<std::string> BusDaemonPlaces(const std::string &) { return {}; }
std::string BusDaemonDefault(const std::string &) { return ""; }
intptr_t BusSocketConnect(const std::string &, bool *denied) {
    *denied = false;
    return -1;
}
void BusSocketClose(intptr_t) {}
bool BusSocketSend(intptr_t, const std::vector<uint8_t> &) { return false; }
long BusSocketReceive(intptr_t, uint8_t *, size_t, uint64_t) { return -1; }
