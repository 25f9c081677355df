// The client of buslinkd: the calls of bus.h as requests on the daemon's
// socket. Every reply is decoded against its request, so that no length or
// count from the socket is trusted.
#include "bus_remote.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "bus_internal.h"
#include "bus_service.h"
#include "wire.h"

// One connection to a daemon. The registry and each running call share ownership, so the socket
// closes when the last of them lets go. Broken is never reset: from then on Call answers
// BUS_ERR_DAEMON, and only a new open helps.
struct BusRemote {
    std::mutex Lock;  // one request at a time on the connection
    intptr_t Socket = -1;
    uint32_t Tag = 0;  // of the last request; replies to earlier ones are late and dropped
    uint32_t Firmware = 0;
    bool Broken = false;  // the daemon closed the connection or broke its protocol
    ~BusRemote() { BusSocketClose(Socket); }
};

namespace {

// A reply's wait beyond the call's own limit: the turns of other clients.
constexpr uint64_t QUEUE_SLACK_MS = 30000;
// The limit for the hello when the options give none; no queue slack is added to it.
constexpr uint64_t HELLO_MS = 2000;
constexpr size_t RECEIVE_CHUNK = 64 * 1024;

// Guards Registry alone and is held just for a lookup or an edit, not during socket traffic, so a
// slow daemon does not hold up calls on other handles.
std::mutex RegistryLock;
std::vector<std::pair<BusHandle *, std::shared_ptr<BusRemote>>> Registry;
// Atomic because the increment happens before RegistryLock is taken.
std::atomic<uint32_t> Generations{0};

// The deadline for the start of a reply: a call with timeoutMs 500 waits up to 30500 ms, so that
// the daemon's own timeout can normally arrive before this side gives up.
uint64_t ReplyDeadline(int32_t timeoutMs, uint64_t defaultMs) {
    return BusNow() + (timeoutMs < 0 ? defaultMs : static_cast<uint64_t>(timeoutMs)) + QUEUE_SLACK_MS;
}

// Reads exactly n bytes, or says why not.
uint32_t ReceiveAll(BusRemote &r, uint8_t *into, size_t n, uint64_t deadline, uint32_t cancels) {
    size_t got = 0;
    while (got < n) {
        // Compared with the count taken when the call began, so an earlier cancel does not end
        // this one.
        if (BusCancelCount() != cancels) {
            r.Broken = r.Broken || got > 0;  // a frame cut in two leaves the stream out of step
            return BUS_ERR_CANCELLED;
        }
        // Waits in slices of at most 50 ms, so that a cancel is noticed soon even when the
        // deadline is far off or UINT64_MAX.
        const uint64_t slice = std::min(deadline, BusNow() + 50);
        const long k = BusSocketReceive(r.Socket, into + got, n - got, slice);
        // Here -2 means that the slice ran out, which is a timeout only once the whole deadline
        // has passed.
        if (k == -2) {
            if (BusNow() >= deadline) {
                // With no byte read the stream is still at a frame boundary, so the connection
                // stays usable and the late reply is dropped by its tag.
                r.Broken = r.Broken || got > 0;
                return BUS_ERR_TIMEOUT;
            }
            continue;
        }
        if (k <= 0) {
            r.Broken = true;
            return BUS_ERR_DAEMON;
        }
        got += static_cast<size_t>(k);
    }
    return BUS_OK;
}

// One frame's body. A timeout or cancel in the middle of a frame leaves the
// stream out of step: the connection is given up.
uint32_t ReceiveFrame(BusRemote &r, std::vector<uint8_t> *body, uint64_t deadline, uint32_t cancels) {
    uint8_t head[wire::LENGTH_BYTES];
    if (const uint32_t rc = ReceiveAll(r, head, sizeof head, deadline, cancels))
        return rc;
    size_t length = 0;
    if (wire::FrameLength(head, wire::MAX_REPLY_BODY, &length) != wire::Fault::None) {
        r.Broken = true;
        return BUS_ERR_DAEMON;
    }
    body->resize(length);
    // Once the header is in, the caller's deadline no longer counts: each chunk gets
    // QUEUE_SLACK_MS of its own, so a long reply that keeps moving is not cut off. A body of
    // 150000 bytes is read as 65536, 65536 and 18928.
    for (size_t at = 0; at < length; at += RECEIVE_CHUNK)
        if (const uint32_t rc = ReceiveAll(r, body->data() + at, std::min(RECEIVE_CHUNK, length - at),
                                           BusNow() + QUEUE_SLACK_MS, cancels)) {
            // ReceiveAll sees a failure before a chunk's first byte as a clean boundary, but the
            // header is already consumed, so the connection is given up here in any case.
            r.Broken = true;
            return rc == BUS_ERR_CANCELLED ? rc : BUS_ERR_DAEMON;
        }
    return BUS_OK;
}

// The tag follows the kind byte, lowest byte first: the bytes 2C 01 00 00 give 300. The body must
// have at least 5 bytes.
uint32_t TagOf(const std::vector<uint8_t> &body) {
    uint32_t t = 0;
    for (size_t i = 0; i < 4; ++i)
        t |= uint32_t{body[1 + i]} << (8 * i);
    return t;
}

// Sends the request and waits for its reply; replies to earlier requests
// whose call gave up (a timeout, a cancel) are dropped on the way.
uint32_t Call(BusRemote &r, wire::Request &q, wire::Reply *reply, uint64_t deadline) {
    if (r.Broken)
        return BUS_ERR_DAEMON;
    const uint32_t cancels = BusCancelCount();
    // Incremented before use, so the first request has tag 1 and 0 stays free for the daemon's
    // refusal.
    q.Tag = ++r.Tag;
    if (!BusSocketSend(r.Socket, wire::EncodeRequest(q))) {
        r.Broken = true;
        return BUS_ERR_DAEMON;
    }
    for (;;) {
        std::vector<uint8_t> body;
        if (const uint32_t rc = ReceiveFrame(r, &body, deadline, cancels))
            return rc;
        // Tag 0 is the daemon's refusal of the connection itself.
        const bool refusal = body[0] == static_cast<uint8_t>(wire::Kind::Error) && TagOf(body) == 0;
        // After request 7 timed out, request 8 skips the reply tagged 7 and reads on under the
        // same deadline. A tag that is not lower goes to DecodeReply with the request.
        if (!refusal && TagOf(body) < q.Tag)
            continue;
        if (wire::DecodeReply(body, q, reply) != wire::Fault::None) {
            r.Broken = true;
            return BUS_ERR_DAEMON;
        }
        if (reply->kind == wire::Kind::Error) {
            r.Broken = true;  // the daemon closes the connection after an error
            return reply->Result != BUS_OK ? reply->Result : BUS_ERR_DAEMON;
        }
        return BUS_OK;
    }
}

// Connects, says hello and registers a handle only when all checks pass; on an earlier return the
// socket closes with r. BUS_ERR_NO_DAEMON tells BusRemoteOpen to try its next place, while another
// code ends the search.
uint32_t OpenAt(const std::string &path, uint64_t deviceId, const BusOptions &options, BusHandle **handle,
                std::string *why) {
    auto r = std::make_shared<BusRemote>();
    bool denied = false;
    r->Socket = BusSocketConnect(path, &denied);
    if (denied) {
        *why = "Error: permission to use the daemon at " + path +
               " denied: it is for the users who may open the adapter (join its group)";
        return BUS_ERR_PORT_ACCESS;
    }
    if (r->Socket < 0) {
        *why = "nothing answers at " + path;
        return BUS_ERR_NO_DAEMON;
    }
    wire::Request q;
    q.kind = wire::Kind::Hello;
    wire::Reply a;
    const uint64_t limit = options.OpenTimeoutMs < 0 ? HELLO_MS : static_cast<uint64_t>(options.OpenTimeoutMs);
    // The reply's kind is Error only if a refusal was decoded, which separates a daemon that
    // refused from one that did not answer.
    if (const uint32_t rc = Call(*r, q, &a, BusNow() + limit)) {
        *why = a.kind == wire::Kind::Error ? "Error: the daemon at " + path + " refused the connection: " + a.Text
                                           : "Error: the daemon at " + path + " did not answer its hello";
        return rc;
    }
    // Compared before Result and LinkUp, so that the state of a daemon for another device does not
    // end the search. A deviceId of 0 accepts whatever device is served.
    if (deviceId != 0 && a.DeviceId != deviceId) {
        *why = "the daemon at " + path + " serves another device (" + a.Text + ")";
        return BUS_ERR_NO_DAEMON;
    }
    if (a.Result != BUS_OK) {
        *why = "the daemon at " + path + " speaks protocol version " + std::to_string(a.Version);
        return a.Result;
    }
    if (a.LinkUp == 0) {
        *why =
            "Error: the daemon at " + path + " has no answer from the adapter on " + a.Text + " now; it keeps trying";
        return I2C_NOT_RESPONDING;
    }
    // Set before the handle is registered and not changed later, which lets BusRemoteFirmware read
    // it without a lock.
    r->Firmware = a.Firmware;
    auto *h = new BusHandle{++Generations};
    std::lock_guard lock(RegistryLock);
    Registry.emplace_back(h, std::move(r));
    *handle = h;
    return BUS_OK;
}

constexpr std::string_view UNIX_PREFIX = "unix:";

}  // namespace

