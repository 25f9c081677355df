// Shared helpers of the commands.
#include "cli.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tools {

void Context::print(const std::string &text) const
{
    if (!common.json)
        std::fputs(text.c_str(), out);
}

int Context::fail(int exitStatus, const std::string &message)
{
    std::fprintf(err, "%s\n", message.c_str());
    json.set("ok", false);
    json.set("error", message);
    return exitStatus;
}

link::Settings linkSettings(const CommonOptions &common)
{
    link::Settings s;
    s.port = common.port;
    s.bitRate = common.bitRate;
    s.busTimeoutMs = common.busTimeoutMs;
    s.logPath = common.logPath;
    s.logLevel = common.logLevel;
    return s;
}

int openLink(Context &ctx, const link::Settings &settings)
{
    const link::Result r = link::open(settings);
    if (r.ok())
        return 0;
    return failOperation(ctx, "opening the link on " + portText(settings.port), r);
}

int openLink(Context &ctx)
{
    return openLink(ctx, linkSettings(ctx.common));
}

int failOperation(Context &ctx, const std::string &action, const link::Result &result)
{
    link::close();
    return ctx.fail(describeFailure(action, result, ctx.common.port));
}

std::optional<std::vector<uint8_t>> readFile(const std::string &path, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "Error: cannot read '" + path + "': " + std::strerror(errno);
        return std::nullopt;
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string &path, const std::vector<uint8_t> &data, std::string &error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) {
        error = "Error: cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

Parsed<uint8_t> addressArg(const Context &ctx, const std::string &text, bool forRead)
{
    return parseAddress(text, ctx.common.eightBit, forRead);
}

Parsed<uint8_t> addressBytesOption(const Invocation &inv)
{
    const std::optional<std::string> text = inv.value("--addr-bytes");
    if (!text)
        return Parsed<uint8_t>::ok(1);
    const Parsed<uint32_t> n = parseNumber(*text, "--addr-bytes", 1, 2);
    if (!n)
        return Parsed<uint8_t>::fail(n.error);
    return Parsed<uint8_t>::ok(static_cast<uint8_t>(*n));
}

std::vector<uint8_t> registerBytes(uint32_t reg, uint8_t count)
{
    if (count == 1)
        return {static_cast<uint8_t>(reg)};
    return {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
}

}  // namespace tools
