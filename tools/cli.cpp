// Shared helpers of the commands.
#include "cli.h"

#include "confirm.h"
#include "files.h"

namespace tools {

void Context::print(const std::string &text) const {
    if (!common.json)
        std::fputs(text.c_str(), out);
}

int Context::fail(int exitStatus, const std::string &message) {
    std::fprintf(err, "%s\n", message.c_str());
    json.set("ok", false);
    json.set("error", jsonErrorText(message));
    return exitStatus;
}

std::string jsonErrorText(const std::string &message) {
    const std::string prefix = "Error: ";
    return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
}

link::Settings linkSettings(const CommonOptions &common) {
    link::Settings s;
    static_cast<LinkOptions &>(s) = common;
    return s;
}

namespace {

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

}  // namespace

int openLink(Context &ctx, const link::Settings &settings) {
    const link::Result r = link::open(settings);
    if (r.ok())
        return 0;
    if (r.outcome == link::Outcome::Refused && isPortFailure(r.code)) {
        // The library's diagnosis says why the port would not open.
        char detail[1024];
        BusOpenDetail(detail, sizeof detail);
        link::close();
        ctx.json.set("code", r.code).set("code_name", codeInfo(r.code).name);
        return ctx.fail(EXIT_LINK, detail);
    }
    return failOperation(ctx, "opening the link on " + portText(settings.port), r);
}

int openLink(Context &ctx) { return openLink(ctx, linkSettings(ctx.common)); }

int failOperation(Context &ctx, const std::string &action, const link::Result &result) {
    link::close();
    const int status = ctx.fail(describeFailure(action, result, ctx.common.port, link::lineReport()));
    // The library's code beside the message, for scripts.
    if (result.code != 0)
        ctx.json.set("code", result.code).set("code_name", codeInfo(result.code).name);
    return status;
}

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
    if (const std::string e = checkPositionals(ctx.inv, minArgs, maxArgs, usage); !e.empty())
        return Result::fail(e);
    const Parsed<uint8_t> addr = addressArg(ctx, ctx.inv.positionals[0], forRead);
    if (!addr)
        return Result::fail(addr.error);
    const Parsed<uint32_t> addressBytes = optionNumber(ctx.inv, "--addr-bytes", 1, 2, 1);
    if (!addressBytes)
        return Result::fail(addressBytes.error);
    return Result::ok({*addr, static_cast<uint8_t>(*addressBytes)});
}

Json &setAddress(Json &object, uint8_t addr8) { return object.set("address", addr8 >> 1).set("address_8bit", addr8); }

}  // namespace tools
