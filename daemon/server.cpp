// The server's loop: one thread, non-blocking sockets, poll. Requests that
// need the adapter go to the link one at a time, the clients taking turns;
// everything else is answered at once, so that no client waits behind the
// bus for a hello, and none waits at all while the adapter is gone.
#include "server.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace {

constexpr size_t READ_CHUNK = 64 * 1024;
// A slave wait looks at the adapter's events this often while it lasts.
constexpr int SLAVE_POLL_MS = 20;
// At the stop, replies still unsent get this long to leave; so does the
// error reply to a refused client, which need not read it.
constexpr int FLUSH_MS = 1000;

uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool IsSlave(wire::Kind k) {
    return k == wire::Kind::SetOwnAddress || k == wire::Kind::SetGeneralCall || k == wire::Kind::SlaveWait ||
           k == wire::Kind::SlaveReply;
}

}  // namespace

struct Server::Client {
    int Fd = -1;
    uint32_t Id = 0;
    Peer Who;
    std::vector<uint8_t> In;          // bytes read, not yet a whole frame
    std::deque<wire::Request> Queue;  // requests in order, the first at the link or next
    std::vector<uint8_t> Out;         // replies not yet written, from OutAt
    size_t OutAt = 0;
    bool Closing = false;    // refused: goes once its error reply is out
    uint64_t ClosingAt = 0;  // or at the latest FLUSH_MS after it was refused
    uint64_t Transfers = 0;
    uint64_t Failures = 0;
    uint64_t SlaveDeadline = 0;  // the slave wait at the head ends then; 0 = not started
    uint64_t SlaveRetryAt = 0;   // and looks again then
    size_t Pending() const { return Out.size() - OutAt; }
};

Server::Server(ServerConfig c, Link &l, ListenSocket &s) : config(std::move(c)), link(l), socket(s) {}

Server::~Server() = default;

void Server::Accept() {
    for (;;) {
        const int fd = accept4(socket.Fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        auto c = std::make_unique<Client>();
        c->Fd = fd;
        c->Id = nextId++;
        PeerOf(fd, &c->Who);
        std::fprintf(stderr, "buslinkd: client %u connected: pid %d, uid %u, gid %u\n", c->Id,
                     static_cast<int>(c->Who.Pid), static_cast<unsigned>(c->Who.Uid),
                     static_cast<unsigned>(c->Who.Gid));
        clients.push_back(std::move(c));
        if (clients.size() > config.MaxClients)
            Refuse(*clients.back(), 0, BUS_ERR_PORT_BUSY,
                   "too many clients (" + std::to_string(config.MaxClients) + "); try again later");
    }
}

void Server::Refuse(Client &c, uint32_t tag, uint32_t result, const std::string &why) {
    std::fprintf(stderr, "buslinkd: client %u (pid %d, uid %u) refused: %s\n", c.Id, static_cast<int>(c.Who.Pid),
                 static_cast<unsigned>(c.Who.Uid), why.c_str());
    wire::Reply r;
    r.kind = wire::Kind::Error;
    r.Tag = tag;
    r.Result = result;
    r.Text = why;
    c.Queue.clear();
    const std::vector<uint8_t> f = wire::EncodeReply(r);
    c.Out.insert(c.Out.end(), f.begin(), f.end());
    c.Closing = true;
    c.ClosingAt = NowMs();
}

// Reads while the client has room in its queue and takes its replies: a
// client that sends faster than it reads is held back by its own socket.
void Server::ReadFrom(Client &c) {
    while (!c.Closing && c.Queue.size() < config.MaxQueued && c.Pending() < wire::MAX_REPLY_BODY) {
        size_t length = 0;
        const wire::Fault f = wire::FrameLength(c.In, wire::MAX_REQUEST_BODY, &length);
        if (f == wire::Fault::TooLong) {
            Refuse(c, 0, I2C_ERR_LENGTH, "request length out of bounds");
            return;
        }
        if (f == wire::Fault::None && c.In.size() >= wire::LENGTH_BYTES + length) {
            wire::Request r;
            const auto body = std::span(c.In).subspan(wire::LENGTH_BYTES, length);
            if (const wire::Fault d = wire::DecodeRequest(body, &r); d != wire::Fault::None) {
                uint32_t tag = 0;
                for (size_t i = 0; i < 4 && i + 1 < body.size(); ++i)
                    tag |= uint32_t{body[i + 1]} << (8 * i);
                Refuse(c, tag, BUS_ERR_OPTION, wire::FaultText(d));
                return;
            }
            c.Queue.push_back(std::move(r));
            c.In.erase(c.In.begin(), c.In.begin() + static_cast<ptrdiff_t>(wire::LENGTH_BYTES + length));
            continue;
        }
        // The rest of this frame, or a length field, in chunks.
        const size_t want = f == wire::Fault::None ? wire::LENGTH_BYTES + length - c.In.size() : READ_CHUNK;
        const size_t at = c.In.size();
        c.In.resize(at + std::min(want, READ_CHUNK));
        const ssize_t n = recv(c.Fd, c.In.data() + at, c.In.size() - at, 0);
        c.In.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            c.Closing = true;  // gone: nothing more to write either
            c.Out.clear();
            c.OutAt = 0;
            c.Queue.clear();
            return;
        }
        if (n < 0)
            return;
    }
}

