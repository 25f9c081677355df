// EEPROM operations.
#include "eeprom_ops.h"

#include <chrono>

namespace tools {

namespace {

// A 24Cxx does not acknowledge its address while it programs a page (5 ms
// typical, 10 ms on some parts). Not acknowledging is retried for this long,
// at least twice, before the chip counts as absent.
constexpr int WRITE_CYCLE_MS = 50;
constexpr int MIN_ATTEMPTS = 2;
constexpr int MAX_ATTEMPTS = 50;
constexpr int RETRY_PAUSE_MS = 2;

template <class Operation>
link::Result retryWhileBusy(Operation operation) {
    const auto start = std::chrono::steady_clock::now();
    for (int attempt = 1;; ++attempt) {
        const link::Result r = operation();
        const bool nack = r.outcome == link::Outcome::Failed && r.code == I2C_SLAVE_NACK;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!nack || attempt >= MAX_ATTEMPTS ||
            (attempt >= MIN_ATTEMPTS && elapsed >= std::chrono::milliseconds(WRITE_CYCLE_MS)))
            return r;
        link::pumpFor(RETRY_PAUSE_MS);
        if (link::interrupted())
            return {link::Outcome::Interrupted, 0};
    }
}

// Works through length bytes from memory address offset on in pieces that
// end at multiples of unit: operation(dev, mem, done, n) does the n bytes
// at memory address mem (done bytes into the range) through device address
// dev. Stops at the first piece that fails.
template <class Operation>
EepromRun inPieces(const EepromTarget &target, uint32_t offset, uint32_t length, uint32_t unit, Progress *progress,
                   Operation operation) {
    EepromRun run;
    while (run.done < length) {
        const uint32_t mem = offset + run.done;
        const uint32_t n = bytesToBoundary(mem, length - run.done, unit);
        run.result = operation(deviceAddress8(*target.type, target.base8, mem), mem, run.done, n);
        if (!run.result.ok())
            return run;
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
                      Progress *progress) {
    const EepromType &type = *target.type;
    const auto writePage = [&](uint8_t dev, uint32_t mem, uint32_t done, uint32_t n) {
        std::vector<uint8_t> message = memoryAddressBytes(type, mem);
        message.insert(message.end(), data.begin() + done, data.begin() + done + n);
        return retryWhileBusy([&] { return link::write(dev, message, true); });
    };
    return inPieces(target, offset, static_cast<uint32_t>(data.size()), type.pageSize, progress, writePage);
}

EepromRun eepromRead(const EepromTarget &target, uint32_t offset, uint32_t length, std::vector<uint8_t> &out,
                     Progress *progress) {
    const EepromType &type = *target.type;
    const auto readBlock = [&](uint8_t dev, uint32_t mem, uint32_t, uint32_t n) {
        return retryWhileBusy([&] { return link::writeRead(dev, memoryAddressBytes(type, mem), n, true, out); });
    };
    return inPieces(target, offset, length, eepromReadBlock(type), progress, readBlock);
}

link::Result eepromWaitReady(const EepromTarget &target) {
    return retryWhileBusy([&] { return link::write(target.base8, {}, true); });
}

Comparison compareBytes(const std::vector<uint8_t> &read, const std::vector<uint8_t> &expected) {
    Comparison c;
    for (size_t i = 0; i < read.size() && i < expected.size(); ++i)
        if (read[i] != expected[i] && c.differing++ == 0)
            c.first = static_cast<uint32_t>(i);
    return c;
}

}  // namespace tools
