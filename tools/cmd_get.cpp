// buslink get: read a register (write the register address, repeated start,
// read) or, without a register, bytes as they come; i2cget's MODE selects a
// byte, a word, a write-then-read with a stop between, or a block.
#include "cli.h"

namespace tools {

namespace {

constexpr const char *USAGE = "get ADDR [REG [MODE] [LEN]]";
// i2cget's length of an i mode read.
constexpr uint32_t DEFAULT_BLOCK_LENGTH = 32;

struct GetRequest {
    std::optional<uint32_t> reg;
    Mode mode = Mode::Default;
    uint32_t length = 1;
};

// REG, MODE and LEN after the address. A MODE needs a REG before it, as in
// i2cget; only the default and i modes take a LEN.
Parsed<GetRequest> parseRequest(const Invocation &inv, uint8_t addressBytes) {
    using Result = Parsed<GetRequest>;
    GetRequest request;
    const std::vector<std::string> &words = inv.positionals;
    if (words.size() < 2)
        return Result::ok(request);
    if (isModeWord(words[1]))
        return Result::fail("Error: MODE " + words[1] + " needs a register before it (usage: buslink " + USAGE + ")");
    const Parsed<uint32_t> reg = parseNumber(words[1], "register", 0, maxRegister(addressBytes));
    if (!reg)
        return Result::fail(reg.error);
    request.reg = *reg;
    size_t next = 2;
    if (words.size() > next && isModeWord(words[next])) {
        const Parsed<Mode> mode = parseMode(words[next++], "bwci");
        if (!mode)
            return Result::fail(mode.error);
        request.mode = *mode;
    }
    const bool takesLength = request.mode == Mode::Default || request.mode == Mode::Block;
    if (request.mode == Mode::Block)
        request.length = DEFAULT_BLOCK_LENGTH;
    else if (request.mode == Mode::Word)
        request.length = 2;
    if (words.size() > next) {
        if (!takesLength)
            return Result::fail("Error: unexpected argument '" + words[next] + "': mode " + words[2] +
                                " reads a fixed length (LEN goes with mode i)");
        const Parsed<uint32_t> n = parseNumber(words[next++], "length", 1, link::MASTER_BUF_SIZE);
        if (!n)
            return Result::fail(n.error);
        request.length = *n;
    }
    if (words.size() > next)
        return Result::fail("Error: unexpected argument '" + words[next] + "' (usage: buslink " + USAGE + ")");
    return Result::ok(request);
}

int runGet(Context &ctx) {
    const Parsed<RegisterDevice> dev = registerDevice(ctx, 1, 4, USAGE, true);
    if (!dev)
        return ctx.usage(dev.error);
    const Parsed<GetRequest> request = parseRequest(ctx.inv, dev->addressBytes);
    if (!request)
        return ctx.usage(request.error);
    const std::optional<uint32_t> reg = request->reg;
    if (const int status = openLink(ctx))
        return status;
    CheckedReads reads = beginReads(ctx);
    // A block read starts anywhere in the registers; a byte, word or plain
    // read is read whole each time.
    const bool split = reg && request->mode != Mode::Word && request->mode != Mode::Command;
    const auto readPart = [&](uint32_t from, uint32_t count, std::vector<uint8_t> &out) {
        if (!reg)
            return link::read(dev->addr8, count, out);
        const std::vector<uint8_t> address = registerBytes(*reg + from, dev->addressBytes);
        if (request->mode != Mode::Command)
            return link::writeRead(dev->addr8, address, count, out);
        // i2cget's c: the register address written with a stop, then a read.
        const link::Result r = link::write(dev->addr8, address);
        return r.ok() ? link::read(dev->addr8, count, out) : r;
    };
    std::vector<uint8_t> data;
    const link::Result r = readChecked(reads, request->length, split, readPart, data);
    if (!r.ok())
        return failReads(ctx, reads, "reading " + addressText(dev->addr8), r);
    endReads(ctx, reads);
    link::close();
    setAddress(ctx.json, dev->addr8);
    if (reg)
        ctx.json.set("register", *reg);
    ctx.json.set("data", Json::bytes(data));
    if (request->mode == Mode::Word) {
        // As i2cget shows a word: its low byte came first.
        const uint32_t word = data[0] | static_cast<uint32_t>(data[1]) << 8;
        ctx.json.set("word", word);
        ctx.print(hex(word, 4) + "\n");
    } else {
        ctx.print(byteList(data) + "\n");
    }
    return EXIT_DONE;
}

}  // namespace

const Command &getCommand() {
    static const Command command{
        "get",
        "read a register (or bytes) of a device",
        "usage: buslink get ADDR [REG [MODE] [LEN]] [--addr-bytes 1|2] [--read-twice]\n"
        "\n"
        "With REG: writes the register address (1 or 2 bytes), then a repeated start\n"
        "and reads LEN bytes (default 1). Without REG: reads one byte. Prints the\n"
        "bytes as 0x.. values on one line. MODE is i2cget's:\n"
        "  b   one byte (the default)\n"
        "  w   a word, printed as 0x.... (the low byte comes first on the bus)\n"
        "  c   the register address written with a stop, then one byte read\n"
        "  i   a block of LEN bytes (default 32)\n"
        "There is no p (packet error checking) and no bus number: the bus is the\n"
        "adapter on --port.\n"
        "\n"
        "  --addr-bytes 1|2   register address bytes (default 1; 2 for 24c32 and up)\n"
        "  --read-twice       read until two reads agree (up to 6 reads); for a\n"
        "                     noisy line, not for bytes that change between reads\n"
        "\n"
        "examples:\n"
        "  buslink get 0x50 0x10          one byte of register 0x10\n"
        "  buslink get 0x50 0x00 16       16 bytes from register 0x00\n"
        "  buslink get 0x48 0x00 w        the word at register 0x00\n"
        "  buslink get --8bit 0xa0 0x00   the same device in 8-bit form\n",
        {{"--addr-bytes", true}, {"--read-twice", false}},
        runGet,
    };
    return command;
}

}  // namespace tools
