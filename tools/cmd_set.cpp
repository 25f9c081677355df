// buslink set: write bytes to a register of a device; i2cset's MODE, last,
// selects the register address alone, a byte, a word or a block.
#include "cli.h"

namespace tools {

namespace {

// Turns a command line into one checked register write, asks before sending it, and reports the
// result. runSet resolves the device first, since the limit for the register depends on its
// address width, then splits a trailing mode word off the remaining words and lets parseValues
// make bytes of the rest. Register bytes and value bytes are joined in one vector, so a single
// link::write carries both. Argument errors leave through ctx.usage before the link is opened.
constexpr const char *USAGE = "set ADDR REG [VALUE...] [MODE]";

// The bytes after the register address: VALUEs as MODE takes them.
Parsed<std::vector<uint8_t>> parseValues(const std::vector<std::string> &words, Mode mode) {
    using Result = Parsed<std::vector<uint8_t>>;
    const size_t count = words.size();
    // Mode c with no VALUE passes both count checks, skips the loop and returns an empty vector,
    // which is a success and not an error.
    if (mode == Mode::Command && count != 0)
        return Result::fail("Error: mode c writes the register address alone; no VALUE goes with it");
    if (mode != Mode::Command && count == 0)
        return Result::fail("Error: missing arguments (usage: buslink " + std::string(USAGE) + ")");
    // Exactly one VALUE is let through here, and the word branch below relies on that when it
    // takes words[0].
    if ((mode == Mode::Byte || mode == Mode::Word) && count != 1)
        return Result::fail("Error: mode " + std::string(mode == Mode::Byte ? "b" : "w") + " writes one VALUE, not " +
                            std::to_string(count) + " (mode i writes several)");
    std::vector<uint8_t> bytes;
    if (mode == Mode::Word) {
        // The limit of 0xFFFF keeps the upper half within one byte after the shift. 0x4b00 becomes
        // 0x00 (masked), then 0x4b (shifted by 8).
        const Parsed<uint32_t> w = parseNumber(words[0], "word", 0, 0xFFFF);
        if (!w)
            return Result::fail(w.error);
        // The low byte first, as i2cset sends a word.
        return Result::ok({static_cast<uint8_t>(*w & 0xFF), static_cast<uint8_t>(*w >> 8)});
    }
    for (const std::string &word : words) {
        const Parsed<uint32_t> b = parseNumber(word, "byte", 0, 0xFF);
        if (!b)
            return Result::fail(b.error);
        // The cast loses nothing, as parseNumber was given 0..0xFF as the range. A bad word
        // further on fails the whole list, so no partial list is returned.
        bytes.push_back(static_cast<uint8_t>(*b));
    }
    return Result::ok(bytes);
}

// Address 0x00, the general call, is taken by every device on the bus: it
// is written only when --general-call asks for it, never from a stray 0.
std::string checkGeneralCall(const Invocation &inv, uint8_t addr8) {
    // The address and the option have to agree in both directions. An empty string means they do;
    // any text goes to the user as a usage error.
    const bool asked = inv.has("--general-call");
    if (addr8 == 0 && !asked)
        return "Error: address 0x00 is the general call, which every device on the bus takes; add "
               "--general-call to send one";
    if (addr8 != 0 && asked)
        return "Error: --general-call writes to address 0x00, not " + addressText(addr8);
    return {};
}

int runSet(Context &ctx) {
    const Invocation &inv = ctx.inv;
    const Parsed<RegisterDevice> dev = registerDevice(ctx, 2, 3 + link::MASTER_BUF_SIZE - 2, USAGE, false);
    if (!dev)
        return ctx.usage(dev.error);
    if (const std::string e = checkGeneralCall(inv, dev->addr8); !e.empty())
        return ctx.usage(e);
    // The upper limit comes from dev->addressBytes, so --addr-bytes has to be settled before this
    // number can be judged.
    const Parsed<uint32_t> reg = parseNumber(inv.positionals[1], "register", 0, maxRegister(dev->addressBytes));
    if (!reg)
        return ctx.usage(reg.error);
    std::vector<std::string> words(inv.positionals.begin() + 2, inv.positionals.end());
    Mode mode = Mode::Default;
    // Only the last word can be a mode. For "0x48 0x02 0x4b00 w" words starts as 0x4b00 and w; w
    // sets the mode and is popped, or parseValues would count it as a second VALUE.
    if (!words.empty() && isModeWord(words.back())) {
        // A word that isModeWord recognises but parseMode rejects ends as a usage error; it is not
        // tried as a VALUE.
        const Parsed<Mode> m = parseMode(words.back(), "cbwi");
        if (!m)
            return ctx.usage(m.error);
        mode = *m;
        words.pop_back();
    }
    const Parsed<std::vector<uint8_t>> values = parseValues(words, mode);
    if (!values)
        return ctx.usage(values.error);
    std::vector<uint8_t> message = registerBytes(*reg, dev->addressBytes);
    // The sum is in bytes and includes the register address, so a word counts as two and a wider
    // register address leaves less room for values.
    if (message.size() + values->size() > link::MASTER_BUF_SIZE)
        return ctx.usage("Error: " + std::to_string(values->size()) + " bytes do not fit one message (at most " +
                         std::to_string(link::MASTER_BUF_SIZE - message.size()) + ")");
    message.insert(message.end(), values->begin(), values->end());
    const size_t count = values->size();
    const std::string what = count == 0 ? "the register address " + hex(*reg, 2 * dev->addressBytes) + " alone"
                                        : std::to_string(count) + (count == 1 ? " byte" : " bytes") + " to register " +
                                              hex(*reg, 2 * dev->addressBytes);
    // Refusing is not a failure: it returns EXIT_DONE with the link still unopened.
    if (!confirmWrite(ctx, "About to write " + what + " of " + addressText(dev->addr8) + " on " +
                               portText(ctx.common.port) + "."))
        return EXIT_DONE;
    if (const int status = openLink(ctx))
        return status;
    const link::Result r = link::write(dev->addr8, message);
    if (!r.ok())
        return failOperation(ctx, "writing " + addressText(dev->addr8), r);
    link::close();
    setAddress(ctx.json, dev->addr8).set("register", *reg);
    // Counts the value bytes without the register address: 2 for a word, 0 for mode c.
    ctx.json.set("written", static_cast<uint64_t>(count));
    return EXIT_DONE;
}

}  // namespace

const Command &setCommand() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const Command command{
        "set",
        "write bytes to a register of a device",
        "usage: buslink set ADDR REG [VALUE...] [MODE] [--addr-bytes 1|2] [--general-call]\n"
        "\n"
        "Writes the register address (1 or 2 bytes) and the bytes in one message\n"
        "that ends with a stop. Prints nothing when the device took them. MODE,\n"
        "last, is i2cset's:\n"
        "  c   the register address alone, no VALUE\n"
        "  b   one byte\n"
        "  w   a word, 0..0xffff, sent low byte first\n"
        "  i   one or more bytes (as without MODE)\n"
        "There is no p (packet error checking) and no bus number: the bus is the\n"
        "adapter on --port.\n"
        "\n"
        "  --addr-bytes 1|2   register address bytes (default 1)\n"
        "  --general-call     ADDR 0x00 is the general call, which every device takes:\n"
        "                     written only with this option\n"
        "\n"
        "examples:\n"
        "  buslink set 0x20 0x03 0x00             one byte to register 0x03\n"
        "  buslink set 0x50 0x10 0xde 0xad 0xbe   three bytes from register 0x10\n"
        "  buslink set 0x48 0x02 0x4b00 w         a word to register 0x02\n"
        "  buslink set 0x50 0x0100 0x42 --addr-bytes 2\n",
        {{"--addr-bytes", true}, {"--general-call", false}},
        runSet,
    };
    return command;
}

}  // namespace tools
