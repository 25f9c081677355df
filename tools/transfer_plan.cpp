// Transfer descriptors and their plan of library operations.
#include "transfer_plan.h"

#include <algorithm>
#include <cctype>

#include "link.h"
#include <buslink/bus.h>

namespace tools {

namespace {

// The error text in parseTransfer spells this limit out as 65535, so the two have to change
// together.
constexpr uint32_t MAX_MESSAGE_LENGTH = 0xFFFF;

struct Descriptor {
    bool read;
    std::string length;
    std::string address;  // empty when not given
};

// Besides splitting, this is how parseTransfer tells a descriptor from a data byte. It checks only
// the shape and the digits of the length; the address text is left to parseAddress. On false, d
// may be partly filled.
bool splitDescriptor(const std::string &text, Descriptor &d) {
    if (text.size() < 2 || (text[0] != 'r' && text[0] != 'w'))
        return false;
    const size_t at = text.find('@');
    d.read = text[0] == 'r';
    // For "w2@0x50" at is 2, so one character, "2", is the length. For "w@0x50" nothing is left,
    // and the empty length is refused below.
    d.length = text.substr(1, at == std::string::npos ? std::string::npos : at - 1);
    d.address = at == std::string::npos ? "" : text.substr(at + 1);
    if (d.length.empty() || (at != std::string::npos && d.address.empty()))
        return false;
    // Only decimal digits pass, so "r0x10" is no descriptor. The unsigned char parameter matters
    // because isdigit is undefined for negative values.
    return std::all_of(d.length.begin(), d.length.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Appends the bytes of one data argument: a value, or with a fill suffix the
// rest of the message.
bool addData(const std::string &arg, TransferMessage &m) {
    const char last = arg.empty() ? '\0' : arg.back();
    const bool fill = last == '=' || last == '+' || last == '-';
    const Parsed<uint32_t> value = parseNumber(fill ? arg.substr(0, arg.size() - 1) : arg, "", 0, 0xFF);
    if (!value)
        return false;
    const int step = last == '+' ? 1 : last == '-' ? -1 : 0;
    uint8_t v = static_cast<uint8_t>(*value);
    // One byte is pushed before the length is looked at, so the caller must have room for it.
    // parseTransfer calls this only while data is shorter than length.
    do {
        m.data.push_back(v);
        // The cast wraps at the byte's ends: 0xfe+ in a message of four bytes gives FE FF 00 01,
        // and 0x00- goes on with FF.
        v = static_cast<uint8_t>(v + step);
    } while (fill && m.data.size() < m.length);
    return true;
}

}  // namespace

std::string messageName(size_t index, const std::string &text) {
    return "message " + std::to_string(index + 1) + " '" + text + "'";
}

Parsed<std::vector<TransferMessage>> parseTransfer(const std::vector<std::string> &args, bool eightBit) {
    using Result = Parsed<std::vector<TransferMessage>>;
    if (args.empty())
        return Result::fail("Error: transfer needs at least one message, e.g. w1@0x50 0x00 r8");
    std::vector<TransferMessage> messages;
    size_t i = 0;
    // Each turn takes one descriptor and, for a write, exactly the data it asks for. A surplus
    // data byte therefore comes up here as the next descriptor and is refused as an invalid
    // message.
    while (i < args.size()) {
        const std::string &text = args[i++];
        Descriptor d;
        if (!splitDescriptor(text, d))
            return Result::fail("Error: invalid message '" + text +
                                "' (expected rLEN[@ADDR] or wLEN[@ADDR], e.g. w2@0x50)");
        TransferMessage m;
        m.read = d.read;
        m.text = text;
        // The message is not in the list yet, so the list's size is its index.
        const std::string name = messageName(messages.size(), text);
        const Parsed<uint32_t> length = parseNumber(d.length, "length", 0, MAX_MESSAGE_LENGTH);
        // splitDescriptor has let only digits through, so a failure here is reported as a length
        // above the limit.
        if (!length)
            return Result::fail("Error: " + name + " is too long (at most 65535 bytes)");
        m.length = *length;
        if (!d.address.empty()) {
            const Parsed<uint8_t> addr = parseAddress(d.address, eightBit, false);
            if (!addr)
                return Result::fail(addr.error);
            m.addr8 = *addr;
        } else if (!messages.empty()) {
            // The address is copied from the neighbour, which may have inherited its own, so one
            // @ADDR carries through a whole run of messages.
            m.addr8 = messages.back().addr8;
        } else {
            return Result::fail("Error: " + name + " needs an address: the first message names its device, e.g. " +
                                text + "@0x50");
        }
        // Reads and w0 take no data arguments and skip this loop.
        while (!m.read && m.data.size() < m.length) {
            Descriptor next;
            // A descriptor in the place of a data byte means the write came up short: "w3@0x50
            // 0x00 r2" stops at r2 with 3 bytes needed and 1 got.
            if (i >= args.size() || splitDescriptor(args[i], next))
                return Result::fail("Error: " + name + " needs " + std::to_string(m.length) + " data bytes, got " +
                                    std::to_string(m.data.size()));
            if (!addData(args[i], m))
                return Result::fail("Error: invalid data byte '" + args[i] + "' in " + name +
                                    " (expected 0x00..0xff, optionally followed by =, + or -)");
            ++i;
        }
        messages.push_back(std::move(m));
    }
    return Result::ok(messages);
}

namespace {

// Why the library's planner refused a message, in the program's words.
std::string planError(uint32_t code, const TransferMessage &m, const std::string &name) {
    // The cases with a wording of their own come first; any other code falls through to the
    // library's text.
    if (code == I2C_ERR_SLAVE_ADDR && m.read && m.addr8 == 0)
        return "Error: " + name + " reads from the general call address 0x00, which can only be written";
    if (code == I2C_ERR_LENGTH && m.read && m.length == 0)
        return "Error: " + name + " cannot be done: the adapter reads at least one byte";
    if (code == I2C_ERR_FIRMWARE)
        return "Error: " + name +
               " cannot be done: a read followed by another message needs adapter firmware 2.00 or later";
    return "Error: " + name + " cannot be done: " + BusCodeText(code);
}

// Copies the bytes of the step out of messages, so the result does not depend on the library's
// structures or on the input.
TransferStep toStep(const BusStep &b, const std::vector<TransferMessage> &messages) {
    TransferStep s;
    s.kind = b.Kind == BUS_STEP_WRITE  ? StepKind::Write
             : b.Kind == BUS_STEP_READ ? StepKind::Read
                                       : StepKind::WriteRead;
    s.addr8 = b.Address;
    s.rxLength = b.RxLength;
    s.nack = b.Nack != 0;
    s.stop = b.Stop != 0;
    s.message = b.Message;
    if (s.kind != StepKind::Read) {
        // A combined step carries the index of its read, so its bytes come from the message
        // before: for w1 followed by r16 Message is 1 and the data is that of messages[0].
        const std::vector<uint8_t> &data = messages[s.kind == StepKind::Write ? b.Message : b.Message - 1].data;
        // Offset is where this part starts in a message split over several steps: Offset 16 with
        // TxLength 4 takes bytes 16 to 19.
        s.data.assign(data.begin() + b.Offset, data.begin() + b.Offset + b.TxLength);
    }
    return s;
}

}  // namespace

Parsed<std::vector<TransferStep>> planTransfer(const std::vector<TransferMessage> &messages,
                                               const TransferLimits &limits) {
    using Result = Parsed<std::vector<TransferStep>>;
    std::vector<BusMessage> bus(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        const TransferMessage &m = messages[i];
        // These pointers refer into messages, which must stay unchanged until the last planning
        // call.
        bus[i].Data = m.read ? nullptr : const_cast<uint8_t *>(m.data.data());
        bus[i].Length = m.length;
        bus[i].Flags = m.read ? BUS_MSG_READ : 0;
        bus[i].Address = m.addr8;
    }
    // Reads are planned, not done: their room is never written.
    std::vector<uint8_t> room(1);
    // Replaces the null pointers set above, so that each read has a buffer address; all reads
    // share the one byte.
    for (BusMessage &b : bus)
        if (b.Flags & BUS_MSG_READ)
            b.Data = room.data();
    const BusLimits busLimits{limits.maxTx, limits.maxRx, limits.firmware2 ? link::FIRMWARE_2 : 0};
    uint32_t count = 0;
    uint32_t failed = 0;
    const uint32_t n = static_cast<uint32_t>(bus.size());
    // The first call has no room for steps and only asks how many there are. I2C_ERR_LENGTH can
    // also be a real refusal, such as a read of zero bytes, so only together with a count above 0
    // is it taken as a request for a larger buffer.
    uint32_t rc = BusPlanTransfer(bus.data(), n, &busLimits, nullptr, 0, &count, &failed);
    std::vector<BusStep> steps(count);
    if (rc == I2C_ERR_LENGTH && count > 0)
        rc = BusPlanTransfer(bus.data(), n, &busLimits, steps.data(), count, &count, &failed);
    // Covers both calls: a refusal by the first one skips the second and arrives here with failed
    // set to the message at fault.
    if (rc != BUS_OK)
        return Result::fail(planError(rc, messages[failed], messageName(failed, messages[failed].text)));
    std::vector<TransferStep> out;
    for (const BusStep &b : steps)
        out.push_back(toStep(b, messages));
    return Result::ok(out);
}

}  // namespace tools
