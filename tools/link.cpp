// The link on bus.h: the one handle, result codes sorted into outcomes, the
// line's counts of every session for the line report, and the log of every
// session kept whole across reopenings.
#include "link.h"

#include <cstring>

#include "files.h"
#include "platform.h"

namespace tools::link {

namespace {

// The longest log read back: the library rewinds it after 100000 lines of
// at most 80 characters.
constexpr uint64_t MAX_LOG_BYTES = 16u << 20;

struct LinkState {
    Settings settings;            // of the last open, for a reopening
    BusHandle *handle = nullptr;  // while open
    uint32_t firmware = 0;        // adapter firmware version once open
    bool logUnread = false;       // the library wrote a log not yet taken
    std::string earlierLogs;      // logs of sessions that a reopen truncated
    LineReport line;              // what the sessions so far have shown
};

LinkState Link;

std::function<void(const Transfer &)> Observer;

// Runs call (a bus.h call returning its code) and tells the observer.
template <class Call>
Result observed(uint8_t addr8, const std::vector<uint8_t> &written, bool reads, const uint8_t *rx, uint32_t rxLength,
                Call call) {
    if (!Observer)
        return fromCode(call());
    Transfer t;
    t.start = std::chrono::system_clock::now();
    const auto begun = std::chrono::steady_clock::now();
    t.code = call();
    t.duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);
    t.addr8 = addr8;
    t.written = written;
    t.reads = reads;
    if (t.code == BUS_OK && rx)
        t.read.assign(rx, rx + rxLength);
    Observer(t);
    return fromCode(t.code);
}

// Takes the log of the session just closed: when another session will
// truncate it, keeps its text; after the last session puts the kept text
// back in front of it. A log that is not a
// regular file cannot be read back and is left alone (the library refuses
// one at the open anyway).
void takeLog(bool another) {
    if (!Link.logUnread)
        return;
    Link.logUnread = false;
    Failure failure;
    const std::optional<InputFile> log = readInputFile(
        Link.settings.logPath, MAX_LOG_BYTES, false, [] { return false; }, failure);
    if (!log)
        return;
    const std::string text(log->bytes.begin(), log->bytes.end());
    if (another) {
        Link.earlierLogs += text;
        return;
    }
    if (Link.earlierLogs.empty())
        return;
    const std::string all = Link.earlierLogs + text;
    Link.earlierLogs.clear();
    OutputFile file([] { return false; });
    if (file.open(Link.settings.logPath).message.empty())
        file.commit(std::vector<uint8_t>(all.begin(), all.end()));
}

// Adds the session's line counts to the run's, then closes it.
void closeSession() {
    if (!Link.handle)
        return;
    BusLineStats s{};
    if (BusGetLineStats(Link.handle, &s) == BUS_OK) {
        Link.line.counted = true;
        Link.line.checksumErrors += s.ChecksumErrors;
        // RACKs are not counted: an adapter that went silent gets them too.
        Link.line.resends += s.FramesResent;
        Link.line.notAcked += s.SendsRefused;
    }
    BusClose(Link.handle);
    Link.handle = nullptr;
}

BusOptions busOptions(const Settings &s) {
    BusOptions o;
    BusOptionsInit(&o);
    o.BitRate = s.bitRate;
    o.BusTimeoutMs = s.busTimeoutMs;
    o.LogFilePath = s.logPath.c_str();
    o.LogLevel = s.logLevel;
    o.OwnAddress = s.ownAddress8;
    o.GeneralCall = s.generalCall ? 1 : 0;
    o.ReceiveMode = s.tickPaced ? I2C_RX_TICK : I2C_RX_WIRE;
    return o;
}

}  // namespace

Result fromCode(uint32_t code) {
    if (code == BUS_OK)
        return {Outcome::Done, 0};
    if (code == BUS_ERR_TIMEOUT)
        return {Outcome::Timeout, code};
    // Notified outcomes lie below the refusals; I2C_ERR_NOT_ACCEPTED is both,
    // and after the blocking layer's own retries it means the adapter's link
    // did not take the frames.
    if (code < I2C_ERR_ALREADY_OPEN || code == I2C_ERR_NOT_ACCEPTED)
        return {Outcome::Failed, code};
    return {Outcome::Refused, code};
}

void installInterruptHandler() { platform::installInterruptHandler(); }

bool interrupted() { return platform::interrupted(); }

void setInterrupted(bool on) { platform::setInterrupted(on); }

void setObserver(std::function<void(const Transfer &)> observer) { Observer = std::move(observer); }

