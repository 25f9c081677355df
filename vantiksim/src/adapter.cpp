/*
 * Plays the adapter's end of the serial link in front of a simulated bus. Bytes from the host come
 * in through receive, become line events, and complete frames go by way of the command table to
 * handlers that work the bus at once and queue their answers with the time they are due. One
 * queued frame at a time is sent and stays at the front until the host acknowledges it; popOutput
 * hands out the resulting bytes. No clock is read here: callers pass the time in and call tick by
 * nextDeadline. A stall holds back input, timers and output together.
 */
#include "adapter.h"

#include "faults.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace vantiksim {

namespace {

struct MessageInfo {
    uint8_t type;
    const char *name;
};

// The size is written by hand. With fewer entries the remainder would be zeroed, and a lookup of
// type 0 could then return a null name.
constexpr std::array<MessageInfo, 28> MESSAGES = {{
    {CMD_OPEN, "CMD_OPEN"},
    {HA_OPEN_RSP, "HA_OPEN_RSP"},
    {CMD_MASTER_TX, "CMD_MASTER_TX"},
    {CMD_MASTER_TX_MORE, "CMD_MASTER_TX_MORE"},
    {HA_MASTER_TX_REQ, "HA_MASTER_TX_REQ"},
    {HA_MASTER_TX_DONE, "HA_MASTER_TX_DONE"},
    {CMD_MASTER_TX_NOSTOP, "CMD_MASTER_TX_NOSTOP"},
    {CMD_MASTER_RX, "CMD_MASTER_RX"},
    {HA_MASTER_RX_DATA, "HA_MASTER_RX_DATA"},
    {CMD_MASTER_RX_EXT, "CMD_MASTER_RX_EXT"},
    {CMD_MASTER_TXRX_STOP, "CMD_MASTER_TXRX_STOP"},
    {CMD_MASTER_TXRX_NOSTOP, "CMD_MASTER_TXRX_NOSTOP"},
    {HA_SLAVE_RX_DATA, "HA_SLAVE_RX_DATA"},
    {HA_SLAVE_RX_LAST, "HA_SLAVE_RX_LAST"},
    {HA_SLAVE_TX_START, "HA_SLAVE_TX_START"},
    {HA_SLAVE_TX_MORE, "HA_SLAVE_TX_MORE"},
    {CMD_SLAVE_TX, "CMD_SLAVE_TX"},
    {CMD_CLOSE, "CMD_CLOSE"},
    {CMD_CHANGE_SLAVE_ADDR, "CMD_CHANGE_SLAVE_ADDR"},
    {HA_SLAVE_ADDR_DONE, "HA_SLAVE_ADDR_DONE"},
    {CMD_CHANGE_GC_ENABLE, "CMD_CHANGE_GC_ENABLE"},
    {HA_GC_ENABLE_DONE, "HA_GC_ENABLE_DONE"},
    {HA_BUSY, "HA_BUSY"},
    {HA_SLAVE_NACK, "HA_SLAVE_NACK"},
    {HA_ARB_LOSS, "HA_ARB_LOSS"},
    {HA_BUS_ERROR, "HA_BUS_ERROR"},
    {HA_BUS_TIMEOUT, "HA_BUS_TIMEOUT"},
    {HA_LOG, "HA_LOG"},
}};

// Bit rates behind the MasterBitRate selector of CMD_OPEN.
struct BitRate {
    uint8_t selector;
    uint32_t bitsPerSecond;
};
// The first entry is also the rate busUs uses for a selector not listed here.
constexpr std::array<BitRate, 2> BIT_RATES = {{{1, 100000}, {2, 400000}}};

constexpr size_t RX_DATA_MAX = 17;           // data bytes in one HA_MASTER_RX_DATA
constexpr size_t SLAVE_CHUNK = 16;           // data bytes in one slave message
constexpr uint8_t INFO_GENERAL_CALL = 0x01;  // bit 0 of the slave receive information byte

}  // namespace

// Commands from the host: lengths are those the host sends (type included).
struct Adapter::Command {
    uint8_t type;
    // The handlers index into the message without checks of their own, so these limits are what
    // keeps them inside it.
    uint8_t minLen, maxLen;
    bool master;   // a master command: faults, firmware and bus tests apply
    bool needsV2;  // refused with HA_BUSY below firmware 200
    // Takes the message, its length and the time. Types that share a handler are told apart there
    // by the first byte.
    void (Adapter::*run)(const uint8_t *, size_t, uint64_t);
};

