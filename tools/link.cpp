// The synchronous link: a callback that queues notified codes, and waits
// that pump the message queue until the code they expect arrives.
#include "link.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>

#include "files.h"

namespace tools::link {

namespace {

using Clock = std::chrono::steady_clock;

// The library gives up on a silent adapter 10 s after the open and on an
// unanswered send after about 9 s; our own deadlines lie above both, so that
// normally the library's own verdict is what the user sees.
constexpr int OPEN_DEADLINE_MS = 12000;
constexpr int SEND_DEADLINE_MS = 12000;
// A write goes out as one command per 16 bytes, each taking two 50 ms ticks
// when all goes well; a read arrives in messages of up to 17 bytes, one per
// tick. Deadlines grow with the length at several times those rates.
constexpr int MS_PER_TX_CHUNK = 500;
constexpr uint32_t TX_CHUNK = 16;
constexpr int MS_PER_RX_CHUNK = 200;
constexpr uint32_t RX_CHUNK = 17;
// Longest sleep between two looks at the interrupt flag.
constexpr int WAIT_SLICE_MS = 100;
// Notified codes kept until a wait takes them; the oldest go first.
constexpr size_t MAX_QUEUED_EVENTS = 64;
constexpr uint32_t LOG_REWIND_LINES = 100000;

// The library's log lines that show frames garbled on the line.
constexpr const char *CHECKSUM_LINE = "Data Link: CheckSum Error Detected.";
constexpr const char *RESEND_LINES[] = {"Resending Data Frame.", "Resynchronizing Link."};
constexpr const char *NOT_ACKED_LINE = "Host Adapter Not Acking Data Frame.";
// The longest log read back: the library rewinds it after LOG_REWIND_LINES
// lines of at most 80 characters.
constexpr uint64_t MAX_LOG_BYTES = 16u << 20;

struct LinkState {
    Settings settings;            // kept while open: the library points to the log path
    bool opening = false;         // I2COpen accepted, no outcome yet
    bool open = false;            // I2C_OPEN_COMPLETE seen and not closed since
    uint32_t firmware = 0;        // adapter firmware version once open
    std::deque<uint32_t> events;  // notified codes not yet taken, oldest first
    bool logUnread = false;       // the library wrote a log not yet taken
    std::string earlierLogs;      // logs of sessions that a reopen truncated
    LineReport line;              // what the sessions so far have shown
};

LinkState Link;

// Written by the signal handler, so a plain flag outside the state.
volatile std::sig_atomic_t InterruptFlag = 0;

void onSignal(int) { InterruptFlag = 1; }

void onNotify(uint32_t code) {
    if (Link.events.size() == MAX_QUEUED_EVENTS)
        Link.events.pop_front();
    Link.events.push_back(code);
    if (code == I2C_NOT_RESPONDING) {
        // The library has already closed everything down.
        Link.open = false;
        Link.opening = false;
    }
}

bool isMasterEvent(uint32_t code) {
    return (code >= I2C_OPEN_COMPLETE && code <= I2C_MASTER_RX_COMPLETE) || code == I2C_ERR_NOT_ACCEPTED;
}

bool isSlaveEvent(uint32_t code) {
    return (code >= I2C_SLAVE_RX_MSG && code <= I2C_SLAVE_GC_CHANGED) || code == I2C_NOT_RESPONDING;
}

std::optional<uint32_t> takeEvent(bool (*match)(uint32_t)) {
    const auto it = std::find_if(Link.events.begin(), Link.events.end(), match);
    if (it == Link.events.end())
        return std::nullopt;
    const uint32_t code = *it;
    Link.events.erase(it);
    return code;
}

void dropMasterEvents() {
    Link.events.erase(std::remove_if(Link.events.begin(), Link.events.end(), isMasterEvent), Link.events.end());
}

void dispatchAll() {
    MSGMessage m;
    while (MSGPeekMessage(&m))
        MSGDispatchMessage(&m);
}

int msLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Pumps until an event that match accepts arrives; 0 on deadline or interrupt.
uint32_t pumpUntil(bool (*match)(uint32_t), int deadlineMs) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(deadlineMs);
    for (;;) {
        dispatchAll();
        if (const std::optional<uint32_t> code = takeEvent(match))
            return *code;
        const int left = msLeft(end);
        if (InterruptFlag || left == 0)
            return 0;
        MSGWaitMessage(std::min(left, WAIT_SLICE_MS));
    }
}

Result await(uint32_t result, uint32_t expected, int deadlineMs) {
    if (result != 0)
        return {Outcome::Refused, result};
    const uint32_t code = pumpUntil(isMasterEvent, deadlineMs);
    if (code == 0)
        return {InterruptFlag ? Outcome::Interrupted : Outcome::Timeout, 0};
    return {code == expected ? Outcome::Done : Outcome::Failed, code};
}

int txDeadline(size_t length) { return SEND_DEADLINE_MS + static_cast<int>(length / TX_CHUNK + 1) * MS_PER_TX_CHUNK; }

int rxDeadline(uint32_t length) { return SEND_DEADLINE_MS + static_cast<int>(length / RX_CHUNK + 1) * MS_PER_RX_CHUNK; }

unsigned countLines(const std::string &text, const char *line) {
    unsigned n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

// Takes the log of the session just closed: counts its noise lines and,
// when another session will truncate it, keeps its text; after the last
// session puts the kept text back in front of it. A log that is not a
// regular file (a terminal, say) cannot be read back and is left alone.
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
    Link.line.logged = true;
    Link.line.checksumErrors += countLines(text, CHECKSUM_LINE);
    for (const char *line : RESEND_LINES)
        Link.line.resends += countLines(text, line);
    Link.line.notAcked += countLines(text, NOT_ACKED_LINE);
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

void closeSession() {
    if (Link.open || Link.opening)
        I2CClose();
    Link.open = false;
    Link.opening = false;
}

void collect(uint32_t length, std::vector<uint8_t> &out) {
    std::vector<uint8_t> buffer(length);
    const uint32_t n = I2CGetMasterRxMsg(length, buffer.data());
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
}

}  // namespace

void installInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a wait in the kernel returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return InterruptFlag != 0; }

