// buslink eeprom read|write|verify: a 24Cxx EEPROM against a raw binary file.
#include "cli.h"

#include "eeprom_ops.h"

namespace tools {

namespace {

constexpr const char *USAGE = "eeprom read|write|verify FILE --device TYPE [ADDR] [--offset N] [--len N]";
constexpr uint8_t DEFAULT_BASE8 = 0xA0;  // 0x50, where the 24Cxx family sits

enum class Action { Read, Write, Verify };

struct Job {
    Action action;
    std::string file;
    EepromTarget target;
    EepromRange range;
    std::vector<uint8_t> data;  // write, verify: the bytes of the file in the range
    bool verify;
    bool quiet;
};

std::string typeList() {
    std::string list;
    for (const EepromType &t : eepromTypes())
        list += (list.empty() ? "" : ", ") + std::string(t.name);
    return list;
}

std::string chipText(const Job &job) {
    return std::string("the ") + job.target.type->name + " at " + addressText(job.target.base8);
}

std::string rangeText(const Job &job) {
    return "memory " + hex(job.range.offset, 4) + ".." + hex(job.range.offset + job.range.length - 1, 4);
}

// "writing memory address 0x0040 of the 24c64 at 0x50 (8-bit 0xa0), 64 of 8192 bytes done"
std::string where(const Job &job, const char *verb, const EepromRun &run) {
    return std::string(verb) + " memory address " + hex(job.range.offset + run.done, 4) + " of " + chipText(job) +
           ", " + std::to_string(run.done) + " of " + std::to_string(job.range.length) + " bytes done";
}

int parseJob(Context &ctx, Job &job) {
    const Invocation &inv = ctx.inv;
    if (const std::string e = checkPositionals(inv, 2, 3, USAGE); !e.empty())
        return ctx.usage(e);
    const std::string &action = inv.positionals[0];
    if (action == "read")
        job.action = Action::Read;
    else if (action == "write")
        job.action = Action::Write;
    else if (action == "verify")
        job.action = Action::Verify;
    else
        return ctx.usage("Error: unknown eeprom action '" + action + "' (expected read, write or verify)");
    job.file = inv.positionals[1];
    const std::optional<std::string> typeName = inv.value("--device");
    if (!typeName)
        return ctx.usage("Error: eeprom needs --device TYPE (" + typeList() + ")");
    job.target.type = findEepromType(*typeName);
    if (!job.target.type)
        return ctx.usage("Error: unknown device type '" + *typeName + "' (expected " + typeList() + ")");
    job.target.base8 = DEFAULT_BASE8;
    if (inv.positionals.size() > 2) {
        const Parsed<uint8_t> addr = addressArg(ctx, inv.positionals[2], true);
        if (!addr)
            return ctx.usage(addr.error);
        job.target.base8 = *addr;
    }
    if (const std::string e = checkEepromAddress(*job.target.type, job.target.base8); !e.empty())
        return ctx.usage(e);
    std::optional<uint64_t> fileSize;
    if (job.action != Action::Read) {
        std::string error;
        std::optional<std::vector<uint8_t>> content = readFile(job.file, error);
        if (!content)
            return ctx.usage(error);
        job.data = std::move(*content);
        fileSize = job.data.size();
    }
    const Parsed<EepromRange> range =
        eepromRange(*job.target.type, inv.value("--offset"), inv.value("--len"), fileSize, job.file);
    if (!range)
        return ctx.usage(range.error);
    job.range = *range;
    job.data.resize(job.action == Action::Read ? 0 : job.range.length);
    job.verify = !inv.has("--no-verify");
    job.quiet = inv.has("--quiet");
    return 0;
}

void describeJob(Context &ctx, const Job &job) {
    static const char *const NAMES[] = {"read", "write", "verify"};
    ctx.json.set("action", NAMES[static_cast<int>(job.action)]).set("file", job.file);
    ctx.json.set("device", job.target.type->name);
    setAddress(ctx.json, job.target.base8);
    ctx.json.set("offset", job.range.offset).set("length", job.range.length);
}

// How one pass over the range went.
struct Pass {
    EepromRun run;
    double bytesPerSecond;
};

// Runs operation, a read or write of the job's range, under a progress
// report labelled label.
template <class Operation>
Pass withProgress(const Context &ctx, const Job &job, const char *label, Operation operation) {
    Progress progress(ctx.err, Progress::modeFor(ctx.err, job.quiet), label, job.range.length);
    const EepromRun run = operation(&progress);
    progress.finish();
    const uint64_t ms = progress.elapsedMs();
    return {run, ms ? run.done * 1000.0 / ms : 0.0};
}

Pass readPass(const Context &ctx, const Job &job, const char *label, std::vector<uint8_t> &out) {
    return withProgress(ctx, job, label, [&](Progress *progress) {
        return eepromRead(job.target, job.range.offset, job.range.length, out, progress);
    });
}

// Reads the range back and compares it with the job's data.
int verifyPhase(Context &ctx, const Job &job) {
    std::vector<uint8_t> read;
    const EepromRun run = readPass(ctx, job, "verify", read).run;
    ctx.json.set("verified_bytes", run.done);
    if (!run.result.ok())
        return failOperation(ctx, where(job, "verifying", run), run.result);
    const Comparison c = compareBytes(read, job.data);
    if (c.differing == 0) {
        ctx.json.set("verified", true);
        return EXIT_DONE;
    }
    const uint32_t at = job.range.offset + c.first;
    ctx.json.set("verified", false).set("differing", c.differing);
    ctx.json.set("first_difference",
                 Json::object().set("address", at).set("read", read[c.first]).set("expected", job.data[c.first]));
    return ctx.fail(EXIT_MISMATCH, "Error: verify failed: memory address " + hex(at, 4) + " reads " +
                                       hex(read[c.first]) + ", expected " + hex(job.data[c.first]) + " (" +
                                       std::to_string(c.differing) + " of " + std::to_string(job.range.length) +
                                       " bytes differ)");
}

int writeJob(Context &ctx, const Job &job) {
    const auto [run, bytesPerSecond] = withProgress(ctx, job, "write", [&](Progress *progress) {
        return eepromWrite(job.target, job.range.offset, job.data, progress);
    });
    ctx.json.set("written", run.done);
    if (!run.result.ok())
        return failOperation(ctx, where(job, "writing", run), run.result);
    ctx.json.set("bytes_per_second", bytesPerSecond);
    if (job.verify) {
        if (const int status = verifyPhase(ctx, job))
            return status;
    } else if (const link::Result ready = eepromWaitReady(job.target); !ready.ok()) {
        return failOperation(ctx, "waiting for the end of the write cycle of " + chipText(job), ready);
    }
    link::close();
    ctx.print("wrote " + std::to_string(run.done) + " bytes to " + chipText(job) + ", " + rangeText(job) +
              (job.verify ? "; verified\n" : "; not verified\n"));
    return EXIT_DONE;
}

int readJob(Context &ctx, const Job &job) {
    std::vector<uint8_t> read;
    const auto [run, bytesPerSecond] = readPass(ctx, job, "read", read);
    ctx.json.set("read_bytes", run.done);
    if (!run.result.ok())
        return failOperation(ctx, where(job, "reading", run) + " ('" + job.file + "' not written)", run.result);
    link::close();
    ctx.json.set("bytes_per_second", bytesPerSecond);
    std::string error;
    if (!writeFile(job.file, read, error))
        return ctx.fail(EXIT_LINK, error);
    ctx.print("read " + std::to_string(run.done) + " bytes from " + chipText(job) + ", " + rangeText(job) + ", into '" +
              job.file + "'\n");
    return EXIT_DONE;
}

int verifyJob(Context &ctx, const Job &job) {
    if (const int status = verifyPhase(ctx, job))
        return status;
    link::close();
    ctx.print("verified " + std::to_string(job.range.length) + " bytes of " + chipText(job) + ", " + rangeText(job) +
              ": identical to '" + job.file + "'\n");
    return EXIT_DONE;
}

int runEeprom(Context &ctx) {
    Job job{};
    if (const int status = parseJob(ctx, job))
        return status;
    describeJob(ctx, job);
    if (const int status = openLink(ctx))
        return status;
    switch (job.action) {
    case Action::Write:
        return writeJob(ctx, job);
    case Action::Read:
        return readJob(ctx, job);
    case Action::Verify:
        break;
    }
    return verifyJob(ctx, job);
}

}  // namespace

const Command &eepromCommand() {
    static const Command command{
        "eeprom",
        "read, write or verify a 24Cxx EEPROM against a binary file",
        "usage: buslink eeprom read|write|verify FILE --device TYPE [ADDR] [--offset N] [--len N]\n"
        "                      [--no-verify] [--quiet]\n"
        "\n"
        "read    reads the memory into FILE (raw binary; written only when all was read)\n"
        "write   writes FILE into the memory page by page, waiting out each write\n"
        "        cycle, then reads it back and compares (unless --no-verify)\n"
        "verify  compares the memory with FILE\n"
        "\n"
        "A difference is reported with the first differing memory address, the byte\n"
        "read and the byte expected, and exit status 1.\n"
        "\n"
        "  --device TYPE   24c02, 24c04, 24c08, 24c16, 24c32, 24c64, 24c128, 24c256, 24c512\n"
        "  ADDR            the chip's address (default 0x50)\n"
        "  --offset N      first memory address (default 0)\n"
        "  --len N         bytes (default: the file's size; for read, up to the end)\n"
        "  --no-verify     write without reading back\n"
        "  --quiet         no progress; otherwise a bar on a terminal, lines elsewhere\n"
        "\n"
        "examples:\n"
        "  buslink eeprom write image.bin --device 24c64\n"
        "  buslink eeprom read backup.bin --device 24c02 0x51\n"
        "  buslink eeprom verify image.bin --device 24c256 --offset 0x4000 --len 1024\n",
        {{"--device", true}, {"--offset", true}, {"--len", true}, {"--no-verify", false}, {"--quiet", false}},
        runEeprom,
    };
    return command;
}

}  // namespace tools