const Adapter::Command *Adapter::findCommand(uint8_t type) {
    // The maximum follows from the layout: CMD_MASTER_TX is type, address and up to 16 data bytes,
    // so 18; CMD_MASTER_TXRX_STOP is type, address, two length bytes and 1 to 12 bytes to write,
    // so 5 to 16.
    static const std::array<Command, 12> COMMANDS = {{
        {CMD_OPEN, 9, 9, false, false, &Adapter::cmdOpen},
        {CMD_MASTER_TX, 2, 18, true, false, &Adapter::cmdMasterTx},
        {CMD_MASTER_TX_MORE, 2, 18, true, false, &Adapter::cmdMasterTxMore},
        {CMD_MASTER_TX_NOSTOP, 2, 18, true, true, &Adapter::cmdMasterTx},
        {CMD_MASTER_RX, 5, 5, true, false, &Adapter::cmdMasterRx},
        {CMD_MASTER_RX_EXT, 6, 6, true, true, &Adapter::cmdMasterRx},
        {CMD_MASTER_TXRX_STOP, 5, 16, true, true, &Adapter::cmdMasterTxRx},
        {CMD_MASTER_TXRX_NOSTOP, 5, 16, true, true, &Adapter::cmdMasterTxRx},
        {CMD_SLAVE_TX, 1, 17, false, false, &Adapter::cmdSlaveTx},
        {CMD_CLOSE, 1, 1, false, false, &Adapter::cmdClose},
        {CMD_CHANGE_SLAVE_ADDR, 2, 2, false, false, &Adapter::cmdChangeSlaveAddr},
        {CMD_CHANGE_GC_ENABLE, 2, 2, false, false, &Adapter::cmdChangeGcEnable},
    }};
    for (const Command &c : COMMANDS)
        if (c.type == type)
            return &c;
    return nullptr;
}

const char *messageName(uint8_t type) {
    for (const MessageInfo &m : MESSAGES)
        if (m.type == type)
            return m.name;
    return "unknown";
}

std::string hexBytes(const uint8_t *data, size_t n) {
    std::string s;
    // Just enough for a space, two digits and the terminator.
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", data[i]);
        s += buf;
    }
    return s;
}

// Both masters work on the same bus under different owner marks, which is how the code below tells
// who holds it.
Adapter::Adapter(Bus &bus, unsigned firmware, bool pace, TraceFn trace)
    : bus(bus), master(bus, BusOwner::Adapter), external(bus, BusOwner::External), pace(pace),
      traceFn(std::move(trace)) {
    dev.firmware = firmware;
}

void Adapter::trace(const std::string &line) {
    if (traceFn)
        traceFn(line);
}

// A message the real adapter would not expect from a correct host.
void Adapter::hostError(const std::string &what) {
    // Only counts and reports. Whether the message is then dropped or still carried out is up to
    // the caller: handleMessage drops it, cmdOpen goes on.
    ++counts.badCommands;
    trace("host error: " + what);
}

// ---------------------------------------------------------------- line side

void Adapter::emitChar(uint8_t c, const char *what) {
    // Control characters go straight to the output and not through txQueue, so an ACK overtakes
    // messages still waiting there but not bytes already put out.
    link.output.push_back(c);
    trace(std::string("adapter: ") + what);
}

void Adapter::emitAck() { emitChar(link.adapterAck, (std::string("ACK '") + char(link.adapterAck) + "'").c_str()); }

void Adapter::emitFrame(OutMsg &m) {
    // The queued message keeps its plain bytes and is encoded again for each sending, so a resend
    // needs no stored line image.
    const std::vector<uint8_t> bytes = encodeFrame(m.bytes);
    link.output.insert(link.output.end(), bytes.begin(), bytes.end());
    trace(std::string("adapter: ") + (m.sentBefore ? "resend " : "") + messageName(m.bytes[0]) + " [" +
          hexBytes(m.bytes.data(), m.bytes.size()) + "]");
    if (m.sentBefore)
        ++counts.resends;
    else
        ++counts.framesSent;
    m.sentBefore = true;
}

void Adapter::receive(uint8_t b, uint64_t nowUs) {
    // The check may end a stall that is over and replay the held bytes, so they are handled before
    // this one and the order on the line is kept.
    if (stalledAt(nowUs)) {
        stalled.held.push_back(Held{false, b});
        return;
    }
    take(b, nowUs);
}

