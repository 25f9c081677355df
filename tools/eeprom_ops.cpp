// EEPROM operations.
#include "eeprom_ops.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace tools {

namespace {

// A 24Cxx does not acknowledge its address while it programs a page (5 ms
// typical, 10 ms on some parts). Not acknowledging is retried, at least
// twice, until an address sent this long after the first refusal was
// refused too: only then does the chip count as absent. (An answer that
// the line delays, as a resend does, can make one attempt last longer than
// the write cycle while the next starts within it.)
constexpr int WRITE_CYCLE_MS = 50;
constexpr int MIN_ATTEMPTS = 2;
constexpr int MAX_ATTEMPTS = 50;
constexpr int RETRY_PAUSE_MS = 2;

template <class Operation>
link::Result retryWhileBusy(Operation operation) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> firstRefusal;
    for (int attempt = 1;; ++attempt) {
        const Clock::time_point start = Clock::now();
        const link::Result r = operation();
        const bool nack = r.outcome == link::Outcome::Failed && r.code == I2C_SLAVE_NACK;
        if (nack && !firstRefusal)
            firstRefusal = Clock::now();
        if (!nack || attempt >= MAX_ATTEMPTS ||
            (attempt >= MIN_ATTEMPTS && start - *firstRefusal >= std::chrono::milliseconds(WRITE_CYCLE_MS)))
            return r;
        if (link::interrupted())
            return {link::Outcome::Interrupted, 0};
        std::this_thread::sleep_for(std::chrono::milliseconds(RETRY_PAUSE_MS));
    }
}

// How one piece went.
struct Step {
    link::Result result;     // of its last operation
    bool unsettled = false;  // a read's copies kept disagreeing
    bool cleanLine = false;  // ... while the line's counts showed no error
};

// Works through length bytes from memory address offset on in pieces that
// end at multiples of unit: operation(dev, mem, done, n) does the n bytes
// at memory address mem (done bytes into the range) through device address
// dev. Stops at the first piece that fails, unless the link failed or the
// reads disagreed: then it opens the link again (which also clears what
// the library holds of earlier frames), as recovery allows, and does the
// piece again.
template <class Operation>
EepromRun inPieces(const EepromTarget &target, uint32_t offset, uint32_t length, uint32_t unit,
                   const LinkRecovery &recovery, Progress *progress, Operation operation) {
    EepromRun run;
    unsigned inARow = 0;
    bool reopenDue = false;
    // One more reopening, if the failure in run allows it.
    const auto mayReopen = [&] {
        if (!(run.unsettled || link::needsReopen(run.result)) || run.cleanLine || inARow == recovery.retries)
            return false;
        ++inARow;
        ++run.reopens;
        if (recovery.onReopen)
            recovery.onReopen(run, offset + run.done, inARow);
        return true;
    };
    while (run.done < length) {
        // Ctrl-C stops between pieces: the piece in flight is finished first.
        if (link::interrupted()) {
            run.result = {link::Outcome::Interrupted, 0};
            return run;
        }
        if (reopenDue) {
            run.result = link::reopen();
            run.unsettled = false;
            run.cleanLine = false;
            if (!run.result.ok()) {
                if (!mayReopen())
                    return run;
                continue;
            }
            reopenDue = false;
        }
        const uint32_t mem = offset + run.done;
        const uint32_t n = bytesToBoundary(mem, length - run.done, unit);
        const Step step = operation(deviceAddress8(*target.type, target.base8, mem), mem, run.done, n);
        run.result = step.result;
        run.unsettled = step.unsettled;
        run.cleanLine = step.cleanLine;
        if (!run.ok()) {
            if (!mayReopen())
                return run;
            reopenDue = true;
            continue;
        }
        inARow = 0;
        run.done += n;
        if (progress)
            progress->update(run.done);
    }
    return run;
}

}  // namespace