void Server::WriteTo(Client &c) {
    while (c.Pending() > 0) {
        const ssize_t n = send(c.Fd, c.Out.data() + c.OutAt, c.Pending(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                c.Closing = true;
                c.Out.clear();
                c.OutAt = 0;
            }
            return;
        }
        c.OutAt += static_cast<size_t>(n);
    }
    c.Out.clear();
    c.OutAt = 0;
}

void Server::Answer(Client &c, const wire::Reply &r) {
    if (c.Closing)
        return;
    c.Queue.pop_front();
    c.SlaveDeadline = 0;
    c.SlaveRetryAt = 0;
    if (r.kind == wire::Kind::Transfer) {
        ++c.Transfers;
        if (r.Result != BUS_OK)
            ++c.Failures;
    }
    const std::vector<uint8_t> f = wire::EncodeReply(r);
    c.Out.insert(c.Out.end(), f.begin(), f.end());
}

wire::Reply Server::Hello(const wire::Request &q) const {
    wire::Reply r;
    r.kind = q.kind;
    r.Tag = q.Tag;
    r.Result = q.Version == wire::VERSION ? BUS_OK : BUS_ERR_OPTION;
    r.LibraryVersion = 211;
    r.Firmware = link.Firmware();
    r.LinkUp = link.Up() ? 1 : 0;
    r.DeviceId = config.DeviceId;
    r.Text = config.Device;
    return r;
}

bool Server::WantsLink(const Client &c, const wire::Request &r) const {
    if (r.kind == wire::Kind::Hello || !link.Up())
        return false;
    return !IsSlave(r.kind) || slaveHolder == 0 || slaveHolder == c.Id;
}

// Answers the requests at the head of the queue that need no turn at the link.
void Server::AnswerAtOnce(Client &c) {
    while (!c.Closing && !c.Queue.empty() && atLink != c.Id) {
        const wire::Request &q = c.Queue.front();
        if (WantsLink(c, q))
            return;
        wire::Reply r;
        if (q.kind == wire::Kind::Hello) {
            r = Hello(q);
        } else if (!link.Up()) {
            r = Link::Down(q);  // at once, never a wait
        } else {
            r.kind = q.kind;
            r.Tag = q.Tag;
            r.Result = I2C_ERR_OP_IN_PROGRESS;  // another client holds the slave side
        }
        Answer(c, r);
    }
}

void Server::Dispatch() {
    if (atLink != 0 || clients.empty() || stopping)
        return;
    const uint64_t now = NowMs();
    for (size_t k = 0; k < clients.size(); ++k) {
        const size_t i = (turn + k) % clients.size();
        Client &c = *clients[i];
        if (c.Closing || c.Queue.empty() || !WantsLink(c, c.Queue.front()) || c.SlaveRetryAt > now)
            continue;
        const wire::Request &q = c.Queue.front();
        if (IsSlave(q.kind))
            slaveHolder = c.Id;
        if (q.kind == wire::Kind::SlaveWait && c.SlaveDeadline == 0)
            c.SlaveDeadline = q.TimeoutMs < 0 ? UINT64_MAX : now + static_cast<uint64_t>(q.TimeoutMs);
        if (link.Submit(q)) {
            atLink = c.Id;
            turn = i + 1;
        }
        return;
    }
}

