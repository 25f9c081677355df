// The daemon's one link to the adapter, on the blocking layer (bus.h): a
// worker thread keeps it open, reopens it with backoff when the adapter
// vanishes, and runs one request at a time for the server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "wire.h"
#include <buslink/bus.h>

struct LinkConfig {
    std::string Port;    // as the user gave it (BusResolvePort's rule)
    BusOptions Options;  // the link's options: bit rate, bus timeout, own address, log
};

class Link {
public:
    // done is called on the worker thread after each request has its reply.
    Link(LinkConfig config, std::function<void()> done);
    ~Link();

    // Opens the link once; its code (BusOpenDetail says more on failure).
    uint32_t OpenFirst();
    // Starts the worker, which keeps the link open from now on.
    void Start();
    // Ends the worker after the request it runs; a reopen under way is cancelled.
    void Stop();

    bool Up() const { return up.load(); }
    uint32_t Firmware() const { return firmware.load(); }

    // The reply to a request while the adapter is gone: I2C_NOT_RESPONDING.
    static wire::Reply Down(const wire::Request &request);

    // Hands a request to the worker; false while it still runs one.
    bool Submit(const wire::Request &request);
    // The reply to the request handed in, once it is done.
    std::optional<wire::Reply> TakeReply();

private:
    void Run();
    void Reopen(std::unique_lock<std::mutex> &lock);
    wire::Reply Serve(const wire::Request &request);
    wire::Reply Transfer(const wire::Request &request);
    wire::Reply Status(const wire::Request &request);
    wire::Reply Slave(const wire::Request &request);
    void Lost();

    LinkConfig config;
    std::function<void()> done;
    BusHandle *handle = nullptr;  // worker only, once started
    std::atomic<bool> up{false};
    std::atomic<uint32_t> firmware{0};

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool reopening = false;
    int backoffMs;  // the pause after the next failed reopen
    std::optional<wire::Request> job;
    std::optional<wire::Reply> reply;
    std::thread worker;
};