// Cases that break go on to trySend, because they may have freed the link or queued an answer;
// those that return have nothing to send.
void Adapter::take(uint8_t b, uint64_t nowUs) {
    switch (rx.push(b)) {
    case LineEvent::None:
        return;
    case LineEvent::Reset:
        ++counts.resets;
        trace("host: reset sequence");
        resetDevice();
        return;
    case LineEvent::Xoff:
        // Pausing stops only popOutput. Frames are still put into the output and the timers keep
        // running.
        link.outputPaused = true;
        trace("host: XOFF");
        return;
    case LineEvent::Xon:
        link.outputPaused = false;
        trace("host: XON");
        return;
    case LineEvent::Init:
        onInit(nowUs);
        return;
    case LineEvent::Ack:
        onAck(rx.lastChar(), nowUs);
        break;
    case LineEvent::Nack:
        trace("host: NACK");
        // With no frame in flight there may be nothing in the queue to repeat, so the NACK is
        // ignored.
        if (link.txInFlight)
            resend(nowUs);
        break;
    case LineEvent::Rack:
        trace("host: RACK");
        // The ACK character is repeated without stepping it, so the host can tell from it whether
        // its last frame was taken.
        emitAck();
        break;
    case LineEvent::Frame:
        onFrame(nowUs);
        break;
    case LineEvent::BadChecksum:
        ++counts.checksumErrors;
        ++counts.nacksSent;
        trace("host: frame with a bad checksum");
        // adapterAck stays as it was, so a RACK now would still show the frame as not taken.
        emitChar(NACK, "NACK");
        break;
    case LineEvent::NullFrame:
        trace("host: null or broken frame dropped");
        break;
    }
    trySend(nowUs);
}

void Adapter::onInit(uint64_t nowUs) {
    trace("host: INIT");
    // Also marks the link as up: '-' is the state in which onFrame drops data and sendable holds
    // messages back.
    link.adapterAck = '+';
    emitAck();
    emitChar(INIT, "INIT");
    // The host's '+' to our INIT is an ACK character too: until it is in, a
    // frame sent now could be taken as acknowledged by it. So the frame in
    // flight goes out again once the handshake is through.
    link.initAnswerWait = true;
    // Without a limit, a host that never answers would block sending for good; runTimers gives up
    // the wait at this time.
    link.initAnswerDeadlineUs = nowUs + INIT_ANSWER_US;
    link.txInFlight = false;
}

void Adapter::onAck(uint8_t c, uint64_t nowUs) {
    trace(std::string("host: ACK '") + char(c) + "'");
    // Recorded even when the character acknowledges nothing, because trySend compares the next
    // answer with the latest one seen.
    link.lastRxAck = c;
    // During the handshake only '+' counts, and it ends the wait without touching the queue. The
    // trySend after it in take can then send the front message.
    if (link.initAnswerWait) {
        if (c == '+')
            link.initAnswerWait = false;
        return;
    }
    if (!link.txInFlight)
        return;
    // A character other than the one last seen at sending means the host has moved on and taken
    // the frame. If '+' was the last one and '+' comes again, the host is repeating itself and the
    // frame is sent once more.
    if (c != link.txStartAck) {
        link.txQueue.pop_front();
        link.txInFlight = false;
        return;
    }
    resend(nowUs);
}

// Needs a frame in flight, since it takes the front of the queue. The deadline moves too, so that
// no RACK follows at once.
void Adapter::resend(uint64_t nowUs) {
    link.txDeadlineUs = nowUs + RESEND_US;
    emitFrame(link.txQueue.front());
}

void Adapter::onFrame(uint64_t nowUs) {
    const uint8_t *m = rx.data();
    const size_t n = rx.size();
    // Dropped without an ACK, and the command is not carried out.
    if (link.adapterAck == '-') {
        trace("host: data frame before any INIT dropped");
        return;
    }
    ++counts.framesReceived;
    trace(std::string("host: ") + messageName(m[0]) + " [" + hexBytes(m, n) + "]");
    // The ACK goes out before the handler runs, so it precedes any answer. It confirms only that
    // the frame arrived: a message handleMessage goes on to ignore has been acknowledged too.
    link.adapterAck = nextAckChar(link.adapterAck);
    emitAck();
    handleMessage(m, n, nowUs);
}

// A message waits, and the link can take it: up, no handshake running,
// nothing unacknowledged on the line.
bool Adapter::sendable() const {
    return !link.txInFlight && !link.initAnswerWait && link.adapterAck != '-' && !link.txQueue.empty();
}

void Adapter::trySend(uint64_t nowUs) {
    if (!sendable())
        return;
    OutMsg &m = link.txQueue.front();
    // Only the front is looked at. A message that is not due yet holds back those behind it, which
    // keeps the answers in order.
    if (m.notBeforeUs > nowUs)
        return;
    link.txInFlight = true;
    // onAck compares the host's next ACK with this one to see whether the frame was taken.
    link.txStartAck = link.lastRxAck;
    link.txDeadlineUs = nowUs + RESEND_US;
    emitFrame(m);
}