// Returns a shared pointer, so a close on another thread cannot destroy the connection under the
// call using it. Null means that the handle is not a remote one. The handle is only compared, not
// dereferenced.
std::shared_ptr<BusRemote> BusRemoteOf(BusHandle *handle) {
    if (handle == nullptr)
        return nullptr;
    std::lock_guard lock(RegistryLock);
    for (const auto &[h, r] : Registry)
        if (h == handle)
            return r;
    return nullptr;
}

// A "unix:" name is tried at that one place and with no device check, so "unix:/run/x" connects to
// /run/x. Other ports go through the device's places in order until one gives a result other than
// BUS_ERR_NO_DAEMON.
uint32_t BusRemoteOpen(const BusPort &port, const BusOptions &options, BusHandle **handle, std::string *detail) {
    const std::string_view name = port.Device;
    if (name.starts_with(UNIX_PREFIX)) {
        const uint32_t rc = OpenAt(std::string(name.substr(UNIX_PREFIX.size())), 0, options, handle, detail);
        if (rc == BUS_ERR_NO_DAEMON)
            *detail = "Error: no buslinkd answers at " + std::string(name.substr(UNIX_PREFIX.size()));
        return rc;
    }
    const std::string device = BusDevicePath(port);
    const uint64_t id = BusDeviceId(device);
    std::string places;
    for (const std::string &place : BusDaemonPlaces(device)) {
        std::string why;
        const uint32_t rc = OpenAt(place, id, options, handle, &why);
        if (rc != BUS_ERR_NO_DAEMON) {
            *detail = why;
            return rc;
        }
        // Kept for the final message, joined as "A or B"; the individual reasons are not.
        places += (places.empty() ? "" : " or ") + place;
    }
    *detail = "Error: no buslinkd serves " + device + (places.empty() ? "" : " (looked at " + places + ")");
    return BUS_ERR_NO_DAEMON;
}