Result open(const Settings &settings) {
    Link.settings = settings;
    if (settings.port.setVariable)
        setenv(("BUSLINK_COM" + std::to_string(settings.port.comNo)).c_str(), settings.port.device.c_str(), 1);
    I2CLinkParams p;
    std::memset(&p, 0, sizeof p);
    p.ComPortNo = settings.port.comNo;
    p.WmMsgNo = 0;
    p.CallBack = onNotify;
    p.LogFilePath = Link.settings.logPath.c_str();
    p.LogLevel = settings.logLevel;
    p.LogRewindLines = LOG_REWIND_LINES;
    p.HostSlaveAddr = settings.ownAddress8;
    p.BusTimeOut = settings.busTimeoutMs;
    p.MasterBitRate = settings.bitRate;
    p.MasterRxBufSize = MASTER_BUF_SIZE;
    p.MasterTxBufSize = MASTER_BUF_SIZE;
    p.SlaveRxGCEnable = settings.generalCall ? 1 : 0;
    p.SlaveRxBufSize = SLAVE_RX_BUF_SIZE;
    p.SlaveTxBufSize = settings.slaveTxBufSize;
    dropMasterEvents();
    const uint32_t result = I2COpen(nullptr, 0, &p);
    Link.opening = result == 0;
    Link.logUnread = Link.logUnread || (result == 0 && !settings.logPath.empty());
    const Result r = await(result, I2C_OPEN_COMPLETE, OPEN_DEADLINE_MS);
    if (r.outcome != Outcome::Timeout && r.outcome != Outcome::Interrupted)
        Link.opening = false;
    if (r.ok()) {
        Link.open = true;
        Link.line.answered = true;
        Link.firmware = status().FirmwareVersion;
    }
    return r;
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

bool isOpen() { return Link.open; }

uint32_t firmwareVersion() { return Link.firmware; }

Result write(uint8_t addr8, const std::vector<uint8_t> &data, bool stop) {
    static const uint8_t NO_DATA = 0;
    dropMasterEvents();
    const uint32_t result =
        I2CMasterTx(addr8, data.empty() ? &NO_DATA : data.data(), static_cast<uint32_t>(data.size()), stop ? 1 : 0);
    return await(result, I2C_MASTER_TX_COMPLETE, txDeadline(data.size()));
}

Result read(uint8_t addr8, uint32_t length, bool nack, bool stop, std::vector<uint8_t> &out) {
    dropMasterEvents();
    // The plain read needs no firmware 2.00 where it does what is asked.
    const uint32_t result = nack == stop ? I2CMasterRx(addr8, length, stop ? 1 : 0)
                                         : I2CMasterRxExt(addr8, length, nack ? 1 : 0, stop ? 1 : 0);
    const Result r = await(result, I2C_MASTER_RX_COMPLETE, rxDeadline(length));
    if (r.ok())
        collect(length, out);
    return r;
}

Result writeRead(uint8_t addr8, const std::vector<uint8_t> &tx, uint32_t rxLength, bool stop,
                 std::vector<uint8_t> &out) {
    if (Link.firmware < FIRMWARE_2 || tx.empty() || tx.size() > MAX_COMBINED_WRITE) {
        const Result w = write(addr8, tx, false);
        if (!w.ok())
            return w;
        return read(addr8, rxLength, true, stop, out);
    }
    dropMasterEvents();
    const uint32_t result = I2CMasterTxRx(addr8, tx.data(), static_cast<uint32_t>(tx.size()), rxLength, stop ? 1 : 0);
    const Result r = await(result, I2C_MASTER_RX_COMPLETE, rxDeadline(rxLength));
    if (r.ok())
        collect(rxLength, out);
    return r;
}

I2CLinkParams status() {
    I2CLinkParams p;
    std::memset(&p, 0, sizeof p);
    I2CGetStatus(&p);
    return p;
}

uint32_t waitSlaveEvent(int timeoutMs) { return pumpUntil(isSlaveEvent, timeoutMs); }

void pumpFor(int ms) {
    pumpUntil([](uint32_t) { return false; }, ms);
}

}  // namespace tools::link