void Adapter::tick(uint64_t nowUs) {
    // If a stall has just ended, the timers have already run for its end time and now run again
    // for the present.
    if (!stalledAt(nowUs))
        runTimers(nowUs);
}

void Adapter::runTimers(uint64_t nowUs) {
    if (link.initAnswerWait && nowUs >= link.initAnswerDeadlineUs) {
        link.initAnswerWait = false;
        trace("adapter: no answer to its INIT, going on");
    }
    // A late ACK leads to a question, not to a resend. The RACK makes the host repeat its ACK, and
    // onAck decides from that whether to drop the frame or send it again.
    if (link.txInFlight && nowUs >= link.txDeadlineUs) {
        ++counts.racksSent;
        link.txDeadlineUs = nowUs + RESEND_US;
        emitChar(RACK, "RACK");
    }
    trySend(nowUs);
}

uint64_t Adapter::nextDeadline(uint64_t nowUs) const {
    if (stalled.active)
        return stalled.untilUs;  // no timer runs before it
    // The largest value stands for no deadline at all.
    uint64_t t = std::numeric_limits<uint64_t>::max();
    if (link.initAnswerWait)
        t = std::min(t, link.initAnswerDeadlineUs);
    if (link.txInFlight)
        t = std::min(t, link.txDeadlineUs);
    else if (sendable())
        t = std::min(t, std::max(nowUs, link.txQueue.front().notBeforeUs));
    return t;
}

// Looks at the active flag and not at the time, so output resumes only after a call such as tick
// or receive has ended the stall.
bool Adapter::outputReady() const { return !stalled.active && !link.outputPaused && !link.output.empty(); }

bool Adapter::popOutput(uint8_t *b) {
    if (!outputReady())
        return false;
    *b = link.output.front();
    link.output.pop_front();
    return true;
}

// Back to the state before CMD_OPEN. The firmware version and a pending
// fault are switches of the emulator, not adapter state: they stay.
void Adapter::clearDeviceState() {
    const unsigned firmware = dev.firmware;
    const uint8_t fault = dev.pendingFault;
    dev = DeviceState{};
    dev.firmware = firmware;
    dev.pendingFault = fault;
}

// A stall is not part of what is cleared: a hung adapter stays hung, and the held input is still
// replayed at its end.
void Adapter::resetDevice() {
    link = LinkState{};
    clearDeviceState();
    master.abandon();
    externalReadEnd();
}

void Adapter::lineClosed(uint64_t nowUs) {
    if (stalledAt(nowUs))
        stalled.held.push_back(Held{true, 0});  // after the bytes the host wrote before it
    else
        closeLine();
}

void Adapter::closeLine() {
    trace("host: port closed");
    // Drops a frame received in part, so that its beginning is not joined to the bytes of the next
    // connection.
    rx.reset();
    resetDevice();
}

// ---------------------------------------------------------------- stalls

void Adapter::stall(uint64_t nowUs, uint64_t forUs) {
    const uint64_t untilUs = nowUs + forUs;
    if (stalledAt(nowUs)) {
        // A second stall can lengthen the first but not shorten it: one running to 500 ms stays so
        // when 100 ms more are asked for at 200 ms.
        stalled.untilUs = std::max(stalled.untilUs, untilUs);
        trace("adapter: stall extended");
        return;
    }
    stalled.active = true;
    stalled.fromUs = nowUs;
    stalled.untilUs = untilUs;
    ++counts.stalls;
    trace("adapter: stalled for " + std::to_string(forUs / 1000) + " ms");
}

// Whether the firmware is hung at nowUs. A stall whose end has come is
// ended first; a byte that came in before the stall began is handled as it
// would have been then.
bool Adapter::stalledAt(uint64_t nowUs) {
    if (!stalled.active || nowUs < stalled.fromUs)
        return false;
    if (nowUs < stalled.untilUs)
        return true;
    endStall();
    return false;
}

// The firmware goes on at the stall's end: the timers that came due fire
// first, then it takes what waited in its receive buffer. That came in at
// line speed during the stall, so all of it is handled at the end at once.
void Adapter::endStall() {
    const uint64_t endUs = stalled.untilUs;
    std::deque<Held> held;
    // The held input is moved out and the flag cleared before anything is replayed, so the
    // handlers already find the stall over.
    held.swap(stalled.held);
    stalled.active = false;
    trace("adapter: stall over");
    // Timers and replay use the time the stall ended, even if this is called later, so deadlines
    // and bus times count from there.
    runTimers(endUs);
    for (const Held &h : held) {
        if (h.close)
            closeLine();
        else
            take(h.byte, endUs);
    }
}