void Server::Collect() {
    std::optional<wire::Reply> r = link.TakeReply();
    if (!r)
        return;
    const uint32_t id = atLink;
    atLink = 0;
    const auto at = std::ranges::find_if(clients, [id](const auto &c) { return c->Id == id; });
    if (at == clients.end())
        return;  // the client left meanwhile: its reply goes nowhere
    Client &c = **at;
    // A slave wait that saw nothing yet looks again later, unless its time is up.
    if (r->kind == wire::Kind::SlaveWait && r->Result == BUS_ERR_TIMEOUT && NowMs() < c.SlaveDeadline) {
        c.SlaveRetryAt = NowMs() + SLAVE_POLL_MS;
        return;
    }
    Answer(c, *r);
}

void Server::Drop(size_t index, const char *why) {
    Client &c = *clients[index];
    std::fprintf(stderr, "buslinkd: client %u (pid %d, uid %u) %s: %llu transfers, %llu failed\n", c.Id,
                 static_cast<int>(c.Who.Pid), static_cast<unsigned>(c.Who.Uid), why,
                 static_cast<unsigned long long>(c.Transfers), static_cast<unsigned long long>(c.Failures));
    if (slaveHolder == c.Id)
        slaveHolder = 0;
    close(c.Fd);
    clients.erase(clients.begin() + static_cast<ptrdiff_t>(index));
    if (turn > index)
        --turn;
}

int Server::PollTimeout() const {
    for (const auto &c : clients)
        if (c->SlaveRetryAt != 0 || c->Closing)
            return SLAVE_POLL_MS;
    return link.Up() ? -1 : 200;  // while the link is down, its return is noticed this soon
}

// The replies still to go, given a moment at the stop.
void Server::Flush() {
    const uint64_t until = NowMs() + FLUSH_MS;
    for (auto &c : clients) {
        while (c->Pending() > 0 && !c->Closing && NowMs() < until) {
            pollfd p{c->Fd, POLLOUT, 0};
            poll(&p, 1, 50);
            WriteTo(*c);
        }
    }
}

int Server::Run() {
    while (!stopping || atLink != 0) {
        std::vector<pollfd> fds;
        fds.push_back({config.SignalFd, POLLIN, 0});
        fds.push_back({config.WakeFd, POLLIN, 0});
        fds.push_back({stopping ? -1 : socket.Fd, POLLIN, 0});
        for (const auto &c : clients) {
            short events = c->Pending() > 0 ? POLLOUT : 0;
            if (!c->Closing && c->Queue.size() < config.MaxQueued)
                events |= POLLIN;
            fds.push_back({c->Fd, events, 0});
        }
        if (poll(fds.data(), fds.size(), PollTimeout()) < 0 && errno != EINTR)
            return 1;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            if (read(config.SignalFd, &si, sizeof si) > 0) {
                std::fprintf(stderr, "buslinkd: signal %u, stopping\n", si.ssi_signo);
                stopping = true;
                Unlisten(&socket);
            }
        }
        if (fds[1].revents & POLLIN) {
            uint64_t n;
            if (read(config.WakeFd, &n, sizeof n) > 0)
                Collect();
        }
        if (fds[2].revents & POLLIN)
            Accept();
        for (size_t i = 0; i + 3 < fds.size() && i < clients.size(); ++i) {
            Client &c = *clients[i];
            // Frames read earlier wait in In when the queue was full: they
            // are taken as it empties, with no new bytes to wake for.
            if ((fds[i + 3].revents & (POLLIN | POLLHUP | POLLERR)) || !c.In.empty())
                ReadFrom(c);
        }
        for (auto &c : clients) {
            AnswerAtOnce(*c);
            WriteTo(*c);
        }
        for (size_t i = clients.size(); i-- > 0;) {
            Client &c = *clients[i];
            if (c.Closing && (c.Pending() == 0 || NowMs() > c.ClosingAt + FLUSH_MS))
                Drop(i, "left");
        }
        Dispatch();
    }
    Flush();
    link.Stop();
    while (!clients.empty())
        Drop(clients.size() - 1, "closed at the stop");
    return 0;
}
