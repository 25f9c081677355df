// The worker: keeps the link open and serves one request at a time. The
// server never blocks on the bus; it hands a request in and is told when
// its reply is ready.
#include "link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Pauses between reopen tries: short at first, since a replugged adapter is
// back within a second, then longer so that an absent one costs nothing.
constexpr int BACKOFF_FIRST_MS = 250;
constexpr int BACKOFF_MAX_MS = 5000;

}  // namespace

Link::Link(LinkConfig c, std::function<void()> d)
    : config(std::move(c)), done(std::move(d)), backoffMs(BACKOFF_FIRST_MS) {}

Link::~Link() {
    Stop();
    if (handle != nullptr)
        BusClose(handle);
}

uint32_t Link::OpenFirst() {
    const uint32_t rc = BusOpenVia(config.Port.c_str(), &config.Options, BUS_ACCESS_DIRECT, &handle);
    if (rc == BUS_OK) {
        uint32_t fw = 0;
        BusFirmwareVersion(handle, &fw);
        firmware = fw;
        up = true;
    }
    return rc;
}

void Link::Start() {
    worker = std::thread([this] { Run(); });
}

void Link::Stop() {
    {
        std::lock_guard lock(mutex);
        if (!worker.joinable())
            return;
        stopping = true;
        if (reopening)
            BusCancel();  // nothing else waits: a request in flight would have been let finish
    }
    wake.notify_all();
    worker.join();
}

bool Link::Submit(const wire::Request &request) {
    {
        std::lock_guard lock(mutex);
        if (job || reply)
            return false;
        job = request;
    }
    wake.notify_all();
    return true;
}

std::optional<wire::Reply> Link::TakeReply() {
    std::lock_guard lock(mutex);
    std::optional<wire::Reply> r = std::move(reply);
    reply.reset();
    return r;
}

void Link::Run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
        if (job) {
            const wire::Request request = *job;
            lock.unlock();
            wire::Reply r = handle != nullptr ? Serve(request) : Down(request);
            lock.lock();
            job.reset();
            reply = std::move(r);
            lock.unlock();
            done();
            lock.lock();
        } else if (handle == nullptr) {
            Reopen(lock);
        } else {
            wake.wait(lock, [this] { return stopping || job.has_value(); });
        }
    }
}

// One try to open the link, then a pause that grows while it keeps failing.
// The server answers requests itself while the link is down; one handed in
// just as it went down is answered at once here (Run).
void Link::Reopen(std::unique_lock<std::mutex> &lock) {
    reopening = true;
    lock.unlock();
    BusHandle *h = nullptr;
    const uint32_t rc = BusOpenVia(config.Port.c_str(), &config.Options, BUS_ACCESS_DIRECT, &h);
    lock.lock();
    reopening = false;
    if (rc == BUS_OK) {
        handle = h;
        uint32_t fw = 0;
        BusFirmwareVersion(handle, &fw);
        firmware = fw;
        up = true;
        backoffMs = BACKOFF_FIRST_MS;
        std::fprintf(stderr, "buslinkd: adapter on %s back, firmware %u.%02u\n", config.Port.c_str(), fw / 100,
                     fw % 100);
        return;
    }
    wake.wait_for(lock, std::chrono::milliseconds(backoffMs), [this] { return stopping || job.has_value(); });
    backoffMs = std::min(backoffMs * 2, BACKOFF_MAX_MS);
}

wire::Reply Link::Down(const wire::Request &request) {
    wire::Reply r;
    r.kind = request.kind;
    r.Tag = request.Tag;
    r.Result = I2C_NOT_RESPONDING;
    r.Messages.resize(request.Messages.size());
    return r;
}

// After I2C_NOT_RESPONDING the library has closed the link: the handle goes,
// and the worker reopens.
void Link::Lost() {
    std::fprintf(stderr, "buslinkd: adapter on %s not responding; reopening\n", config.Port.c_str());
    up = false;
    firmware = 0;
    BusClose(handle);
    handle = nullptr;
}

wire::Reply Link::Serve(const wire::Request &request) {
    wire::Reply r;
    switch (request.kind) {
    case wire::Kind::Transfer:
        r = Transfer(request);
        break;
    case wire::Kind::Status:
        r = Status(request);
        break;
    default:
        r = Slave(request);
        break;
    }
    r.kind = request.kind;
    r.Tag = request.Tag;
    if (r.Result == I2C_NOT_RESPONDING)
        Lost();
    return r;
}

wire::Reply Link::Transfer(const wire::Request &request) {
    const size_t n = request.Messages.size();
    std::vector<std::vector<uint8_t>> buffers(n);
    std::vector<BusMessage> messages(n);
    for (size_t i = 0; i < n; ++i) {
        const wire::Message &m = request.Messages[i];
        buffers[i] = (m.Flags & BUS_MSG_READ) != 0 ? std::vector<uint8_t>(m.Length) : m.Data;
        messages[i] = BusMessage{buffers[i].empty() ? nullptr : buffers[i].data(), m.Length, m.Flags, m.Address};
    }
    wire::Reply r;
    uint32_t failed = static_cast<uint32_t>(n);
    r.Result = BusTransfer(handle, messages.data(), static_cast<uint32_t>(n), request.TimeoutMs, &failed);
    r.Failed = r.Result == BUS_OK ? static_cast<uint32_t>(n) : std::min<uint32_t>(failed, static_cast<uint32_t>(n));
    r.Messages.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const bool read = (request.Messages[i].Flags & BUS_MSG_READ) != 0;
        if (read && i < r.Failed)
            r.Messages[i].Data.assign(buffers[i].begin(),
                                      buffers[i].begin() + std::min<size_t>(messages[i].Length, buffers[i].size()));
    }
    return r;
}

wire::Reply Link::Status(const wire::Request &) {
    wire::Reply r;
    r.LinkUp = 1;
    r.Firmware = firmware.load();
    I2CLinkParams p;
    r.Result = BusGetStatus(handle, &p);
    if (r.Result == BUS_OK) {
        p.CallBack = nullptr;  // addresses of this process mean nothing to a client
        p.LogFilePath = nullptr;
        r.Params.resize(sizeof p);
        std::memcpy(r.Params.data(), &p, sizeof p);
        r.Result = BusGetLineStats(handle, &r.Line);
    }
    return r;
}

wire::Reply Link::Slave(const wire::Request &request) {
    wire::Reply r;
    std::vector<uint8_t> data;
    switch (request.kind) {
    case wire::Kind::SetOwnAddress:
        r.Result = BusSetOwnAddress(handle, request.Value, request.TimeoutMs);
        break;
    case wire::Kind::SetGeneralCall:
        r.Result = BusSetGeneralCall(handle, request.Value, request.TimeoutMs);
        break;
    case wire::Kind::SlaveWait:
        // The server waits; here it only looks.
        data.resize(request.Room);
        r.Result = BusSlaveWait(handle, data.empty() ? nullptr : data.data(), request.Room, &r.Event, 0);
        if (r.Result == BUS_OK && r.Event.Event == I2C_SLAVE_RX_MSG)
            r.Data.assign(data.begin(), data.begin() + std::min<size_t>(r.Event.Length, data.size()));
        break;
    case wire::Kind::SlaveReply:
        r.Result = BusSlaveReply(handle, request.Data.data(), static_cast<uint32_t>(request.Data.size()));
        break;
    default:
        r.Result = BUS_ERR_OPTION;
        break;
    }
    return r;
}