void Adapter::queue(std::vector<uint8_t> bytes, uint64_t notBeforeUs) {
    // The frame in flight still counts, as it stays in the queue until acknowledged. On overflow
    // the new message is lost and only the trace tells.
    if (link.txQueue.size() >= MAX_QUEUED) {
        trace(std::string("adapter: queue full, ") + messageName(bytes[0]) + " dropped");
        return;
    }
    link.txQueue.push_back(OutMsg{std::move(bytes), notBeforeUs, false});
}

void Adapter::logText(const char *text) {
    if (dev.logLevel == 0)
        return;
    std::vector<uint8_t> m{HA_LOG};
    // The type byte takes one place of MAX_DATA, so longer text is cut to what remains.
    m.insert(m.end(), text, text + std::min<size_t>(std::strlen(text), MAX_DATA - 1));
    queue(std::move(m));
}

// Time the bus needs for this many bytes (9 clocks each) at the selected
// rate; 0 when pacing is off.
uint64_t Adapter::busUs(size_t bytes) const {
    if (!pace)
        return 0;
    uint32_t rate = BIT_RATES[0].bitsPerSecond;
    for (const BitRate &r : BIT_RATES)
        if (r.selector == dev.masterBitRate)
            rate = r.bitsPerSecond;
    // The 2 clocks cover start and stop. Ten bytes make 92 clocks, 920 us at 100 kbit/s or 230 us
    // at 400 kbit/s. The cast keeps the product in 64 bits.
    return (static_cast<uint64_t>(bytes) * 9 + 2) * 1000000 / rate;
}

// ---------------------------------------------------------------- messages

void Adapter::handleMessage(const uint8_t *m, size_t n, uint64_t nowUs) {
    const Command *c = findCommand(m[0]);
    char what[80];
    if (c == nullptr) {
        std::snprintf(what, sizeof what, "unknown message type 0x%02X ignored", m[0]);
        hostError(what);
        return;
    }
    if (n < c->minLen || n > c->maxLen) {
        std::snprintf(what, sizeof what, "%s with %zu bytes ignored", messageName(m[0]), n);
        hostError(what);
        return;
    }
    // When the command is refused, admitMaster has already queued the answer the host waits for.
    if (c->master && !admitMaster(*c))
        return;
    (this->*c->run)(m, n, nowUs);
}

// Each refusal queues an answer. The firmware test comes first, so a command the firmware lacks
// does not use up a pending fault.
bool Adapter::admitMaster(const Command &c) {
    if (c.needsV2 && dev.firmware < 200) {
        trace(std::string("adapter: ") + messageName(c.type) + " needs firmware 2.00");
        queue({HA_BUSY});
        return false;
    }
    if (dev.pendingFault != 0) {
        const uint8_t fault = dev.pendingFault;
        // A fault hits one command only, so it is cleared before it is reported.
        dev.pendingFault = 0;
        trace(std::string("adapter: simulated ") + messageName(fault));
        // HA_BUSY refuses the command but leaves a held transfer alone; the other faults end it.
        if (fault != HA_BUSY)
            master.abandon();
        queue({fault});
        if (fault == HA_BUS_ERROR)
            logText("Sim Bus Error");
        return false;
    }
    if (bus.owner == BusOwner::External) {
        trace("adapter: the external master holds the bus");
        queue({HA_BUSY});
        return false;
    }
    return true;
}

// A continuation with no transfer of its kind held: the bus is let go.
void Adapter::answerNotHeld(const char *what) {
    trace(std::string("adapter: no held ") + what + " to continue");
    master.abandon();
    queue({HA_BUS_ERROR});
}

void Adapter::answerNack(uint64_t nowUs) {
    trace("bus: address not acknowledged");
    // Due after one byte, the time the address takes on the bus.
    queue({HA_SLAVE_NACK}, nowUs + busUs(1));
}