uint32_t BusRemoteClose(BusHandle *handle) {
    // Declared outside the locked block, so that if this is the last owner the socket closes after
    // RegistryLock is released.
    std::shared_ptr<BusRemote> r;
    {
        std::lock_guard lock(RegistryLock);
        const auto at = std::ranges::find_if(Registry, [handle](const auto &e) { return e.first == handle; });
        if (at == Registry.end())
            return BUS_ERR_HANDLE;
        r = std::move(at->second);
        Registry.erase(at);
    }
    delete handle;
    return BUS_OK;  // the connection closes when the last call on it has returned
}

uint32_t BusRemoteTransfer(BusRemote &r, BusMessage *messages, uint32_t count, int32_t timeoutMs,
                           uint32_t *failedMessage) {
    if (messages == nullptr)
        return I2C_ERR_NULL_POINTER;
    if (count == 0 || count > wire::MAX_MESSAGES)
        return I2C_ERR_LENGTH;
    wire::Request q;
    q.kind = wire::Kind::Transfer;
    // Every negative timeout goes out as -1, the one value for the default limit.
    q.TimeoutMs = timeoutMs < 0 ? -1 : timeoutMs;
    q.Messages.resize(count);
    uint32_t tx = 0;
    uint32_t rx = 0;
    // All messages are checked before anything is sent, so a refusal here means that none of them
    // reached the bus.
    for (uint32_t i = 0; i < count; ++i) {
        const BusMessage &m = messages[i];
        wire::Message &w = q.Messages[i];
        if (m.Data == nullptr && m.Length != 0)
            return I2C_ERR_NULL_POINTER;
        // What the daemon would refuse as malformed (and disconnect for) is
        // refused here with the code a direct link gives.
        const bool read = (m.Flags & BUS_MSG_READ) != 0;
        if (m.Flags != 0 && m.Flags != BUS_MSG_READ && m.Flags != (BUS_MSG_READ | BUS_MSG_RECV_LEN)) {
            if (failedMessage != nullptr)
                *failedMessage = i;
            return BUS_ERR_OPTION;
        }
        if (m.Length > wire::MAX_MESSAGE_BYTES || (read && m.Length == 0)) {
            if (failedMessage != nullptr)
                *failedMessage = i;
            return I2C_ERR_LENGTH;
        }
        w.Flags = m.Flags;
        w.Address = m.Address;
        w.Length = m.Length;
        if (!read) {
            w.Data.assign(m.Data, m.Data + m.Length);
            tx += m.Length;
        } else {
            rx += m.Length;
        }
    }
    // Taken before the deadline is computed, so time spent waiting for another thread's call is
    // not charged to this one.
    std::lock_guard lock(r.Lock);
    wire::Reply a;
    if (const uint32_t rc = Call(r, q, &a, ReplyDeadline(timeoutMs, BusStepMs(tx, rx))))
        return rc;
    for (uint32_t i = 0; i < count; ++i) {
        BusMessage &m = messages[i];
        const std::vector<uint8_t> &got = a.Messages[i].Data;
        // Only reads before a.Failed are copied; with Failed 2, messages 0 and 1 are delivered and
        // the rest keep their buffers. A full success therefore needs a Failed of at least count.
        if ((m.Flags & BUS_MSG_READ) == 0 || i >= a.Failed)
            continue;
        std::memcpy(m.Data, got.data(), got.size());
        // For a counted read Length goes in as the caller's value and comes back as the number of
        // bytes received.
        if ((m.Flags & BUS_MSG_RECV_LEN) != 0)
            m.Length = static_cast<uint32_t>(got.size());
    }
    if (a.Result != BUS_OK && failedMessage != nullptr)
        *failedMessage = a.Failed;
    return a.Result;
}