Result open(const Settings &settings) {
    closeSession();
    Link.settings = settings;
    const BusOptions options = busOptions(Link.settings);
    // Ctrl-C ends the open at once: nothing is under way at the adapter yet.
    platform::cancelWaitsOnInterrupt(true);
    const uint32_t rc = BusOpenDevice(settings.port.name.c_str(), &options, &Link.handle);
    platform::cancelWaitsOnInterrupt(false);
    if (rc == BUS_ERR_CANCELLED) {
        Link.handle = nullptr;
        return {Outcome::Interrupted, 0};
    }
    Link.logUnread = Link.logUnread || (rc != I2C_ERR_LOG_OPEN && !settings.logPath.empty());
    if (rc != BUS_OK) {
        Link.handle = nullptr;
        return fromCode(rc);
    }
    Link.line.answered = true;
    BusFirmwareVersion(Link.handle, &Link.firmware);
    if (interrupted()) {
        close();
        return {Outcome::Interrupted, 0};
    }
    return {};
}

void close() {
    closeSession();
    takeLog(false);
}

Result reopen() {
    closeSession();
    takeLog(true);
    ++Link.line.reopens;
    const Settings settings = Link.settings;
    return open(settings);
}

LineReport lineReport() { return Link.line; }

BusLineStats lineStats() {
    BusLineStats s{};
    if (Link.handle)
        BusGetLineStats(Link.handle, &s);
    return s;
}

uint64_t lineTroubles() {
    const BusLineStats s = lineStats();
    return uint64_t{s.ChecksumErrors} + s.FramesResent + s.NacksSent + s.NacksReceived + s.RacksSent +
           s.RepeatsDropped + s.SendsRefused;
}

bool isOpen() { return Link.handle != nullptr; }

uint32_t firmwareVersion() { return Link.firmware; }

uint32_t access() {
    uint32_t a = BUS_ACCESS_DIRECT;
    BusLinkAccess(Link.handle, &a);
    return a;
}

uint32_t receiveMode() { return Link.settings.tickPaced ? I2C_RX_TICK : I2C_RX_WIRE; }

Result write(uint8_t addr8, const std::vector<uint8_t> &data) {
    return observed(addr8, data, false, nullptr, 0, [&] {
        return BusWrite(Link.handle, addr8, data.data(), static_cast<uint32_t>(data.size()), BUS_TIMEOUT_DEFAULT);
    });
}

Result read(uint8_t addr8, uint32_t length, std::vector<uint8_t> &out) {
    std::vector<uint8_t> buffer(length);
    const Result r = observed(addr8, {}, true, buffer.data(), length,
                              [&] { return BusRead(Link.handle, addr8, buffer.data(), length, BUS_TIMEOUT_DEFAULT); });
    if (r.ok())
        out.insert(out.end(), buffer.begin(), buffer.end());
    return r;
}

Result writeRead(uint8_t addr8, const std::vector<uint8_t> &tx, uint32_t rxLength, std::vector<uint8_t> &out) {
    std::vector<uint8_t> buffer(rxLength);
    const Result r = observed(addr8, tx, true, buffer.data(), rxLength, [&] {
        return BusWriteRead(Link.handle, addr8, tx.data(), static_cast<uint32_t>(tx.size()), buffer.data(), rxLength,
                            BUS_TIMEOUT_DEFAULT);
    });
    if (r.ok())
        out.insert(out.end(), buffer.begin(), buffer.end());
    return r;
}

Result transfer(std::vector<BusMessage> &messages, uint32_t &failedMessage) {
    failedMessage = 0;
    return fromCode(BusTransfer(Link.handle, messages.data(), static_cast<uint32_t>(messages.size()),
                                BUS_TIMEOUT_DEFAULT, &failedMessage));
}

I2CLinkParams status() {
    I2CLinkParams p;
    std::memset(&p, 0, sizeof p);
    BusGetStatus(Link.handle, &p);
    return p;
}

Result waitSlave(int timeoutMs, SlaveEvent &event) {
    event = SlaveEvent{};
    std::vector<uint8_t> data(SLAVE_RX_BUF_SIZE);
    BusSlaveEvent e{};
    const Result r =
        fromCode(BusSlaveWait(Link.handle, data.data(), static_cast<uint32_t>(data.size()), &e, timeoutMs));
    if (!r.ok())
        return r;
    event.event = e.Event;
    event.info = e.Info;
    if (e.Event == I2C_SLAVE_RX_MSG)
        event.data.assign(data.begin(), data.begin() + e.Length);
    return r;
}

Result slaveReply(const std::vector<uint8_t> &data) {
    return fromCode(BusSlaveReply(Link.handle, data.data(), static_cast<uint32_t>(data.size())));
}

}  // namespace tools::link