void Adapter::cmdOpen(const uint8_t *m, size_t, uint64_t nowUs) {
    dev.hostSlaveAddr = m[1];
    // Two-byte values are sent high byte first: 01 00 is 256.
    dev.busTimeOut = static_cast<uint16_t>(m[2] << 8 | m[3]);
    dev.masterBitRate = m[4];
    dev.slaveRxGCEnable = m[5];
    dev.logLevel = m[6];
    dev.slaveRxBufSize = static_cast<uint16_t>(m[7] << 8 | m[8]);
    // The address is only reported; the open goes through and the value stays in place.
    if (dev.hostSlaveAddr == 0 || (dev.hostSlaveAddr & 1) != 0)
        hostError("CMD_OPEN with an invalid own slave address");
    // A transfer kept open without a stop would otherwise carry over into the new session.
    if (master.holding())
        master.stop(nowUs);
    queue({HA_OPEN_RSP, static_cast<uint8_t>(dev.firmware >> 8), static_cast<uint8_t>(dev.firmware)});
    char text[MAX_DATA];
    // Firmware 200 reads "FW2.00". The first remainder keeps the major number to two digits. The
    // text obeys the log level set above and follows the response in the queue.
    std::snprintf(text, sizeof text, "Link Open FW%u.%02u", dev.firmware / 100 % 100, dev.firmware % 100);
    logText(text);
}

// The data reaches the bus at once, and only the answer waits for the bus time. extraBytes counts
// address bytes sent besides the data: 8 bytes and an address are 83 clocks, 830 us at 100 kbit/s.
void Adapter::writeChunk(const uint8_t *data, size_t k, bool stop, size_t extraBytes, uint64_t nowUs) {
    for (size_t i = 0; i < k; ++i)
        master.write(data[i]);
    const uint64_t doneUs = nowUs + busUs(k + extraBytes);
    if (stop) {
        master.stop(doneUs);
        queue({HA_MASTER_TX_DONE, static_cast<uint8_t>(k)}, doneUs);
    } else {
        queue({HA_MASTER_TX_REQ, 0}, doneUs);
    }
}

void Adapter::cmdMasterTx(const uint8_t *m, size_t n, uint64_t nowUs) {
    // Bit 0 of the address is the stop flag here: 0xAF writes to 0xAE and ends with a stop. It is
    // masked off before the start.
    const bool withStop = m[0] == CMD_MASTER_TX && (m[1] & 1) != 0;
    if (m[0] == CMD_MASTER_TX_NOSTOP && (m[1] & 1) != 0)
        hostError("CMD_MASTER_TX_NOSTOP with bit 0 set in the address");
    // Without an acknowledged address no data is written, and the host gets HA_SLAVE_NACK instead
    // of an answer from writeChunk.
    if (!master.start(m[1] & 0xFE, false, nowUs)) {
        answerNack(nowUs);
        return;
    }
    writeChunk(m + 2, n - 2, withStop, 1, nowUs);
}

void Adapter::cmdMasterTxMore(const uint8_t *m, size_t n, uint64_t nowUs) {
    // A held read cannot be continued as a write, so the direction is tested as well.
    if (!master.holding() || master.reading()) {
        answerNotHeld("write");
        return;
    }
    if (m[1] > 1)
        hostError("CMD_MASTER_TX_MORE with a stop flag other than 0 or 1");
    // No address goes out again, hence no extra byte. A flag above 1 is reported but still acts as
    // a stop.
    writeChunk(m + 2, n - 2, m[1] != 0, 0, nowUs);
}

// Reads len bytes (0: a count byte N, then N more) and sends them in
// HA_MASTER_RX_DATA messages, each due when the bus has read its bytes.
void Adapter::readBytes(uint16_t len, bool stop, size_t extraBytes, uint64_t nowUs) {
    std::vector<uint8_t> got;
    got.push_back(master.read());
    // With length 0 the first byte read is the count: 5 makes a total of 6, as the count byte is
    // passed on to the host too.
    const size_t total = len == 0 ? size_t{got[0]} + 1 : len;
    while (got.size() < total)
        got.push_back(master.read());
    for (size_t i = 0; i < got.size(); i += RX_DATA_MAX) {
        const size_t k = std::min(RX_DATA_MAX, got.size() - i);
        std::vector<uint8_t> msg{HA_MASTER_RX_DATA};
        msg.insert(msg.end(), got.begin() + static_cast<long>(i), got.begin() + static_cast<long>(i + k));
        // Twenty bytes after an address go out as 17 and 3, due after 18 and 21 bus bytes: 1640
        // and 1910 us at 100 kbit/s.
        queue(std::move(msg), nowUs + busUs(extraBytes + i + k));
    }
    // Without a stop the master keeps the bus, and a later receive addressed to 0xFF goes on from
    // here.
    if (stop)
        master.stop(nowUs + busUs(extraBytes + got.size()));
}

