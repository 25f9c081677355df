// Shared helpers of the commands.
#include "cli.h"

#include "confirm.h"
#include "files.h"
#include "serial_ports.h"

namespace tools {

void Context::print(const std::string &text) const {
    if (!common.json)
        std::fputs(text.c_str(), out);
}

int Context::fail(int exitStatus, const std::string &message) {
    std::fprintf(err, "%s\n", message.c_str());
    json.set("ok", false);
    json.set("error", message);
    return exitStatus;
}

link::Settings linkSettings(const CommonOptions &common) {
    link::Settings s;
    static_cast<LinkOptions &>(s) = common;
    return s;
}

namespace {

// The system's error number of a failed port open, where a log was kept.
int loggedPortError(const std::string &logPath) {
    if (logPath.empty())
        return 0;
    Failure failure;
    const uint64_t LOG_LIMIT = 1u << 20;  // the open's lines come first
    const std::optional<InputFile> log = readInputFile(
        logPath, LOG_LIMIT, false, [] { return false; }, failure);
    if (!log)
        return 0;
    return loggedOpenError(std::string(log->bytes.begin(), log->bytes.end())).value_or(0);
}

}  // namespace

int openLink(Context &ctx, const link::Settings &settings) {
    const link::Result r = link::open(settings);
    if (r.ok())
        return 0;
    if (r.outcome == link::Outcome::Refused && r.code == I2C_ERR_OPEN_PARAM) {
        // The library only says the port would not open; say why.
        link::close();
        const std::string problem =
            portProblem(settings.port.device, loggedPortError(settings.logPath), listSerialPorts());
        if (!problem.empty())
            return ctx.fail(EXIT_LINK, problem);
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
