// The daemon's server: the clients on the socket, their queues of requests,
// and the turn each gets at the link, round robin, one request at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "link.h"
#include "socket_posix.h"
#include "wire.h"

struct ServerConfig {
    uint32_t MaxClients = 64;
    uint32_t MaxQueued = 8;  // requests of one client waiting for their turn
    uint64_t DeviceId = 0;   // the serial device's st_rdev, told in the hello
    std::string Device;      // its path, told in the hello
    int WakeFd = -1;         // an eventfd the link's worker writes when a reply is ready
    int SignalFd = -1;       // a signalfd for SIGTERM and SIGINT
};

class Server {
public:
    Server(ServerConfig config, Link &link, ListenSocket &socket);
    ~Server();
    // Serves until SIGTERM or SIGINT; the request at the link is finished first.
    int Run();

private:
    struct Client;
    void Accept();
    void ReadFrom(Client &c);
    void WriteTo(Client &c);
    void Refuse(Client &c, uint32_t tag, uint32_t result, const std::string &why);
    void Answer(Client &c, const wire::Reply &r);
    void AnswerAtOnce(Client &c);
    void Flush();
    int PollTimeout() const;
    void Dispatch();
    void Collect();
    void Drop(size_t index, const char *why);
    bool WantsLink(const Client &c, const wire::Request &r) const;
    wire::Reply Hello(const wire::Request &r) const;

    ServerConfig config;
    Link &link;
    ListenSocket &socket;
    std::vector<std::unique_ptr<Client>> clients;
    uint32_t nextId = 1;
    size_t turn = 0;           // the client whose turn at the link is next
    uint32_t atLink = 0;       // the client whose request the link runs, 0 for none
    uint32_t slaveHolder = 0;  // the client that holds the slave side, 0 for none
    bool stopping = false;
};