void Adapter::cmdMasterRx(const uint8_t *m, size_t, uint64_t nowUs) {
    const uint8_t addr = m[1];
    const uint16_t len = static_cast<uint16_t>(m[2] << 8 | m[3]);
    // CMD_MASTER_RX_EXT has its Nack byte at index 4, which moves the stop flag to 5.
    const bool stop = (m[0] == CMD_MASTER_RX ? m[4] : m[5]) != 0;
    // The master acknowledges every byte but the last before a stop; the
    // EEPROMs do not care, so the Nack byte of CMD_MASTER_RX_EXT changes nothing.
    size_t addrBytes = 0;
    // Has to come before the odd address test, since 0xFF is odd but is a legal mark for a
    // continuation.
    if (addr == 0xFF) {
        if (!master.reading()) {
            answerNotHeld("read");
            return;
        }
    } else {
        if ((addr & 1) != 0)
            hostError("master receive from an odd address");
        if (!master.start(addr & 0xFE, true, nowUs)) {
            answerNack(nowUs);
            return;
        }
        addrBytes = 1;
    }
    readBytes(len, stop, addrBytes, nowUs);
}

void Adapter::cmdMasterTxRx(const uint8_t *m, size_t n, uint64_t nowUs) {
    // The message type decides about the stop; a mismatched address bit is only reported.
    const bool stop = m[0] == CMD_MASTER_TXRX_STOP;
    if (((m[1] & 1) != 0) != stop)
        hostError(std::string(messageName(m[0])) + " with bit 0 of the address not matching the stop");
    const uint8_t addr = m[1] & 0xFE;
    const uint16_t len = static_cast<uint16_t>(m[2] << 8 | m[3]);
    // Type, address and two length bytes come first. The table's minimum of 5 leaves at least one
    // byte to write.
    const size_t k = n - 4;
    if (!master.start(addr, false, nowUs)) {
        answerNack(nowUs);
        return;
    }
    for (size_t i = 0; i < k; ++i)
        master.write(m[4 + i]);
    if (!master.start(addr, true, nowUs)) {  // repeated start, then the read
        answerNack(nowUs);
        return;
    }
    // The address goes out twice, for the write and for the read: one byte written and 16 read are
    // 19 bus bytes.
    readBytes(len, stop, k + 2, nowUs);
}

void Adapter::cmdSlaveTx(const uint8_t *m, size_t n, uint64_t) {
    if (slave.status != ReadStatus::Pending) {
        trace("adapter: CMD_SLAVE_TX with no external read waiting, dropped");
        return;
    }
    const size_t k = n - 1;
    if (k == 0) {
        // Nothing more from the host: the external master reads the pull-up.
        slave.got.resize(slave.want, 0xFF);
    } else {
        // Bytes beyond what the external master asked for are cut off, so got never grows past
        // want.
        const size_t take = std::min(k, slave.want - slave.got.size());
        slave.got.insert(slave.got.end(), m + 1, m + 1 + take);
    }
    if (slave.got.size() >= slave.want) {
        endSlaveRead(ReadStatus::Done);
        trace("external master: read " + hexBytes(slave.got.data(), slave.got.size()));
    } else {
        queue({HA_SLAVE_TX_MORE});
    }
}

void Adapter::cmdClose(const uint8_t *, size_t, uint64_t nowUs) {
    master.stop(nowUs);
    // Must run before the queue is emptied: dropSlaveRequests steps over the front entry when a
    // frame is in flight, which would pass the end of an empty queue.
    externalReadEnd();
    // The acknowledgement of CMD_CLOSE is out; nothing else is owed to the host.
    link.txQueue.clear();
    link.txInFlight = false;
    // The link state is left as it is, so the host can send another CMD_OPEN without a new INIT.
    clearDeviceState();
}

void Adapter::cmdChangeSlaveAddr(const uint8_t *m, size_t, uint64_t) {
    if (m[1] == 0 || (m[1] & 1) != 0)
        hostError("CMD_CHANGE_SLAVE_ADDR with an invalid address");
    dev.hostSlaveAddr = m[1];
    queue({HA_SLAVE_ADDR_DONE});
}

void Adapter::cmdChangeGcEnable(const uint8_t *m, size_t, uint64_t) {
    dev.slaveRxGCEnable = m[1];
    queue({HA_GC_ENABLE_DONE});
}

// ---------------------------------------------------------- external master

bool Adapter::injectMasterFault(uint8_t haType) {
    if (!isMasterFault(haType))
        return false;
    // Waits for the next master command that gets past the firmware test; a later call replaces a
    // fault not used yet.
    dev.pendingFault = haType;
    return true;
}

bool Adapter::isOwnAddress(uint8_t addr8) const {
    // An own address of 0 means none is set, so address 0 matches only by way of the general call
    // switch.
    return (dev.hostSlaveAddr != 0 && addr8 == dev.hostSlaveAddr) || (addr8 == 0 && dev.slaveRxGCEnable != 0);
}

