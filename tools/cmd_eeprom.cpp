// buslink eeprom read|write|verify: a 24Cxx EEPROM against a raw binary or
// Intel HEX file.
#include "cli.h"

#include <algorithm>

#include "eeprom_ops.h"
#include "eeprom_probe.h"
#include "files.h"
#include "ihex.h"

namespace tools {

namespace {

constexpr const char *USAGE = "eeprom read|write|verify FILE --device TYPE [ADDR] [--offset N] [--len N]";
constexpr uint8_t DEFAULT_BASE8 = 0xA0;  // 0x50, where the 24Cxx family sits
// Rewrite-and-verify rounds after the first verify of a write.
constexpr int REPAIR_PASSES = 3;
constexpr uint32_t DEFAULT_RETRIES = 3;
constexpr uint32_t MAX_RETRIES = 100;
// The longest Intel HEX file read: a 24c512's 64 KiB take about 180 KiB as
// 16-byte records; this leaves room for short records and comments.
constexpr uint64_t MAX_HEX_BYTES = 4u << 20;

enum class Action { Read, Write, Verify };

struct Job {
    Action action;
    std::string file;
    EepromTarget target;
    EepromRange range;
    ImageFormat format;
    std::vector<uint8_t> data;  // write, verify: the bytes of the file in the range
    SparseImage runs;           // write, verify: the runs of bytes to do, one range each
    bool verify;
    bool quiet;
    unsigned retries;         // reopenings of the link in a row
    unsigned reopens = 0;     // all the passes' reopenings
    unsigned rereads = 0;     // all the passes' block reads beyond those that settle a block at once
    uint32_t fileOffset = 0;  // bin: memory address of the file's first byte
    uint32_t imageEnd = 0;    // write: the memory address after the last byte to write
    // write: the bytes outside the range that a misplaced page write would
    // overwrite (strayRanges), as they read before the write; with
    // --guard-rest also all the memory that the image does not cover.
    std::vector<std::pair<EepromRange, std::vector<uint8_t>>> guards;
    bool guardRest = false;
    std::vector<EepromRange> imageRanges;  // write: every range of the image, for --guard-rest
};

std::string typeList() {
    std::string list;
    for (const EepromType &t : eeprom::TYPES)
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

// An Intel HEX image for write or verify: only the bytes it holds, within
// --offset and --len, are done.
int parseHexImage(Context &ctx, Job &job) {
    Failure failure;
    const std::optional<InputFile> input = readInputFile(job.file, MAX_HEX_BYTES, true, link::interrupted, failure);
    if (!input)
        return ctx.fail(failure);
    if (input->size > MAX_HEX_BYTES)
        return ctx.usage("Error: '" + job.file + "' is larger than " + std::to_string(MAX_HEX_BYTES >> 20) +
                         " MiB, more than an Intel HEX image of any 24Cxx");
    const Parsed<SparseImage> image = parseIntelHex(std::string(input->bytes.begin(), input->bytes.end()), job.file);
    if (!image)
        return ctx.usage(image.error);
    const EepromType &type = *job.target.type;
    if (!image->empty() && image->back().end() > type.size)
        return ctx.usage("Error: '" + job.file + "' holds bytes up to memory address " +
                         hex(static_cast<uint32_t>(image->back().end() - 1), 4) + ", beyond the " +
                         std::to_string(type.size) + " bytes of a " + type.name);
    const Parsed<EepromRange> window =
        eepromRange(type, ctx.inv.value("--offset"), ctx.inv.value("--len"), std::nullopt, job.file);
    if (!window)
        return ctx.usage(window.error);
    job.runs = clipImage(*image, window->offset, window->length);
    if (job.runs.empty())
        return ctx.usage("Error: '" + job.file + "' holds no bytes in memory " + hex(window->offset, 4) + ".." +
                         hex(window->offset + window->length - 1, 4));
    // Within the chip, checked above: the ends fit 32 bits.
    const auto imageEnd = static_cast<uint32_t>(job.runs.back().end());
    job.range = {job.runs.front().offset, imageEnd - job.runs.front().offset};
    job.imageEnd = imageEnd;
    return 0;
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
    job.target.type = eeprom::findType(*typeName);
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
    const Parsed<uint32_t> retries = optionNumber(inv, "--retries", 0, MAX_RETRIES, DEFAULT_RETRIES);
    if (!retries)
        return ctx.usage(retries.error);
    job.retries = *retries;
    const Parsed<ImageFormat> format = imageFormat(inv.value("--format"), job.file);
    if (!format)
        return ctx.usage(format.error);
    job.format = *format;
    job.verify = !inv.has("--no-verify");
    job.guardRest = inv.has("--guard-rest");
    if (job.guardRest && (job.action != Action::Write || !job.verify))
        return ctx.usage("Error: --guard-rest is for a verified write (eeprom write without --no-verify)");
    job.quiet = inv.has("--quiet");
    if (job.format == ImageFormat::IntelHex && job.action != Action::Read)
        return parseHexImage(ctx, job);
    std::optional<uint64_t> fileSize;
    if (job.action != Action::Read) {
        // One byte more than the chip holds tells a file that is too long.
        Failure failure;
        std::optional<InputFile> input =
            readInputFile(job.file, job.target.type->size + 1, true, link::interrupted, failure);
        if (!input)
            return ctx.fail(failure);
        job.data = std::move(input->bytes);
        fileSize = input->size;
    }
    const Parsed<EepromRange> range =
        eepromRange(*job.target.type, inv.value("--offset"), inv.value("--len"), fileSize, job.file);
    if (!range)
        return ctx.usage(range.error);
    job.range = *range;
    job.data.resize(job.action == Action::Read ? 0 : job.range.length);
    job.runs = {{job.range.offset, job.data}};
    job.fileOffset = job.range.offset;
    job.imageEnd = job.range.offset + job.range.length;
    return 0;
}

void describeJob(Context &ctx, const Job &job) {
    static const char *const NAMES[] = {"read", "write", "verify"};
    ctx.json.set("action", NAMES[static_cast<int>(job.action)]).set("file", job.file);
    ctx.json.set("device", job.target.type->name);
    setAddress(ctx.json, job.target.base8);
    ctx.json.set("offset", job.range.offset).set("length", job.range.length);
    ctx.json.set("format", job.format == ImageFormat::IntelHex ? "ihex" : "bin");
    if (job.action != Action::Read) {
        Json runs = Json::array();
        for (const ImageRun &run : job.runs)
            runs.push(Json::object().set("offset", run.offset).set("length", static_cast<uint64_t>(run.bytes.size())));
        ctx.json.set("runs", runs);
    }
}

std::string blockText(const Job &job, const EepromRun &run) {
    const uint32_t from = job.range.offset + run.done;
    const uint32_t n = bytesToBoundary(from, job.range.length - run.done, eepromReadBlock(*job.target.type));
    return "memory " + hex(from, 4) + ".." + hex(from + n - 1, 4);
}

std::string failureName(const EepromRun &run) {
    if (run.unsettled)
        return std::to_string(MAX_BLOCK_READS) + " reads of a block all differ";
    return run.result.outcome == link::Outcome::Timeout ? "no answer in time" : codeInfo(run.result.code).name;
}

// How one pass over the range went.
struct Pass {
    EepromRun run;
    double bytesPerSecond;
};

// Runs operation(recovery, progress), one pass over total bytes, under a
// progress report labelled label; each reopening of the link is reported
// there too.
template <class Operation>
Pass withProgress(const Context &ctx, Job &job, const char *label, uint64_t total, Operation operation) {
    Progress progress(ctx.err, Progress::modeFor(ctx.err, job.quiet), label, total);
    LinkRecovery recovery;
    recovery.retries = job.retries;
    recovery.onReopen = [&](const EepromRun &failure, uint32_t resumeAt, unsigned attempt) {
        progress.note("Warning: the link failed at memory address " + hex(resumeAt, 4) + " (" + failureName(failure) +
                      "); opening it again (" + std::to_string(attempt) + " of " + std::to_string(job.retries) + ")");
    };
    const EepromRun run = operation(recovery, &progress);
    progress.finish();
    job.reopens += run.reopens;
    job.rereads += run.rereads;
    const uint64_t ms = progress.elapsedMs();
    return {run, ms ? run.done * 1000.0 / ms : 0.0};
}

// Reads the range into out: blocks kept when two reads agree or, given
// expected, when a read equals it.
Pass readPass(const Context &ctx, Job &job, const char *label, const std::vector<uint8_t> *expected,
              std::vector<uint8_t> &out) {
    return withProgress(ctx, job, label, job.range.length, [&](const LinkRecovery &recovery, Progress *progress) {
        return eepromRead(job.target, job.range.offset, job.range.length, expected, out, recovery, progress);
    });
}

void recordTotals(Context &ctx, const Job &job) { ctx.json.set("reopened", job.reopens).set("rereads", job.rereads); }

// Why the reads of a block that never settled cannot be trusted, and what
// to check: the cable when the line showed errors, else the type.
std::string unsettledText(const Job &job, const EepromRun &run) {
    const std::string reads =
        std::to_string(MAX_BLOCK_READS) + " reads of this block all differ, so none can be trusted";
    if (!run.cleanLine)
        return reads + ": the line is too noisy; check the cable and its connectors";
    const EepromType &type = *job.target.type;
    return reads + ", although the line showed no error: the device type or address width is probably wrong (a " +
           type.name + " takes " + (type.addressBytes == 1 ? "one address byte" : "two address bytes") + " and " +
           std::to_string(type.size) + " bytes); check --device";
}

// Reports a read pass that ended early (verb: "reading", "verifying").
int failRead(Context &ctx, const Job &job, const char *verb, const EepromRun &run, const std::string &suffix) {
    recordTotals(ctx, job);
    if (!run.unsettled)
        return failOperation(ctx, where(job, verb, run) + suffix, run.result);
    link::close();
    ctx.json.set("type_suspect", run.cleanLine);
    return ctx.fail(EXIT_LINK, std::string("Error: ") + verb + " " + blockText(job, run) + " of " + chipText(job) +
                                   suffix + ": " + unsettledText(job, run));
}

// Reads the range back, re-reading a block that differs before it counts.
// 0 with read and c filled, or the exit status of a failed read (reported).
int verifyPass(Context &ctx, Job &job, const char *label, std::vector<uint8_t> &read, Comparison &c) {
    read.clear();
    const EepromRun run = readPass(ctx, job, label, &job.data, read).run;
    ctx.json.set("verified_bytes", run.done);
    if (!run.ok())
        return failRead(ctx, job, "verifying", run, "");
    c = compareBytes(read, job.data);
    return 0;
}

Json addressList(const std::vector<uint32_t> &addresses) {
    Json list = Json::array();
    for (const uint32_t a : addresses)
        list.push(a);
    return list;
}

std::string hexList(const std::vector<uint32_t> &addresses) {
    std::string text;
    for (const uint32_t a : addresses)
        text += (text.empty() ? "" : ", ") + hex(a, 4);
    return text;
}

int mismatch(Context &ctx, const Job &job, const std::vector<uint8_t> &read, const Comparison &c,
             const std::string &after) {
    const uint32_t at = job.range.offset + c.first;
    recordTotals(ctx, job);
    ctx.json.set("verified", false).set("differing", c.differing);
    ctx.json.set("first_difference",
                 Json::object().set("address", at).set("read", read[c.first]).set("expected", job.data[c.first]));
    // Every differing range: all in --json, the first ten on the terminal.
    constexpr size_t SHOWN_RANGES = 10;
    Json ranges = Json::array();
    std::string shown;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
        const uint32_t from = job.range.offset + c.ranges[i].first;
        ranges.push(Json::object().set("offset", from).set("length", c.ranges[i].length));
        if (i < SHOWN_RANGES)
            shown += "  memory " + hex(from, 4) + ".." + hex(from + c.ranges[i].length - 1, 4) + " (" +
                     std::to_string(c.ranges[i].length) + (c.ranges[i].length == 1 ? " byte" : " bytes") + ")\n";
    }
    if (c.ranges.size() > SHOWN_RANGES)
        shown += "  and " + std::to_string(c.ranges.size() - SHOWN_RANGES) + " more (all in --json)\n";
    ctx.json.set("differing_ranges", ranges);
    const int status =
        ctx.fail(EXIT_MISMATCH, "Error: verify failed" + after + ": memory address " + hex(at, 4) + " reads " +
                                    hex(read[c.first]) + ", expected " + hex(job.data[c.first]) + " (" +
                                    std::to_string(c.differing) + " of " + std::to_string(job.range.length) +
                                    " bytes differ, in " + std::to_string(c.ranges.size()) +
                                    (c.ranges.size() == 1 ? " range" : " ranges") + ")");
    if (!ctx.common.json)
        std::fputs(("differing ranges:\n" + shown).c_str(), ctx.err);
    return status;
}

// Writes again the given pages' parts of range with their bytes (bytes
// holds all of range): the pages of the job's range that read back wrong,
// or those outside it that a misplaced write changed.
int rewritePages(Context &ctx, Job &job, const char *label, const EepromRange &range, const std::vector<uint8_t> &bytes,
                 const std::vector<uint32_t> &pages) {
    const EepromType &type = *job.target.type;
    uint64_t total = 0;
    for (const uint32_t page : pages)
        total += pageInRange(type, page, range).length;
    uint32_t failedPage = 0;
    const EepromRun run =
        withProgress(ctx, job, label, total, [&](const LinkRecovery &recovery, Progress *progress) {
            return eepromRewritePages(job.target, range, bytes, pages, recovery, progress, &failedPage);
        }).run;
    if (run.ok())
        return 0;
    recordTotals(ctx, job);
    return failOperation(ctx, "rewriting the page at memory address " + hex(failedPage, 4) + " of " + chipText(job),
                         run.result);
}

// After the write: verify, rewrite the pages that differ and verify again,
// for up to REPAIR_PASSES rounds. The line's checksum misses a lost 0x00
// byte, and a page can land at a wrong address unseen; only reading back
// shows it. repaired collects the pages written again.
int verifyAndRepair(Context &ctx, Job &job, std::vector<uint32_t> &repaired) {
    std::vector<uint8_t> read;
    Comparison c;
    for (int pass = 0;; ++pass) {
        if (const int status = verifyPass(ctx, job, pass == 0 ? "verify" : "verify again", read, c))
            return status;
        ctx.json.set("repaired_pages", addressList(repaired));
        if (c.differing == 0)
            return 0;
        if (pass == REPAIR_PASSES)
            return mismatch(ctx, job, read, c, " after " + std::to_string(REPAIR_PASSES) + " rewrites");
        const std::vector<uint32_t> pages = differingPages(*job.target.type, job.range.offset, read, job.data);
        if (const int status = rewritePages(ctx, job, "repair", job.range, job.data, pages))
            return status;
        for (const uint32_t page : pages)
            if (std::find(repaired.begin(), repaired.end(), page) == repaired.end())
                repaired.push_back(page);
        std::sort(repaired.begin(), repaired.end());
    }
}

// The guards' bytes: reads them (expected null), or checks them against what
// they held (expected set), appending to out. A reopening is reported as in
// any pass.
Pass guardPass(const Context &ctx, Job &job, const char *label, bool check, std::vector<std::vector<uint8_t>> &out) {
    uint64_t total = 0;
    for (const auto &guard : job.guards)
        total += guard.first.length;
    out.assign(job.guards.size(), {});
    return withProgress(ctx, job, label, total, [&](const LinkRecovery &recovery, Progress *progress) {
        EepromRun all;
        for (size_t i = 0; i < job.guards.size(); ++i) {
            const auto &[range, before] = job.guards[i];
            const EepromRun one = eepromRead(job.target, range.offset, range.length, check ? &before : nullptr, out[i],
                                             recovery, nullptr);
            all.reopens += one.reopens;
            all.rereads += one.rereads;
            all.result = one.result;
            all.unsettled = one.unsettled;
            if (!one.ok())
                return all;
            all.done += one.done;
            progress->update(all.done);
        }
        return all;
    });
}

// What the guards hold: "the bytes beside memory ..", or with --guard-rest
// "the rest of the chip outside memory ..".
std::string guardText(const Job &job) {
    return (job.guardRest ? "the rest of the chip outside " : "the bytes beside ") + rangeText(job);
}

int failGuardRead(Context &ctx, const Job &job, const EepromRun &run, const std::string &when) {
    recordTotals(ctx, job);
    const std::string what = "reading " + guardText(job) + " of " + chipText(job) + " " + when;
    if (!run.unsettled)
        return failOperation(ctx, what, run.result);
    link::close();
    ctx.json.set("type_suspect", run.cleanLine);
    return ctx.fail(EXIT_LINK, "Error: " + what + ": " + unsettledText(job, run));
}

// Before a verified write: reads the bytes outside the range that a page
// write could hit instead, should the line lose an address byte 0x00 of it;
// with --guard-rest all the memory outside the image too, since a byte lost
// otherwise can send a page anywhere unseen.
int readGuards(Context &ctx, Job &job) {
    job.guards.clear();
    std::vector<EepromRange> ranges = strayRanges(*job.target.type, job.range, job.data);
    if (job.guardRest) {
        const std::vector<EepromRange> rest = rangesOutside(*job.target.type, job.imageRanges);
        ranges.insert(ranges.end(), rest.begin(), rest.end());
        ranges = joinRanges(ranges);
    }
    for (const EepromRange &range : ranges)
        job.guards.push_back({range, {}});
    if (job.guards.empty())
        return 0;
    std::vector<std::vector<uint8_t>> read;
    const EepromRun run = guardPass(ctx, job, job.guardRest ? "read the rest" : "read beside", false, read).run;
    if (!run.ok())
        return failGuardRead(ctx, job, run, "(before writing, so nothing was written)");
    for (size_t i = 0; i < read.size(); ++i)
        job.guards[i].second = std::move(read[i]);
    return 0;
}

// After the write's verify: writes back the guards' pages that changed,
// collecting the pages so restored. *changed tells whether any did.
int restoreGuards(Context &ctx, Job &job, std::vector<uint32_t> &restored, bool *changed) {
    *changed = false;
    if (job.guards.empty())
        return 0;
    std::vector<std::vector<uint8_t>> now;
    const EepromRun run = guardPass(ctx, job, job.guardRest ? "check the rest" : "check beside", true, now).run;
    if (!run.ok())
        return failGuardRead(ctx, job, run, "(after writing)");
    for (size_t i = 0; i < job.guards.size(); ++i) {
        const auto &[range, before] = job.guards[i];
        const std::vector<uint32_t> pages = differingPages(*job.target.type, range.offset, now[i], before);
        if (pages.empty())
            continue;
        *changed = true;
        if (const int status = rewritePages(ctx, job, "restore", range, before, pages))
            return status;
        for (const uint32_t page : pages)
            if (std::find(restored.begin(), restored.end(), page) == restored.end())
                restored.push_back(page);
    }
    std::sort(restored.begin(), restored.end());
    return 0;
}

// Verify and repair the range, then the bytes beside it; after a
// restoration both again, since its writes went over the same line.
int verifyAll(Context &ctx, Job &job, std::vector<uint32_t> &repaired, std::vector<uint32_t> &restored) {
    for (int round = 0;; ++round) {
        if (const int status = verifyAndRepair(ctx, job, repaired))
            return status;
        bool changed = false;
        if (const int status = restoreGuards(ctx, job, restored, &changed))
            return status;
        ctx.json.set("restored_pages", addressList(restored));
        if (!changed)
            return 0;
        if (round == REPAIR_PASSES) {
            recordTotals(ctx, job);
            return ctx.fail(EXIT_MISMATCH, "Error: " + guardText(job) + " of " + chipText(job) +
                                               " changed again after " + std::to_string(REPAIR_PASSES) +
                                               " restorations: the line is too noisy; check the cable");
        }
    }
}

// 'name' for a shell, quotes inside it kept.
std::string shellWord(const std::string &text) {
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A write that stopped part way (Ctrl-C, an adapter that went away): the
// pages done are whole (the one in flight was finished), so the message
// names them and the command that writes the rest. headline says why it
// stopped and ends where the range written is named.
int partialWrite(Context &ctx, const Job &job, const EepromRun &run, int exitStatus, const std::string &headline) {
    link::close();
    const uint32_t next = job.range.offset + run.done;
    const std::string done =
        run.done
            ? "memory " + hex(job.range.offset, 4) + ".." + hex(next - 1, 4) + " of " + chipText(job) + " written (" +
                  std::to_string(run.done) + " of " + std::to_string(job.range.length) + " bytes), not verified"
            : "nothing of memory " + hex(job.range.offset, 4) + ".." + hex(job.range.offset + job.range.length - 1, 4) +
                  " of " + chipText(job) + " written";
    const std::string tail = " --device " + std::string(job.target.type->name) + " " + hex(job.target.base8 >> 1) +
                             " --port " + shellWord(ctx.common.port.device) + " --offset " + hex(next, 4) + " --len " +
                             std::to_string(job.imageEnd - next);
    // An image that came on standard input has to come again: the command
    // reads it there.
    const bool piped = job.file == STANDARD_STREAM;
    const std::string source = piped ? "" : " " + shellWord(job.file);
    const std::string resume = job.format == ImageFormat::IntelHex
                                   ? "buslink eeprom write " + (piped ? "- --format ihex" : shellWord(job.file)) + tail
                                   : "tail -c +" + std::to_string(next - job.fileOffset + 1) + source +
                                         " | buslink eeprom write " + (piped ? "-" : "/dev/stdin") + tail;
    ctx.json.set("written_range", Json::object().set("offset", job.range.offset).set("length", run.done));
    ctx.json.set("resume_offset", next).set("resume_command", resume);
    return ctx.fail(exitStatus, headline + done + "; the link is closed. To go on" +
                                    (piped ? ", with the image on standard input again: " : ": ") + resume);
}

// The port itself failed at a reopening, after the adapter had answered on
// it: a USB adapter unplugged, or an emulator ended. Only the range written
// and the way to go on help then, not a hint about port names.
bool adapterWentAway(const EepromRun &run) {
    return run.reopens > 0 && run.result.outcome == link::Outcome::Refused && isPortFailure(run.result.code);
}

int lostAdapterWrite(Context &ctx, const Job &job, const EepromRun &run) {
    char detail[1024];
    BusOpenDetail(detail, sizeof detail);
    ctx.json.set("code", run.result.code).set("code_name", codeInfo(run.result.code).name);
    ctx.json.set("adapter_lost", true);
    return partialWrite(ctx, job, run, EXIT_LINK,
                        "Error: the adapter on " + portText(ctx.common.port) +
                            " went away during the write (opening it again: " + jsonErrorText(detail) + "); ");
}

int writeJob(Context &ctx, Job &job) {
    if (job.verify)
        if (const int status = readGuards(ctx, job))
            return status;
    const auto [run, bytesPerSecond] =
        withProgress(ctx, job, "write", job.range.length, [&](const LinkRecovery &recovery, Progress *progress) {
            return eepromWrite(job.target, job.range.offset, job.data, recovery, progress);
        });
    ctx.json.set("written", run.done);
    if (run.result.outcome == link::Outcome::Interrupted)
        return partialWrite(ctx, job, run, EXIT_INTERRUPTED, "Interrupted: ");
    if (adapterWentAway(run))
        return lostAdapterWrite(ctx, job, run);
    if (!run.ok()) {
        recordTotals(ctx, job);
        return failOperation(ctx, where(job, "writing", run), run.result);
    }
    ctx.json.set("bytes_per_second", bytesPerSecond);
    std::vector<uint32_t> repaired, restored;
    if (job.verify) {
        if (const int status = verifyAll(ctx, job, repaired, restored))
            return status;
        ctx.json.set("verified", true);
    } else {
        std::fprintf(ctx.err, "Warning: not verified (--no-verify): the serial line cannot detect every lost byte, "
                              "so a page may have landed at a wrong address; check with 'buslink eeprom verify'\n");
        if (const link::Result ready = eepromWaitReady(job.target); !ready.ok())
            return failOperation(ctx, "waiting for the end of the write cycle of " + chipText(job), ready);
    }
    recordTotals(ctx, job);
    if (!repaired.empty())
        ctx.print("repaired " + std::to_string(repaired.size()) + (repaired.size() == 1 ? " page" : " pages") +
                  " that read back wrong: " + hexList(repaired) + "\n");
    if (!restored.empty())
        ctx.print("restored " + std::to_string(restored.size()) + (restored.size() == 1 ? " page" : " pages") +
                  (job.guardRest ? " outside the range" : " beside the range") +
                  " that a misplaced page write had overwritten: " + hexList(restored) + "\n");
    ctx.print("wrote " + std::to_string(run.done) + " bytes to " + chipText(job) + ", " + rangeText(job) +
              (job.verify ? "; verified\n" : "; not verified\n"));
    return EXIT_DONE;
}

int readJob(Context &ctx, Job &job, OutputFile &output) {
    std::vector<uint8_t> read;
    const auto [run, bytesPerSecond] = readPass(ctx, job, "read", nullptr, read);
    ctx.json.set("read_bytes", run.done);
    if (!run.ok())
        return failRead(ctx, job, "reading", run, " ('" + job.file + "' not written)");
    link::close();
    recordTotals(ctx, job);
    ctx.json.set("bytes_per_second", bytesPerSecond);
    const std::string hexText = job.format == ImageFormat::IntelHex ? intelHexText({{job.range.offset, read}}) : "";
    if (const Failure failure = output.commit(
            job.format == ImageFormat::IntelHex ? std::vector<uint8_t>(hexText.begin(), hexText.end()) : read);
        !failure.message.empty())
        return ctx.fail(failure);
    ctx.print("read " + std::to_string(run.done) + " bytes from " + chipText(job) + ", " + rangeText(job) + ", into " +
              fileText(job.file, true) + "\n");
    return EXIT_DONE;
}

int verifyJob(Context &ctx, Job &job) {
    std::vector<uint8_t> read;
    Comparison c;
    if (const int status = verifyPass(ctx, job, "verify", read, c))
        return status;
    if (c.differing)
        return mismatch(ctx, job, read, c, "");
    recordTotals(ctx, job);
    ctx.json.set("verified", true);
    ctx.print("verified " + std::to_string(job.range.length) + " bytes of " + chipText(job) + ", " + rangeText(job) +
              ": identical to " + fileText(job.file, false) + "\n");
    return EXIT_DONE;
}

int runEeprom(Context &ctx) {
    Job job{};
    if (const int status = parseJob(ctx, job))
        return status;
    describeJob(ctx, job);
    const uint64_t bytes = imageBytes(job.runs);
    const std::string some = bytes == job.range.length ? "" : std::to_string(bytes) + " bytes in ";
    if (job.action == Action::Write &&
        !confirmWrite(ctx, "About to overwrite " + some + rangeText(job) + " of " + chipText(job) + " on " +
                               portText(ctx.common.port) + " with '" + job.file + "'."))
        return EXIT_DONE;
    // An image on standard output has it to itself: the summary goes with
    // the other messages, and a JSON document would have no place.
    if (job.action == Action::Read && isStandardOutput(job.file)) {
        if (ctx.common.json)
            return ctx.usage("Error: FILE " + (job.file == STANDARD_STREAM ? job.file : fileText(job.file, true)) +
                             " is standard output, where --json prints its document; name another FILE, or leave "
                             "out --json");
        ctx.out = ctx.err;
    }
    // The output must be writable before the chip is read, not after.
    OutputFile output(link::interrupted);
    if (job.action == Action::Read)
        if (const Failure failure = output.open(job.file); !failure.message.empty())
            return ctx.fail(failure);
    if (const int status = openLink(ctx))
        return status;
    if (!ctx.inv.has("--force"))
        if (const int status = refuseWrongChip(ctx, job.target))
            return status;
    if (job.action == Action::Read)
        return readJob(ctx, job, output);
    // One range after another, on the one link: a sparse image leaves the
    // memory between its runs as it is.
    const SparseImage runs = std::move(job.runs);
    for (const ImageRun &run : runs)
        job.imageRanges.push_back({run.offset, static_cast<uint32_t>(run.bytes.size())});
    for (const ImageRun &run : runs) {
        job.range = {run.offset, static_cast<uint32_t>(run.bytes.size())};
        job.data = run.bytes;
        if (const int status = job.action == Action::Write ? writeJob(ctx, job) : verifyJob(ctx, job))
            return status;
    }
    link::close();
    return EXIT_DONE;
}

}  // namespace

const Command &eepromCommand() {
    static const Command command{
        "eeprom",
        "read, write or verify a 24Cxx EEPROM against a binary or Intel HEX file",
        "usage: buslink eeprom read|write|verify FILE --device TYPE [ADDR] [--offset N] [--len N]\n"
        "                      [--format bin|ihex] [--no-verify] [--guard-rest] [--force]\n"
        "                      [--retries N] [--quiet]\n"
        "\n"
        "read    reads the memory into FILE. Every block is read twice\n"
        "        and kept only when both copies agree (else read again, up to 6\n"
        "        times); FILE is replaced only when all was read and written out\n"
        "write   writes FILE into the memory page by page, waiting out each write\n"
        "        cycle, then reads it back and compares (unless --no-verify); pages\n"
        "        that differ are written again and the range verified again, up to\n"
        "        3 times, and the pages repaired are named; the bytes beside the\n"
        "        range that a page could land in when the line loses an address\n"
        "        byte 0x00 are read first, checked after, and restored if changed\n"
        "        (with --guard-rest: all the memory outside FILE's bytes)\n"
        "verify  compares the memory with FILE; a block that differs is read again\n"
        "        before it counts\n"
        "\n"
        "Before read, write and verify the chip is probed with reads alone (never a\n"
        "write): a chip that takes another count of address bytes, or wraps round\n"
        "sooner than TYPE, is refused with the type that fits (unless --force).\n"
        "\n"
        "A difference is reported with the first differing memory address, the byte\n"
        "read and the byte expected, and exit status 1. When the link fails the\n"
        "program opens it again and goes on from the first block not yet done.\n"
        "\n"
        "  --device TYPE   24c01, 24c02, 24c04, 24c08, 24c16, 24c32, 24c64, 24c128, 24c256, 24c512\n"
        "  ADDR            the chip's address (default 0x50)\n"
        "  --offset N      first memory address (default 0)\n"
        "  --len N         bytes (default: the file's size; for read, up to the end)\n"
        "  --no-verify     write without reading back (the line cannot detect every\n"
        "                  lost byte: verify later)\n"
        "  --format F      bin (raw bytes) or ihex (Intel HEX); default from FILE's\n"
        "                  extension: .hex, .ihex, .ihx are Intel HEX, the rest bin\n"
        "  --guard-rest    write: read the rest of the chip first, check it after the\n"
        "                  write and restore what changed; the rest is read three\n"
        "                  times (for each range of an Intel HEX image): at 19200\n"
        "                  bit/s about 18 s on a 24c64, 2.5 min on a 24c512\n"
        "  --force         use TYPE even when the probe says the chip is another\n"
        "  --retries N     reopenings of a failed link in a row, 0..100 (default 3)\n"
        "  --quiet         no progress; otherwise a bar on a terminal, lines elsewhere\n"
        "\n"
        "FILE for write and verify is a regular file or a FIFO (a pipe), at most the\n"
        "chip's size; FILE for read may also be a device. FILE - is standard input\n"
        "for write and verify, standard output for read; when read's FILE is\n"
        "standard output (-, /dev/stdout), it holds the image alone and every\n"
        "message goes to standard error.\n"
        "An Intel HEX file gives memory addresses of its own and may leave gaps: only\n"
        "the bytes it holds are written and verified (within --offset and --len, which\n"
        "select a part of it), the memory between them stays as it is. Its records\n"
        "are checked (checksums, types 00, 01, 02, 04) before the link is opened.\n"
        "\n"
        "examples:\n"
        "  buslink eeprom write image.bin --device 24c64\n"
        "  buslink eeprom read backup.bin --device 24c02 0x51\n"
        "  buslink eeprom verify image.bin --device 24c256 --offset 0x4000 --len 1024\n"
        "  buslink eeprom write firmware.hex --device 24c64\n",
        {{"--device", true},
         {"--offset", true},
         {"--len", true},
         {"--no-verify", false},
         {"--retries", true},
         {"--format", true},
         {"--quiet", false},
         {"--force", false},
         {"--guard-rest", false}},
        runEeprom,
    };
    return command;
}

}  // namespace tools
