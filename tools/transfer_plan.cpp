// Transfer descriptors and their plan of library operations.
#include "transfer_plan.h"

#include <algorithm>
#include <cctype>

#include "link.h"

namespace tools {

namespace {

constexpr uint32_t MAX_MESSAGE_LENGTH = 0xFFFF;

struct Descriptor {
    bool read;
    std::string length;
    std::string address;  // empty when not given
};

bool splitDescriptor(const std::string &text, Descriptor &d) {
    if (text.size() < 2 || (text[0] != 'r' && text[0] != 'w'))
        return false;
    const size_t at = text.find('@');
    d.read = text[0] == 'r';
    d.length = text.substr(1, at == std::string::npos ? std::string::npos : at - 1);
    d.address = at == std::string::npos ? "" : text.substr(at + 1);
    if (d.length.empty() || (at != std::string::npos && d.address.empty()))
        return false;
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
    do {
        m.data.push_back(v);
        v = static_cast<uint8_t>(v + step);
    } while (fill && m.data.size() < m.length);
    return true;
}

void addReadSteps(const TransferMessage &m, size_t index, bool lastMessage, uint32_t maxRx,
                  std::vector<TransferStep> &steps) {
    for (uint32_t done = 0; done < m.length;) {
        const uint32_t n = std::min(maxRx, m.length - done);
        const bool lastPart = done + n == m.length;
        TransferStep s;
        s.kind = StepKind::Read;
        s.addr8 = done == 0 ? m.addr8 : 0xFF;
        s.rxLength = n;
        // Parts before the last acknowledge every byte so that the read can go
        // on; the last byte of the message is not acknowledged.
        s.nack = lastPart;
        s.stop = lastPart && lastMessage;
        s.message = index;
        steps.push_back(s);
        done += n;
    }
}

void addWriteSteps(const TransferMessage &m, size_t index, bool lastMessage, uint32_t maxTx,
                   std::vector<TransferStep> &steps) {
    uint32_t done = 0;
    do {
        const uint32_t n = std::min(maxTx, m.length - done);
        TransferStep s;
        s.kind = StepKind::Write;
        s.addr8 = done == 0 ? m.addr8 : 0xFF;
        s.data.assign(m.data.begin() + done, m.data.begin() + done + n);
        s.stop = done + n == m.length && lastMessage;
        s.message = index;
        steps.push_back(s);
        done += n;
    } while (done < m.length);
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
    while (i < args.size()) {
        const std::string &text = args[i++];
        Descriptor d;
        if (!splitDescriptor(text, d))
            return Result::fail("Error: invalid message '" + text +
                                "' (expected rLEN[@ADDR] or wLEN[@ADDR], e.g. w2@0x50)");
        TransferMessage m;
        m.read = d.read;
        m.text = text;
        const std::string name = messageName(messages.size(), text);
        const Parsed<uint32_t> length = parseNumber(d.length, "length", 0, MAX_MESSAGE_LENGTH);
        if (!length)
            return Result::fail("Error: " + name + " is too long (at most 65535 bytes)");
        m.length = *length;
        if (!d.address.empty()) {
            const Parsed<uint8_t> addr = parseAddress(d.address, eightBit, false);
            if (!addr)
                return Result::fail(addr.error);
            m.addr8 = *addr;
        } else if (!messages.empty()) {
            m.addr8 = messages.back().addr8;
        } else {
            return Result::fail("Error: " + name + " needs an address: the first message names its device, e.g. " +
                                text + "@0x50");
        }
        while (!m.read && m.data.size() < m.length) {
            Descriptor next;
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

Parsed<std::vector<TransferStep>> planTransfer(const std::vector<TransferMessage> &messages,
                                               const TransferLimits &limits) {
    using Result = Parsed<std::vector<TransferStep>>;
    std::vector<TransferStep> steps;
    for (size_t i = 0; i < messages.size(); ++i) {
        const TransferMessage &m = messages[i];
        const bool lastMessage = i + 1 == messages.size();
        const std::string name = messageName(i, m.text);
        if (m.read) {
            if (m.addr8 == 0)
                return Result::fail("Error: " + name +
                                    " reads from the general call address 0x00, which can only be written");
            if (m.length == 0)
                return Result::fail("Error: " + name + " cannot be done: the adapter reads at least one byte");
            if (!lastMessage && !limits.firmware2)
                return Result::fail(
                    "Error: " + name +
                    " cannot be done: a read followed by another message needs adapter firmware 2.00 or later");
            addReadSteps(m, i, lastMessage, limits.maxRx, steps);
            continue;
        }
        const TransferMessage *next = lastMessage ? nullptr : &messages[i + 1];
        if (next && limits.firmware2 && next->read && next->addr8 == m.addr8 && m.addr8 != 0 && m.length >= 1 &&
            m.length <= link::MAX_COMBINED_WRITE && next->length >= 1 && next->length <= limits.maxRx) {
            TransferStep s;
            s.kind = StepKind::WriteRead;
            s.addr8 = m.addr8;
            s.data = m.data;
            s.rxLength = next->length;
            s.stop = i + 2 == messages.size();
            s.message = i + 1;
            steps.push_back(s);
            ++i;
            continue;
        }
        addWriteSteps(m, i, lastMessage, limits.maxTx, steps);
    }
    return Result::ok(steps);
}

}  // namespace tools