bool Adapter::externalWrite(uint8_t addr8, const std::vector<uint8_t> &bytes, uint64_t nowUs) {
    if (bus.owner != BusOwner::None) {
        trace("external master: bus busy");
        return false;
    }
    // Tested before the bus is tried, so a write to this address goes to the host alone and starts
    // no transfer on the bus.
    if (isOwnAddress(addr8)) {
        const uint8_t info = addr8 == 0 ? INFO_GENERAL_CALL : 0;
        trace("external master: write to the adapter [" + hexBytes(bytes.data(), bytes.size()) + "]");
        // A message for each 16 bytes as they arrive, and the last part at the stop.
        size_t i = 0;
        // i never passes the size, so the subtraction cannot wrap. Forty bytes give two full
        // messages and a last one of 8; exactly 16 give one full message and a last one without
        // data.
        for (; bytes.size() - i >= SLAVE_CHUNK; i += SLAVE_CHUNK) {
            std::vector<uint8_t> msg{HA_SLAVE_RX_DATA, info};
            msg.insert(msg.end(), bytes.begin() + static_cast<long>(i),
                       bytes.begin() + static_cast<long>(i + SLAVE_CHUNK));
            queue(std::move(msg), nowUs + busUs(1 + i + SLAVE_CHUNK));
        }
        std::vector<uint8_t> last{HA_SLAVE_RX_LAST, info};
        last.insert(last.end(), bytes.begin() + static_cast<long>(i), bytes.end());
        queue(std::move(last), nowUs + busUs(1 + bytes.size()));
        return true;
    }
    if (!external.start(addr8, false, nowUs)) {
        trace("external master: address not acknowledged");
        return false;
    }
    for (uint8_t b : bytes)
        external.write(b);
    external.stop(nowUs);
    return true;
}

// Pending is returned only for the adapter's own address, where the host has to supply the bytes.
// Reads from other devices are finished on return.
Adapter::ReadStatus Adapter::externalReadBegin(uint8_t addr8, size_t n, uint64_t nowUs) {
    // Refused before slave is reset, so a read still waiting for the host keeps its bytes and its
    // state.
    if (slave.status == ReadStatus::Pending || bus.owner != BusOwner::None) {
        trace("external master: bus busy");
        return ReadStatus::Failed;
    }
    slave = SlaveTxState{};
    slave.want = n;
    if (addr8 != 0 && isOwnAddress(addr8)) {
        // With nothing to fetch the host is not asked and the bus not taken.
        if (n == 0) {
            slave.status = ReadStatus::Done;
            return slave.status;
        }
        trace("external master: read from the adapter");
        // While this is set, admitMaster answers the host's master commands with HA_BUSY;
        // endSlaveRead clears it.
        bus.owner = BusOwner::External;  // held, clock stretched, until the host serves
        slave.status = ReadStatus::Pending;
        queue({HA_SLAVE_TX_START});
        return slave.status;
    }
    if (!external.start(addr8, true, nowUs)) {
        trace("external master: address not acknowledged");
        return ReadStatus::Failed;
    }
    while (slave.got.size() < n)
        slave.got.push_back(external.read());
    external.stop(nowUs);
    slave.status = ReadStatus::Done;
    return slave.status;
}

// A read from the adapter's own address ends: the external master lets go
// of the bus it held while the host served the read.
void Adapter::endSlaveRead(ReadStatus result) {
    slave.status = result;
    // The owner is tested first so that a bus held by the adapter's own master is not released by
    // mistake.
    if (bus.owner == BusOwner::External)
        bus.owner = BusOwner::None;
}

// Requests for an external read that was given up are not sent; one that is
// already on the line stays until the host has acknowledged it.
void Adapter::dropSlaveRequests() {
    auto &q = link.txQueue;
    // onAck will remove the front entry when the host acknowledges it. Erasing it here would make
    // that ACK drop a different message.
    auto first = q.begin() + (link.txInFlight ? 1 : 0);
    q.erase(std::remove_if(
                first, q.end(),
                [](const OutMsg &m) { return m.bytes[0] == HA_SLAVE_TX_START || m.bytes[0] == HA_SLAVE_TX_MORE; }),
            q.end());
}

void Adapter::externalReadEnd() {
    // Does nothing without a waiting read, which lets resetDevice and cmdClose call it
    // unconditionally.
    if (slave.status != ReadStatus::Pending)
        return;
    trace("external master: read abandoned");
    endSlaveRead(ReadStatus::Failed);
    dropSlaveRequests();
}

}  // namespace vantiksim