uint32_t BusRemoteFirmware(BusRemote &r, uint32_t *version) {
    if (version == nullptr)
        return I2C_ERR_NULL_POINTER;
    *version = r.Firmware;
    return BUS_OK;
}

uint32_t BusRemoteStatus(BusRemote &r, I2CLinkParams *status, BusLineStats *stats) {
    wire::Request q;
    q.kind = wire::Kind::Status;
    std::lock_guard lock(r.Lock);
    wire::Reply a;
    if (const uint32_t rc = Call(r, q, &a, ReplyDeadline(-1, BUS_SEND_MS)))
        return rc;
    if (a.Result != BUS_OK)
        return a.Result;
    if (status != nullptr) {
        // The parameters travel as the raw bytes of the struct, so a daemon built with another
        // layout is refused by size. The connection stays usable, as the frame itself was read
        // whole.
        if (a.Params.size() != sizeof *status)
            return BUS_ERR_DAEMON;
        std::memcpy(status, a.Params.data(), sizeof *status);
    }
    if (stats != nullptr)
        *stats = a.Line;
    return BUS_OK;
}

uint32_t BusRemoteSetSlave(BusRemote &r, bool address, uint8_t value, int32_t timeoutMs) {
    wire::Request q;
    // The two settings differ only in the request's kind; value is passed on unchanged.
    q.kind = address ? wire::Kind::SetOwnAddress : wire::Kind::SetGeneralCall;
    q.Value = value;
    q.TimeoutMs = timeoutMs < 0 ? -1 : timeoutMs;
    std::lock_guard lock(r.Lock);
    wire::Reply a;
    if (const uint32_t rc = Call(r, q, &a, ReplyDeadline(timeoutMs, BUS_SEND_MS)))
        return rc;
    return a.Result;
}

uint32_t BusRemoteSlaveWait(BusRemote &r, uint8_t *data, uint32_t room, BusSlaveEvent *event, int32_t timeoutMs) {
    if (event == nullptr || (data == nullptr && room != 0))
        return I2C_ERR_NULL_POINTER;
    *event = BusSlaveEvent{};
    wire::Request q;
    q.kind = wire::Kind::SlaveWait;
    // Capped to the largest message the protocol carries, so a bigger buffer is allowed but not
    // filled beyond that.
    q.Room = std::min<uint32_t>(room, wire::MAX_MESSAGE_BYTES);
    q.TimeoutMs = timeoutMs < 0 ? -1 : timeoutMs;
    std::lock_guard lock(r.Lock);
    wire::Reply a;
    // A negative timeout waits without limit, until an event, a cancel or a lost connection;
    // r.Lock is held throughout, so other requests on this handle wait their turn.
    const uint64_t deadline = timeoutMs < 0 ? UINT64_MAX : ReplyDeadline(timeoutMs, 0);
    if (const uint32_t rc = Call(r, q, &a, deadline))
        return rc;
    *event = a.Event;
    // The event and its data are handed over whatever Result says; the check for empty data also
    // avoids a memcpy to a null buffer when room is 0.
    if (!a.Data.empty())
        std::memcpy(data, a.Data.data(), a.Data.size());
    return a.Result;
}

uint32_t BusRemoteSlaveReply(BusRemote &r, const uint8_t *data, uint32_t length) {
    if (data == nullptr)
        return I2C_ERR_NULL_POINTER;
    // An empty reply is refused here, before the lock is taken or anything is sent.
    if (length == 0 || length > wire::MAX_MESSAGE_BYTES)
        return I2C_ERR_LENGTH;
    wire::Request q;
    q.kind = wire::Kind::SlaveReply;
    q.Data.assign(data, data + length);
    std::lock_guard lock(r.Lock);
    wire::Reply a;
    if (const uint32_t rc = Call(r, q, &a, ReplyDeadline(-1, BUS_SEND_MS)))
        return rc;
    return a.Result;
}
