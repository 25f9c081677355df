// buslink transfer: a sequence of i2ctransfer messages.
#include "cli.h"

#include <algorithm>

#include "transfer_plan.h"

namespace tools {

namespace {

// Parses a list of read and write messages, checks and plans it, runs it as one transfer and
// splits the received bytes up again by message. limits sets the bounds for the planner: the
// buffer size, that size capped at 0xFFFF, and whether firmware 2 is assumed. Planning happens
// twice, first with firmware 2 assumed while the link is closed, then with the version the adapter
// reports. The plan decides whether the transfer can go ahead and helps to word a failure;
// link::transfer itself is given the messages, not the steps.
TransferLimits limits(bool firmware2) {
    return {link::MASTER_BUF_SIZE, std::min<uint32_t>(link::MASTER_BUF_SIZE, 0xFFFF), firmware2};
}

// "message 2 'r4' to 0x50 (8-bit 0xa0)"; a combined command names both messages.
std::string stepText(const std::vector<TransferMessage> &messages, const TransferStep &step) {
    const TransferMessage &m = messages[step.message];
    // A combined step is indexed by its read, and its write is the message before. At index 0
    // there is none, and message - 1 below would reach outside the list, so only the one message
    // is named.
    if (step.kind == StepKind::WriteRead && step.message == 0)
        return messageName(0, m.text) + " to " + addressText(m.addr8);
    const std::string to = " to " + addressText(m.addr8);
    if (step.kind != StepKind::WriteRead)
        return messageName(step.message, m.text) + to;
    // The index counts from 0 and the text from 1, so the read's index is also the write's number:
    // with step.message 1 this says "messages 1 and 2".
    return "messages " + std::to_string(step.message) + " and " + std::to_string(step.message + 1) + " ('" +
           messages[step.message - 1].text + "', '" + m.text + "')" + to;
}

// The devices that the transfer writes to, "0x50 (8-bit 0xa0)" each, or ""
// for a transfer of reads only.
std::string writtenDevices(const std::vector<TransferMessage> &messages) {
    // Keeps the order of first appearance and drops repeats, so two writes to one device name it
    // once in the question to the user.
    std::vector<uint8_t> seen;
    std::string text;
    for (const TransferMessage &m : messages)
        if (!m.read && std::find(seen.begin(), seen.end(), m.addr8) == seen.end()) {
            seen.push_back(m.addr8);
            text += (text.empty() ? "" : ", ") + addressText(m.addr8);
        }
    return text;
}

// The failed step's text: the step that starts with message failed (the
// library names a combined command by its write).
std::string failedText(const std::vector<TransferMessage> &messages, const std::vector<TransferStep> &plan,
                       uint32_t failed) {
    for (const TransferStep &step : plan) {
        // Brings both kinds of step to their first message. For w2 r16 sent as one combined step,
        // step.message is 1 and first is 0, so failed 0 finds the step and both messages are
        // named.
        const size_t first = step.kind == StepKind::WriteRead ? step.message - 1 : step.message;
        if (first == failed)
            return stepText(messages, step);
    }
    // Reached when no step starts with the failed message; it is then named alone. failed has to
    // be a valid index into messages.
    return messageName(failed, messages[failed].text) + " to " + addressText(messages[failed].addr8);
}

// What --general-call and --read-twice need of the messages: a write to
// 0x00, the general call that every device takes, only with the first; and
// with the second, which runs the whole transfer again for each copy, no
// write but the register address before a read, which is harmless to repeat.
std::string checkOptions(const Invocation &inv, const std::vector<TransferMessage> &messages) {
    const bool generalCall = inv.has("--general-call");
    bool toGeneralCall = false;
    for (size_t i = 0; i < messages.size(); ++i) {
        const TransferMessage &m = messages[i];
        // Reads are passed over, so a read from 0x00 neither needs --general-call nor justifies
        // giving it.
        if (m.read)
            continue;
        toGeneralCall = toGeneralCall || m.addr8 == 0;
        if (m.addr8 == 0 && !generalCall)
            return "Error: " + messageName(i, m.text) +
                   " writes to 0x00, the general call, which every device on the bus takes; add --general-call to "
                   "send one";
        // The bounds test comes first because the last message has no successor; a write in that
        // place counts as not followed by a read. With --read-twice "w1 r1" passes and "r1 w1" is
        // refused.
        const bool readFollows = i + 1 < messages.size() && messages[i + 1].read;
        if (inv.has("--read-twice") && !readFollows)
            return "Error: --read-twice runs the transfer again for each read, and " + messageName(i, m.text) +
                   " is a write that no read follows: it would be done again too";
    }
    // Can be decided only after the loop, when all the writes have been seen.
    if (generalCall && !toGeneralCall)
        return "Error: --general-call given, but no message writes to 0x00";
    return {};
}

// The read messages' bytes, one after the other, of the transfer run once.
link::Result runOnce(const std::vector<TransferMessage> &messages, uint32_t &failed, std::vector<uint8_t> &out) {
    // Both lists get their full size here, and each read buffer is sized before its address is
    // taken. Growing one later could move its memory and leave the pointers in bus dangling during
    // the transfer.
    std::vector<std::vector<uint8_t>> received(messages.size());
    std::vector<BusMessage> bus(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        const TransferMessage &m = messages[i];
        if (m.read)
            received[i].resize(m.length);
        // Data serves both directions and so is not const, which is why the cast is needed. The
        // bytes of a write belong to const messages and must only be read through it.
        bus[i].Data = m.read ? received[i].data() : const_cast<uint8_t *>(m.data.data());
        bus[i].Length = m.length;
        bus[i].Flags = m.read ? BUS_MSG_READ : 0;
        bus[i].Address = m.addr8;
    }
    const link::Result r = link::transfer(bus, failed);
    // Bytes are added only after the whole transfer succeeded, so a failed run leaves out as it
    // was. Writes have empty buffers here and add nothing.
    if (r.ok())
        for (const std::vector<uint8_t> &bytes : received)
            out.insert(out.end(), bytes.begin(), bytes.end());
    return r;
}

int runTransfer(Context &ctx) {
    if (const std::string e = busNumberShape("transfer", ctx.inv.positionals, ctx.common.yes); !e.empty())
        return ctx.usage(e);
    const Parsed<std::vector<TransferMessage>> messages = parseTransfer(ctx.inv.positionals, ctx.common.eightBit);
    if (!messages)
        return ctx.usage(messages.error);
    if (const std::string e = checkOptions(ctx.inv, *messages); !e.empty())
        return ctx.usage(e);
    // What the adapter cannot do with any firmware is refused before the link opens.
    if (const auto plan = planTransfer(*messages, limits(true)); !plan)
        return ctx.usage(plan.error);
    // A transfer of reads only goes ahead without a question. Setting a register address before a
    // read is a write as well, so w2 r16 does ask.
    if (const std::string written = writtenDevices(*messages); !written.empty())
        if (!confirmWrite(ctx, "About to write to " + written + " on " + portText(ctx.common.port) + "."))
            return EXIT_DONE;
    if (const int status = openLink(ctx))
        return status;
    // The version can be asked only now that the link is open, and the plan made before could not
    // take it into account.
    const bool firmware2 = link::firmwareVersion() >= link::FIRMWARE_2;
    const Parsed<std::vector<TransferStep>> plan = planTransfer(*messages, limits(firmware2));
    // A transfer that passed the first plan can still fail here, for instance a read followed by
    // another message on older firmware. The adapter is the reason then, not the command line,
    // hence EXIT_LINK and not a usage error.
    if (!plan) {
        link::close();
        return ctx.fail(EXIT_LINK, plan.error);
    }
    uint32_t readBytes = 0;
    for (const TransferMessage &m : *messages)
        readBytes += m.read ? m.length : 0;
    CheckedReads reads = beginReads(ctx);
    uint32_t failed = 0;
    std::vector<uint8_t> bytes;
    // The callback ignores the position and length it is offered, because a transfer can only be
    // run as a whole. failed is captured by reference, so after an error it tells which message
    // the library stopped at.
    const link::Result r = readChecked(
        reads, readBytes, false,
        [&](uint32_t, uint32_t, std::vector<uint8_t> &out) { return runOnce(*messages, failed, out); }, bytes);
    if (!r.ok())
        return failReads(ctx, reads, failedText(*messages, *plan, failed), r);
    endReads(ctx, reads);
    link::close();
    Json list = Json::array();
    // Walks through the joined bytes in the order in which runOnce appended them. With r2 and then
    // r3, the first read takes bytes 0 and 1, the second bytes 2 to 4; the loop has to advance by
    // exactly m.length for each read.
    auto next = bytes.begin();
    for (const TransferMessage &m : *messages) {
        // Drops the read/write bit to give the 7-bit address: 0xa0 becomes 0x50, which is 80 as a
        // decimal number.
        Json item = Json::object().set("message", m.text).set("address", m.addr8 >> 1).set("read", m.read);
        if (m.read) {
            const std::vector<uint8_t> received(next, next + m.length);
            next += m.length;
            ctx.print(byteList(received) + "\n");
            item.set("data", Json::bytes(received));
        } else {
            // A write has only its length listed, as its data came from the command line.
            item.set("written", m.length);
        }
        list.push(item);
    }
    ctx.json.set("messages", list);
    return EXIT_DONE;
}

}  // namespace

const Command &transferCommand() {
    // Both options are bare switches, so false stands beside each.
    static const Command command{
        "transfer",
        "run an i2ctransfer-style sequence of messages",
        "usage: buslink transfer DESC [DATA...] [DESC [DATA...]]...\n"
        "\n"
        "Each message is rLEN[@ADDR] (read LEN bytes) or wLEN[@ADDR] followed by LEN\n"
        "data bytes; without @ADDR a message goes to the address of the one before.\n"
        "Messages are joined by repeated starts and the last ends with a stop. A data\n"
        "value followed by = fills the rest of its message with it, + counts up, -\n"
        "counts down. Prints the bytes of each read message on a line of its own.\n"
        "\n"
        "A write of up to 12 bytes followed by a read of the same device is sent as\n"
        "one combined command; longer messages are split with continuations. A read\n"
        "followed by another message needs adapter firmware 2.00 or later.\n"
        "\n"
        "examples:\n"
        "  buslink transfer w2@0x50 0x00 0x10 r16      16 bytes from memory 0x0010\n"
        "  buslink transfer r4@0x48                    4 bytes as they come\n"
        "  buslink transfer w18@0x50 0x00 0x00 0xff=   16 bytes of 0xff at memory 0x0000\n"
        "  buslink transfer w1@0x20 0x09 r1 w1@0x21 0x09 r1\n"
        "\n"
        "  --read-twice     run the transfer until two runs read the same bytes (up to\n"
        "                   6 runs), for a noisy line; each write must be a register\n"
        "                   address that a read follows, which is safe to repeat\n"
        "  --general-call   a write to 0x00, the general call that every device takes,\n"
        "                   is sent only with this option\n",
        {{"--read-twice", false}, {"--general-call", false}},
        runTransfer,
    };
    return command;
}

}  // namespace tools
