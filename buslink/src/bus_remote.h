// Handles on a link that a daemon (buslinkd) holds: each is a connection
// to it, speaking its protocol (wire.h). Any thread: each connection has a
// lock of its own, and nothing here runs on the service thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <buslink/bus.h>

struct BusRemote;

// The connection behind a handle, or none for a handle on a direct link.
std::shared_ptr<BusRemote> BusRemoteOf(BusHandle *handle);

// Opens a handle through a daemon. "unix:PATH" asks for the daemon at PATH;
// any other resolved port for a daemon that serves its device, at the
// places BusDaemonSocket names. BUS_ERR_NO_DAEMON when none answers for it
// (with *detail saying where it looked), else the daemon's answer.
uint32_t BusRemoteOpen(const BusPort &port, const BusOptions &options, BusHandle **handle, std::string *detail);

uint32_t BusRemoteClose(BusHandle *handle);
uint32_t BusRemoteTransfer(BusRemote &r, BusMessage *messages, uint32_t count, int32_t timeoutMs,
                           uint32_t *failedMessage);
uint32_t BusRemoteFirmware(BusRemote &r, uint32_t *version);
uint32_t BusRemoteStatus(BusRemote &r, I2CLinkParams *status, BusLineStats *stats);
uint32_t BusRemoteSetSlave(BusRemote &r, bool address, uint8_t value, int32_t timeoutMs);
uint32_t BusRemoteSlaveWait(BusRemote &r, uint8_t *data, uint32_t room, BusSlaveEvent *event, int32_t timeoutMs);
uint32_t BusRemoteSlaveReply(BusRemote &r, const uint8_t *data, uint32_t length);

// The platform's part (bus_remote_posix.cpp, bus_remote_win32.cpp).
// The device file a resolved port stands for.
std::string BusDevicePath(const BusPort &port);
// The device's identity (st_rdev), 0 when it cannot be told.
uint64_t BusDeviceId(const std::string &device);
// The sockets a daemon serving device may listen on, the system's first.
std::vector<std::string> BusDaemonPlaces(const std::string &device);
// The default socket of a daemon run by this user; "" when there is none.
std::string BusDaemonDefault(const std::string &device);
// A connected socket, or -1; *denied when the socket's mode refused this user.
intptr_t BusSocketConnect(const std::string &path, bool *denied);
void BusSocketClose(intptr_t s);
bool BusSocketSend(intptr_t s, const std::vector<uint8_t> &bytes);
// Waits at most until deadline (BusNow's clock) for bytes: the count read,
// 0 when the peer closed, -1 on an error, -2 when the time passed.
long BusSocketReceive(intptr_t s, uint8_t *into, size_t room, uint64_t deadline);
