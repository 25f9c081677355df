// Shared helpers of the commands.
#include "cli.h"

#include "confirm.h"
#include "files.h"

namespace tools {

// With --json the text is dropped, so a command can call this freely for its readable output and
// fill ctx.json beside it.
void Context::print(const std::string &text) const {
    if (!common.json)
        std::fputs(text.c_str(), out);
}

// The message goes to err with or without --json, and the JSON result gets it without its prefix.
// Handing exitStatus back lets a command end with return ctx.fail(...).
int Context::fail(int exitStatus, const std::string &message) {
    std::fprintf(err, "%s\n", message.c_str());
    json.set("ok", false);
    json.set("error", jsonErrorText(message));
    return exitStatus;
}

// Cuts one leading prefix only: "Error: no answer" gives "no answer", while a text without it, or
// shorter than it, comes back unchanged.
std::string jsonErrorText(const std::string &message) {
    const std::string prefix = "Error: ";
    return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
}

link::Settings linkSettings(const CommonOptions &common) {
    link::Settings s;
    // The cast assigns just the LinkOptions part of s; json, eightBit and yes are left out, and
    // whatever else link::Settings holds keeps its defaults.
    static_cast<LinkOptions &>(s) = common;
    return s;
}

// The codes for which openLink prints the library's own diagnosis; a code not listed here is
// reported through failOperation instead.
bool isPortFailure(uint32_t code) {
    switch (code) {
    case I2C_ERR_OPEN_PARAM:
    case BUS_ERR_PORT_MISSING:
    case BUS_ERR_PORT_NOT_SERIAL:
    case BUS_ERR_PORT_ACCESS:
    case BUS_ERR_PORT_BUSY:
        return true;
    default:
        return false;
    }
}

int openLink(Context &ctx, const link::Settings &settings) {
    const link::Result r = link::open(settings);
    if (r.ok())
        return 0;
    if (r.outcome == link::Outcome::Refused && isPortFailure(r.code)) {
        // The library's diagnosis says why the port would not open.
        char detail[1024];
        // Fetched into a local buffer before the close, so the message does not depend on what
        // closing does to the library's state.
        BusOpenDetail(detail, sizeof detail);
        link::close();
        ctx.json.set("code", r.code).set("code_name", codeInfo(r.code).name);
        return ctx.fail(EXIT_LINK, detail);
    }
    return failOperation(ctx, "opening the link on " + portText(settings.port), r);
}

int openLink(Context &ctx) { return openLink(ctx, linkSettings(ctx.common)); }

// Closes the link itself, so a caller only has to return the status, which describeFailure picks
// along with the message.
int failOperation(Context &ctx, const std::string &action, const link::Result &result) {
    link::close();
    const int status = ctx.fail(describeFailure(action, result, ctx.common.port, link::lineReport()));
    // The library's code beside the message, for scripts.
    if (result.code != 0)
        ctx.json.set("code", result.code).set("code_name", codeInfo(result.code).name);
    return status;
}

// True means go ahead, either because no question was needed or because the user agreed. Call it
// before the first write, as the abort message says that nothing was written. The link is not
// closed here.
bool confirmWrite(Context &ctx, const std::string &what) {
    if (!shouldConfirm(ctx.common.yes, fileno(ctx.in), fileno(ctx.err)))
        return true;
    if (confirm(what, ctx.in, ctx.err))
        return true;
    std::fprintf(ctx.err, "Aborted on user request; nothing was written\n");
    ctx.json.set("aborted", true);
    return false;
}

Parsed<uint8_t> addressArg(const Context &ctx, const std::string &text, bool forRead) {
    return parseAddress(text, ctx.common.eightBit, forRead);
}

Parsed<RegisterDevice> registerDevice(const Context &ctx, size_t minArgs, size_t maxArgs, const std::string &usage,
                                      bool forRead) {
    using Result = Parsed<RegisterDevice>;
    // Checked before the count and the address: in "1 0x48 0x01" the 1 would otherwise be parsed
    // as the device address, or the extra word would give a mere usage error.
    if (const std::string e =
            busNumberShape(ctx.inv.command, ctx.inv.positionals, ctx.common.yes, ctx.inv.has("--general-call"));
        !e.empty())
        return Result::fail(e);
    // minArgs must be at least 1, because positionals[0] is read next with no check of its own.
    if (const std::string e = checkPositionals(ctx.inv, minArgs, maxArgs, usage); !e.empty())
        return Result::fail(e);
    const Parsed<uint8_t> addr = addressArg(ctx, ctx.inv.positionals[0], forRead);
    if (!addr)
        return Result::fail(addr.error);
    // One address byte when the option is absent; the limit of 2 makes the narrowing to uint8_t
    // below lossless.
    const Parsed<uint32_t> addressBytes = optionNumber(ctx.inv, "--addr-bytes", 1, 2, 1);
    if (!addressBytes)
        return Result::fail(addressBytes.error);
    return Result::ok({*addr, static_cast<uint8_t>(*addressBytes)});
}

// Writes both forms as numbers: 0xa0 gives address 80 (0x50) and address_8bit 160.
Json &setAddress(Json &object, uint8_t addr8) { return object.set("address", addr8 >> 1).set("address_8bit", addr8); }

namespace {

// Checksum errors and resends since start: what can leave a read wrong
// without the call failing.
struct LineErrors {
    unsigned checksumErrors;
    unsigned resends;
    bool any() const { return checksumErrors + resends > 0; }
};

// The library's counters are running totals, so the difference counts: 5 checksum errors at the
// start and 7 now give 2.
LineErrors lineErrorsSince(const BusLineStats &start) {
    const BusLineStats now = link::lineStats();
    return {now.ChecksumErrors - start.ChecksumErrors, now.FramesResent - start.FramesResent};
}

// 1 and 3 give "1 checksum error and 3 frames sent again". Two zeros give an empty text, so
// callers test any() first.
std::string lineErrorText(const LineErrors &e) {
    std::string text;
    if (e.checksumErrors)
        text = std::to_string(e.checksumErrors) + (e.checksumErrors == 1 ? " checksum error" : " checksum errors");
    if (e.resends)
        text += (text.empty() ? "" : " and ") + std::to_string(e.resends) +
                (e.resends == 1 ? " frame sent again" : " frames sent again");
    return text;
}

}  // namespace

// Call before the first read: the counters saved here are the baseline for failReads and endReads.
// The same object then goes through every readChecked call, which adds up its rereads.
CheckedReads beginReads(const Context &ctx) {
    CheckedReads reads;
    reads.twice = ctx.inv.has("--read-twice");
    reads.start = link::lineStats();
    return reads;
}

link::Result readChecked(CheckedReads &reads, uint32_t n, bool split, const PartReader &read,
                         std::vector<uint8_t> &out) {
    // Without --read-twice a single read is taken as it comes, and line errors surface only in the
    // warning of endReads.
    if (!reads.twice)
        return read(0, n, out);
    const AgreedRead agreed = readAgreed(n, nullptr, split, read, out);
    // Stored on failure too, since failReads uses it to tell copies that never agreed from a read
    // that failed outright.
    reads.unsettled = agreed.unsettled;
    // Two copies are the least that can agree, so only those beyond count: 3 copies add 1.
    if (agreed.ok())
        reads.rereads += agreed.copies - 2;
    return agreed.result;
}

int failReads(Context &ctx, const CheckedReads &reads, const std::string &action, const link::Result &result) {
    if (!reads.unsettled)
        return failOperation(ctx, action, result);
    // Taken before the close, while the link that the counters belong to is still open.
    const LineErrors errors = lineErrorsSince(reads.start);
    link::close();
    ctx.json.set("rereads", reads.rereads);
    // Counted line errors put the blame on the cable; with none, the differing copies are put down
    // to the device's own changing data.
    const std::string why =
        errors.any() ? "the line is too noisy (" + lineErrorText(errors) + "); check the cable and its connectors"
                     : "the line counted no errors, so the device's bytes change between reads (a reading, a "
                       "counter), which --read-twice cannot settle";
    return ctx.fail(EXIT_LINK, "Error: " + action + ": " + std::to_string(MAX_BLOCK_READS) +
                                   " reads all differ, so none can be trusted: " + why);
}

// For reads that succeeded. With --read-twice the kept bytes were already agreed on, so only the
// reread count is reported; otherwise line errors give a warning, which leaves the command's exit
// status alone.
void endReads(Context &ctx, const CheckedReads &reads) {
    if (reads.twice) {
        ctx.json.set("rereads", reads.rereads);
        return;
    }
    const LineErrors errors = lineErrorsSince(reads.start);
    if (!errors.any())
        return;
    const std::string text = "the line showed " + lineErrorText(errors) +
                             " during the reads; on a line this noisy a byte can also arrive wrong without its "
                             "checksum showing it: read with --read-twice to keep only bytes that two reads agree on";
    // Written straight to err rather than through print, so the warning also shows with --json.
    std::fprintf(ctx.err, "Warning: %s\n", text.c_str());
    ctx.json.set("line_errors", Json::object()
                                    .set("checksum_errors", errors.checksumErrors)
                                    .set("frames_resent", errors.resends)
                                    .set("warning", text));
}

}  // namespace tools
