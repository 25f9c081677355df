// buslink slave: the adapter as a slave device, until interrupted.
#include "cli.h"
#include "files.h"

namespace tools {

namespace {

// Polls the link for slave events until the interrupt flag is set, printing what other masters
// write and answering their reads with fixed bytes. runSlave settles the address, the general call
// setting and the reply before it opens the link, then passes each event to onReceived or
// onReadRequest. Both share one SlaveSession, which holds the reply, the counters and the messages
// so far. Events go out and are flushed as they come; the summary is put in ctx.json once the loop
// has ended.
constexpr const char *USAGE = "slave [--address ADDR] [--gc] [--reply HEX|@FILE]";
constexpr uint32_t MAX_REPLY = link::MAX_SLAVE_REPLY;
// How long one wait for a slave event lasts before the loop looks at the
// interrupt flag again.
constexpr int EVENT_WAIT_MS = 100;

// One per run. reply is set before the loop and only read afterwards, while the event handlers
// update the rest.
struct SlaveSession {
    std::vector<uint8_t> reply;
    Json messages = Json::array();
    unsigned received = 0;
    // Counts replies that link::slaveReply accepted; a request that failed there is left out.
    unsigned answered = 0;
};

// The bytes come from one of three places: the default when the option is absent, a file when the
// text starts with @, or else hex digits. The last two share the length check at the end.
Parsed<std::vector<uint8_t>> parseReply(const std::optional<std::string> &text) {
    using Result = Parsed<std::vector<uint8_t>>;
    if (!text)
        return Result::ok({0xFF});  // what an idle bus reads as
    std::vector<uint8_t> bytes;
    if (!text->empty() && (*text)[0] == '@') {
        Failure failure;
        // The limit is one byte above MAX_REPLY, which leaves room for a file that is too long to
        // be caught by the size check below instead of passing as a full reply.
        std::optional<InputFile> content =
            readInputFile(text->substr(1), MAX_REPLY + 1, true, link::interrupted, failure);
        if (!content)
            return Result::fail(failure.message);
        bytes = std::move(content->bytes);
    } else {
        const Parsed<std::vector<uint8_t>> hexBytes = parseHexBytes(*text, "--reply");
        if (!hexBytes)
            return hexBytes;
        bytes = *hexBytes;
    }
    // An empty file ends here too, so a reply that gets past this point has at least one byte.
    if (bytes.empty() || bytes.size() > MAX_REPLY)
        return Result::fail("Error: --reply needs 1.." + std::to_string(MAX_REPLY) + " bytes");
    return Result::ok(bytes);
}

// With --json, each event is one JSON object on a line of its own, as it comes.
void stream(const Context &ctx, const Json &event) {
    if (ctx.common.json)
        std::fprintf(ctx.out, "%s\n", event.dump().c_str());
}

void onReceived(Context &ctx, SlaveSession &s, const link::SlaveEvent &event) {
    const std::vector<uint8_t> &data = event.data;
    const uint32_t info = event.info;
    ++s.received;
    ctx.print("received " + std::to_string(data.size()) + " bytes (info " + hex(info) + "): " + byteList(data) + "\n");
    // This copy is for the closing summary and has no "event" key; the streamed object has one,
    // because there received messages and read requests are mixed.
    const Json message = Json::object().set("info", info).set("data", Json::bytes(data));
    stream(ctx, Json::object().set("event", "received").set("info", info).set("data", Json::bytes(data)));
    // Output to a file or pipe is normally buffered in full, so without the flush a reader would
    // see events long after they happened.
    std::fflush(ctx.out);
    s.messages.push(message);
}

void onReadRequest(Context &ctx, SlaveSession &s) {
    // The reply is passed whole and is not used up, so every read request is offered the same
    // bytes from the first one on. A failure gives a warning and the session goes on.
    const link::Result r = link::slaveReply(s.reply);
    if (!r.ok()) {
        std::fprintf(ctx.err, "Warning: a read request was not answered: %s\n", codeText(r.code).c_str());
        return;
    }
    ++s.answered;
    ctx.print("read request: sent " + std::to_string(s.reply.size()) + " bytes\n");
    stream(ctx, Json::object().set("event", "read_request").set("sent", static_cast<uint64_t>(s.reply.size())));
    std::fflush(ctx.out);
}

int runSlave(Context &ctx) {
    const Invocation &inv = ctx.inv;
    if (const std::string e = checkPositionals(inv, 0, 0, USAGE); !e.empty())
        return ctx.usage(e);
    link::Settings settings = linkSettings(ctx.common);
    // Without --address the own address that linkSettings supplied stays in place.
    if (const auto text = inv.value("--address")) {
        const Parsed<uint8_t> addr = addressArg(ctx, *text, true);
        if (!addr)
            return ctx.usage(addr.error);
        settings.ownAddress8 = *addr;
    }
    settings.generalCall = inv.has("--gc");
    SlaveSession session;
    // Parsed ahead of openLink, so a bad hex string or unreadable file ends the command before the
    // adapter is involved.
    const Parsed<std::vector<uint8_t>> reply = parseReply(inv.value("--reply"));
    if (!reply)
        return ctx.usage(reply.error);
    session.reply = *reply;
    if (const int status = openLink(ctx, settings))
        return status;
    // Notices go to ctx.err, which keeps ctx.out for the events and lets a JSON stream be
    // redirected to a file.
    std::fprintf(ctx.err, "listening as %s, general call %s; Ctrl-C ends\n", addressText(settings.ownAddress8).c_str(),
                 settings.generalCall ? "on" : "off");
    setAddress(ctx.json, settings.ownAddress8);
    while (!link::interrupted()) {
        link::SlaveEvent event;
        // The wait is short so that the loop condition is tested again even on a silent bus.
        const link::Result r = link::waitSlave(EVENT_WAIT_MS, event);
        // The event kind counts only when the wait succeeded. A timeout matches none of the
        // branches and simply starts the next round; I2C_ERR_NOT_ACCEPTED is warned about and
        // survived, while other failures end the session.
        if (r.ok() && event.event == I2C_SLAVE_RX_MSG)
            onReceived(ctx, session, event);
        else if (r.ok() && event.event == I2C_SLAVE_TX_REQUEST)
            onReadRequest(ctx, session);
        else if (r.code == I2C_ERR_NOT_ACCEPTED)
            std::fprintf(ctx.err, "Warning: a part of a reply could not be sent: %s\n", codeText(r.code).c_str());
        else if (!r.ok() && r.outcome != link::Outcome::Timeout)
            return failOperation(ctx, "listening", r);
    }
    link::close();
    std::fprintf(ctx.err, "%u message%s received, %u read request%s answered; the link is closed\n", session.received,
                 session.received == 1 ? "" : "s", session.answered, session.answered == 1 ? "" : "s");
    // Received messages are listed in full, but of the read requests only the number answered is
    // kept.
    ctx.json.set("messages", session.messages).set("answered", session.answered);
    // Ended by Ctrl-C, as shells count SIGINT, which is the only way it ends.
    return EXIT_INTERRUPTED;
}

}  // namespace

const Command &slaveCommand() {
    static const Command command{
        "slave",
        "listen on the adapter's own slave address",
        "usage: buslink slave [--address ADDR] [--gc] [--reply HEX|@FILE]\n"
        "\n"
        "Makes the adapter a slave device on the bus until Ctrl-C: prints every\n"
        "message another master writes to it, and answers every read with the reply\n"
        "bytes. Ctrl-C ends it with exit status 130.\n"
        "\n"
        "Each message is printed with the adapter's information byte about it: bit 0\n"
        "set marks a general call message (written to 0x00, with --gc), clear one\n"
        "written to the own address (so vantik-sim reports it); the other bits are\n"
        "the adapter's. With --json every message and read request is\n"
        "one JSON object on a line of its own as it comes ({\"event\":\"received\",\n"
        "\"info\":0,\"data\":[1,2]} or {\"event\":\"read_request\",\"sent\":3}), and a\n"
        "summary document follows at the end.\n"
        "\n"
        "  --address ADDR     the adapter's own address (default 0x7f)\n"
        "  --gc               also receive general call messages\n"
        "  --reply HEX|@FILE  bytes for reads: hex digits (0102a0, 01:02:a0) or a\n"
        "                     file's contents (default: one byte 0xff)\n"
        "\n"
        "examples:\n"
        "  buslink slave --address 0x42 --reply 00112233\n"
        "  buslink slave --gc --reply @answer.bin --json > session.json\n",
        {{"--address", true}, {"--gc", false}, {"--reply", true}},
        runSlave,
    };
    return command;
}

}  // namespace tools