uint32_t eepromReadBlock(const EepromType &type) {
    constexpr uint32_t DEVICE_BLOCK = 256;
    constexpr uint32_t LONG_BLOCK = 1024;
    return type.addressBytes == 1 ? DEVICE_BLOCK : LONG_BLOCK;
}

EepromRun eepromWrite(const EepromTarget &target, uint32_t offset, const std::vector<uint8_t> &data,
                      const LinkRecovery &recovery, Progress *progress) {
    const EepromType &type = *target.type;
    const auto writePage = [&](uint8_t dev, uint32_t mem, uint32_t done, uint32_t n) {
        std::vector<uint8_t> message = memoryAddressBytes(type, mem);
        message.insert(message.end(), data.begin() + done, data.begin() + done + n);
        return Step{retryWhileBusy([&] { return link::write(dev, message); })};
    };
    return inPieces(target, offset, static_cast<uint32_t>(data.size()), type.pageSize, recovery, progress, writePage);
}

EepromRun eepromRewritePages(const EepromTarget &target, const EepromRange &range, const std::vector<uint8_t> &bytes,
                             const std::vector<uint32_t> &pages, const LinkRecovery &recovery, Progress *progress,
                             uint32_t *failedPage) {
    EepromRun all;
    for (const uint32_t page : pages) {
        const EepromRange part = pageInRange(*target.type, page, range);
        const auto first = bytes.begin() + (part.offset - range.offset);
        const EepromRun one = eepromWrite(target, part.offset, {first, first + part.length}, recovery, nullptr);
        all.reopens += one.reopens;
        all.result = one.result;
        if (!one.ok()) {
            *failedPage = page;
            return all;
        }
        all.done += one.done;
        if (progress != nullptr)
            progress->update(all.done);
    }
    return all;
}

EepromRun eepromRead(const EepromTarget &target, uint32_t offset, uint32_t length, const std::vector<uint8_t> *expected,
                     std::vector<uint8_t> &out, const LinkRecovery &recovery, Progress *progress) {
    const EepromType &type = *target.type;
    unsigned rereads = 0;
    // Reads n bytes from mem on, appending them to copy.
    const auto readPart = [&](uint8_t dev, uint32_t mem, uint32_t n, std::vector<uint8_t> &copy) {
        return retryWhileBusy([&] { return link::writeRead(dev, memoryAddressBytes(type, mem), n, copy); });
    };
    const auto readBlock = [&](uint8_t dev, uint32_t mem, uint32_t done, uint32_t n) {
        const uint64_t troubles = link::lineTroubles();
        const AgreedRead agreed = readAgreed(
            n, expected ? expected->data() + done : nullptr, true,
            [&](uint32_t from, uint32_t count, std::vector<uint8_t> &copy) {
                return readPart(dev, mem + from, count, copy);
            },
            out);
        if (agreed.ok())
            rereads += agreed.copies - (expected ? 1 : 2);
        return Step{agreed.result, agreed.unsettled, agreed.unsettled && link::lineTroubles() == troubles};
    };
    EepromRun run = inPieces(target, offset, length, eepromReadBlock(type), recovery, progress, readBlock);
    run.rereads = rereads;
    return run;
}

link::Result eepromWaitReady(const EepromTarget &target) {
    return retryWhileBusy([&] { return link::write(target.base8, {}); });
}

Comparison compareBytes(const std::vector<uint8_t> &read, const std::vector<uint8_t> &expected) {
    Comparison c;
    for (size_t i = 0; i < read.size() && i < expected.size(); ++i) {
        if (read[i] == expected[i])
            continue;
        if (c.differing++ == 0)
            c.first = static_cast<uint32_t>(i);
        if (!c.ranges.empty() && c.ranges.back().first + c.ranges.back().length == i)
            ++c.ranges.back().length;
        else
            c.ranges.push_back({static_cast<uint32_t>(i), 1});
    }
    return c;
}

}  // namespace tools
