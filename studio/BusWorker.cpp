// The studio's bus work, on the worker thread.
#include "BusWorker.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Texts.h"
#include "codes.h"
#include "detect_plan.h"
#include "eeprom_ops.h"
#include "format.h"
#include "report.h"

using namespace tools;

namespace {

// Runs each job as one slot call that makes blocking link or EEPROM calls and reports by signals.
// A job clears the interrupt flag with start(), checks its input, works through the bus in steps
// and leaves by finish(), whichever way it ends. cancel() only raises that flag, and the running
// job or the link operation under it notices. Beside the jobs, an observer set in the constructor
// turns transfers into log entries and lets reportLine() send the line counts when they move.
// Slots take 7-bit addresses, and the link calls get them shifted left by one.
EepromTarget targetOf(int type, int addr7) {
    return {&eeprom::TYPES[static_cast<size_t>(type)], static_cast<uint8_t>(addr7 << 1)};
}

// base8 is the address in its shifted form, so it goes back to 7 bits for the text: 0xA0 is shown
// as 0x50.
QString chipText(const EepromTarget &target) {
    return QObject::tr("the %1 at 0x%2")
        .arg(QString::fromLatin1(target.type->name))
        .arg(target.base8 >> 1, 2, 16, QLatin1Char('0'));
}

// Both ends are inclusive, so length must be at least 1: first 0 with length 256 gives
// 0x0000..0x00ff, but length 0 would wrap the end to 0xffffffff.
QString rangeText(uint32_t first, uint32_t length) {
    return QObject::tr("memory 0x%1..0x%2")
        .arg(first, 4, 16, QLatin1Char('0'))
        .arg(first + length - 1, 4, 16, QLatin1Char('0'));
}

// The braces pick the vector's iterator-pair constructor, because a char pointer cannot become a
// uint8_t list element.
std::vector<uint8_t> toVector(const QByteArray &bytes) { return {bytes.begin(), bytes.end()}; }

// Copies the bytes, so the result may travel in a queued signal after the vector is gone.
QByteArray toBytes(const std::vector<uint8_t> &bytes) {
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// Only the counts compared here can trigger a report: when another one moves alone, reportLine()
// sends nothing.
bool sameCounts(const BusLineStats &a, const BusLineStats &b) {
    return a.ChecksumErrors == b.ChecksumErrors && a.FramesResent == b.FramesResent && a.NacksSent == b.NacksSent &&
           a.NacksReceived == b.NacksReceived && a.RacksSent == b.RacksSent && a.SendsRefused == b.SendsRefused &&
           a.FramesSent == b.FramesSent;
}

// A device that programs what it was sent (an EEPROM) does not acknowledge
// until its write cycle is over (5 ms on a 24C02, 10 ms on some parts).
constexpr int READ_BACK_ATTEMPTS = 10;
// Ten attempts with this pause sleep for 50 ms at most, well over the 10 ms of the slower parts.
constexpr auto READ_BACK_PAUSE = std::chrono::milliseconds(5);

}  // namespace

BusWorker::BusWorker(QObject *parent) : QObject(parent) {
    // The lambda holds this, so it must not stay installed longer than the worker lives; the
    // destructor takes it out.
    link::setObserver([this](const link::Transfer &t) {
        LogEntry e;
        // The time since the epoch is cut to whole milliseconds, the finest step QDateTime keeps.
        e.time = QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(t.start.time_since_epoch()).count());
        e.addr8 = t.addr8;
        e.written = toBytes(t.written);
        e.reads = t.reads;
        e.read = toBytes(t.read);
        e.code = t.code;
        e.durationUs = t.duration.count();
        emit transferred(e);
        reportLine();
    });
}

BusWorker::~BusWorker() {
    // The observer goes before the link is closed, so that nothing close() does can call into an
    // object being destroyed.
    link::setObserver({});
    link::close();
}

void BusWorker::cancel() { link::setInterrupted(true); }

// A flag left from a cancelled job would stop the next one too: readRegisters() would give up
// before its first chunk. A cancel that comes between two jobs is dropped here as well.
void BusWorker::start() { link::setInterrupted(false); }

void BusWorker::finish(bool ok, const QString &message) {
    // The EEPROM operations open a failed link again; when that failed too,
    // or a failure needs a new open, the link is gone.
    if (linkShown && !link::isOpen()) {
        // Cleared as closed() goes out, so that one opened link is reported closed once, however
        // many jobs fail after it.
        linkShown = false;
        emit closed();
    }
    emit finished(ok, message);
}

void BusWorker::reportLine() {
    // Runs after each transfer and once after an open; comparing with the counts last sent keeps
    // the window from being flooded with equal reports.
    const BusLineStats now = link::lineStats();
    if (sameCounts(now, last))
        return;
    last = now;
    emit lineStatsChanged(now);
}

QString BusWorker::failure(const QString &action, uint32_t code) const {
    // Callers pass only the code, so the full result is made from it again. The port is likewise
    // parsed again from portName, and a default PortChoice stands in when that fails.
    const link::Result result = link::fromCode(code);
    PortChoice port;
    if (const Parsed<PortChoice> parsed = parsePort(portName.toStdString()))
        port = *parsed;
    // The program's text names the action first: a sentence of its own here.
    QString text =
        studio::plainMessage(describeFailure(action.toStdString(), result, port, link::lineReport()).message);
    // The check is needed because an empty text has no first character to change.
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

void BusWorker::open(const LinkChoice &choice) {
    start();
    const Parsed<PortChoice> port = parsePort(choice.port.trimmed().toStdString());
    if (!port) {
        const QString text = studio::plainMessage(port.error);
        emit opened(false, text, 0, false);
        finish(false, text);
        return;
    }
    link::Settings settings;
    settings.port = *port;
    settings.bitRate = static_cast<uint8_t>(choice.bitRate);
    settings.busTimeoutMs = static_cast<uint32_t>(choice.busTimeoutMs);
    settings.tickPaced = choice.tickPaced;
    // Stored only after the port was parsed, so failure() can parse the same text again.
    portName = choice.port.trimmed();
    // Counts of the earlier link must not hide equal ones on the new link: 3 resent frames on both
    // would compare as no change.
    last = {};
    const link::Result r = link::open(settings);
    if (!r.ok()) {
        // The library's own diagnosis of this thread's failed open.
        char detail[512] = "";
        BusOpenDetail(detail, sizeof detail);
        // Both values go into one arg() call, so a percent sign in the port name is not taken for
        // a place marker.
        QString text = r.outcome == link::Outcome::Interrupted
                           ? tr("Opening %1 was cancelled").arg(portName)
                           : tr("Cannot open %1: %2").arg(portName, QString::fromStdString(codeText(r.code)));
        if (*detail && r.outcome != link::Outcome::Interrupted)
            text += QStringLiteral(": ") + QString::fromLocal8Bit(detail);
        emit opened(false, text, 0, false);
        finish(false, text);
        return;
    }
    // Set only once the open has succeeded; from here on finish() sends closed() as soon as it
    // finds the link gone.
    linkShown = true;
    emit opened(true, QString(), link::firmwareVersion(), link::access() == BUS_ACCESS_DAEMON);
    reportLine();
    finish(true, tr("Link open on %1").arg(portName));
}

void BusWorker::close() {
    start();
    // Must come before finish(), which sees the link closed and sends closed() ahead of
    // finished(). With no link shown as open, only finished() goes out.
    link::close();
    finish(true, tr("Link closed"));
}

void BusWorker::scan(int first, int last7) {
    start();
    // Both ends are probed: 0x08 to 0x77 makes 119 - 8 + 1 = 112 addresses.
    const int total = last7 - first + 1;
    for (int addr = first; addr <= last7; ++addr) {
        const auto addr8 = static_cast<uint8_t>(addr << 1);
        std::vector<uint8_t> byte;
        // Only the acknowledge counts, so the byte read is dropped and the write carries no data.
        // probeMethod() chooses between them for each address.
        const link::Result r = probeMethod(static_cast<uint8_t>(addr), ProbeMode::Auto) == ProbeMethod::ReadByte
                                   ? link::read(addr8, 1, byte)
                                   : link::write(addr8, {});
        // A missing acknowledge is a normal answer, meaning that no device is there. Other
        // failures end the scan.
        const bool nack = r.outcome == link::Outcome::Failed && r.code == I2C_SLAVE_NACK;
        if (!r.ok() && !nack) {
            // A bus fault or a silent adapter would show as a grid of dashes.
            const QString text = failure(tr("scanning at 0x%1").arg(addr, 2, 16, QLatin1Char('0')), r.code);
            // The link is closed after the text was made, because failure() asks it for its line
            // report, and before finish(), so that finish() also sends closed().
            if (link::needsReopen(r))
                link::close();
            finish(false, text);
            return;
        }
        emit probed(addr, r.ok());
        emit progress(addr - first + 1, total, tr("Scan"));
        // Checked after the address was reported. A cancel during the last probe is ignored, since
        // nothing is left to skip and the scan is complete.
        if (link::interrupted() && addr < last7) {
            finish(false, tr("Scan cancelled after 0x%1").arg(addr, 2, 16, QLatin1Char('0')));
            return;
        }
    }
    finish(true, tr("Scan done"));
}

void BusWorker::readRegisters(int addr7) {
    start();
    const auto addr8 = static_cast<uint8_t>(addr7 << 1);
    constexpr uint32_t CHUNK = 16;
    // One vector is passed to all 16 calls and sent whole at the end, so the 256 bytes are
    // complete only if writeRead() appends to it.
    std::vector<uint8_t> values;
    // The counter is wider than a register number on purpose: in 8 bits, 240 + 16 would wrap to 0
    // and the loop would not end.
    for (uint32_t reg = 0; reg < 256; reg += CHUNK) {
        if (link::interrupted()) {
            finish(false, tr("Register read cancelled at 0x%1").arg(reg, 2, 16, QLatin1Char('0')));
            return;
        }
        const link::Result r = link::writeRead(addr8, {static_cast<uint8_t>(reg)}, CHUNK, values);
        if (!r.ok()) {
            finish(false, failure(tr("reading register 0x%1 of 0x%2")
                                      .arg(reg, 2, 16, QLatin1Char('0'))
                                      .arg(addr7, 2, 16, QLatin1Char('0')),
                                  r.code));
            return;
        }
        emit progress(reg + CHUNK, 256, tr("Registers"));
    }
    // Sent only after all chunks were read; a cancelled or failed job drops the values it has.
    emit registersRead(addr7, toBytes(values));
    finish(true, tr("Read 256 registers of 0x%1").arg(addr7, 2, 16, QLatin1Char('0')));
}

void BusWorker::writeRegister(int addr7, int reg, int value) {
    start();
    const auto addr8 = static_cast<uint8_t>(addr7 << 1);
    const QString where =
        tr("register 0x%1 of 0x%2").arg(reg, 2, 16, QLatin1Char('0')).arg(addr7, 2, 16, QLatin1Char('0'));
    // Register number and value go in one transfer, the number first.
    const link::Result w = link::write(addr8, {static_cast<uint8_t>(reg), static_cast<uint8_t>(value)});
    if (!w.ok()) {
        finish(false, failure(tr("writing %1").arg(where), w.code));
        return;
    }
    link::Result r;
    std::vector<uint8_t> back;
    for (int attempt = 1; attempt <= READ_BACK_ATTEMPTS; ++attempt) {
        r = link::writeRead(addr8, {static_cast<uint8_t>(reg)}, 1, back);
        // Only a missing acknowledge is worth another try, as the device may still be programming.
        // Success or another error ends the loop, and after ten refusals r holds the last one for
        // the failure text.
        if (r.ok() || r.outcome != link::Outcome::Failed || r.code != I2C_SLAVE_NACK)
            break;
        std::this_thread::sleep_for(READ_BACK_PAUSE);
    }
    if (!r.ok()) {
        finish(false, failure(tr("reading back %1").arg(where), r.code));
        return;
    }
    // Sent before the comparison, so the window gets what the device really holds even when it
    // differs.
    emit registerReadBack(reg, back[0]);
    // value is compared at full width although only its low byte was sent, so it must lie in
    // 0..255: 0x1ff would go out as 0xff and could not match.
    if (back[0] != value)
        finish(false, tr("Wrote 0x%1 to %2, but it reads back 0x%3")
                          .arg(value, 2, 16, QLatin1Char('0'))
                          .arg(where)
                          .arg(back[0], 2, 16, QLatin1Char('0')));
    else
        finish(true, tr("Wrote 0x%1 to %2; read back").arg(value, 2, 16, QLatin1Char('0')).arg(where));
}

namespace {

// The progress of one pass, told to the window.
struct PassProgress {
    Progress progress;
    PassProgress(BusWorker *worker, uint64_t total, const QString &label)
        : progress(stderr, Progress::Mode::None, label.toStdString(), total) {
        // The label is captured by copy, because the argument is usually a temporary tr() result
        // that is gone when the listener runs. The worker is held by pointer and must outlive the
        // pass.
        progress.setListener([worker, total, label](uint64_t done) {
            emit worker->progress(static_cast<qint64>(done), static_cast<qint64>(total), label);
        });
    }
};

}  // namespace

void BusWorker::readEeprom(int type, int addr7) {
    start();
    const EepromTarget target = targetOf(type, addr7);
    // An address that does not suit the chip type ends the job before anything goes over the bus.
    if (const std::string e = checkEepromAddress(*target.type, target.base8); !e.empty()) {
        finish(false, QString::fromStdString(e));
        return;
    }
    PassProgress pass(this, target.type->size, tr("Read"));
    std::vector<uint8_t> out;
    // The tools:: is needed: inside this class the plain name finds the signal eepromRead()
    // instead.
    const EepromRun run = tools::eepromRead(target, 0, target.type->size, nullptr, out, LinkRecovery{}, &pass.progress);
    // Tested before ok(), so that the user's own cancel is not described as a bus failure.
    if (run.result.outcome == link::Outcome::Interrupted) {
        finish(false, tr("Read cancelled after %1 of %2 bytes").arg(run.done).arg(target.type->size));
        return;
    }
    if (!run.ok()) {
        finish(false, run.unsettled ? tr("reading %1: the reads of a block keep differing: the line is too "
                                         "noisy; check the cable")
                                          .arg(chipText(target))
                                    : failure(tr("reading %1").arg(chipText(target)), run.result.code));
        return;
    }
    // The bytes go out only after the whole memory was read, so the window does not get a partial
    // image.
    emit eepromRead(toBytes(out));
    finish(true, tr("Read %1 bytes from %2").arg(run.done).arg(chipText(target)));
}

void BusWorker::writeEeprom(int type, int addr7, const QByteArray &image) {
    start();
    const EepromTarget target = targetOf(type, addr7);
    const EepromType &chip = *target.type;
    // An image longer than the chip is cut: of 300 bytes for a 256-byte chip, the last 44 are left
    // out. A shorter one covers only the start of the memory.
    const std::vector<uint8_t> data = toVector(image.left(static_cast<qsizetype>(chip.size)));
    const auto length = static_cast<uint32_t>(data.size());
    // A wrong address is reported ahead of an empty image. Stopping on no data also keeps length
    // at 1 or more, as rangeText() needs.
    if (const std::string e = checkEepromAddress(chip, target.base8); !e.empty() || data.empty()) {
        finish(false, e.empty() ? tr("Nothing to write") : QString::fromStdString(e));
        return;
    }
    EepromRun run;
    {
        // The braces end this pass before a result is sent or the verify starts its own.
        PassProgress pass(this, length, tr("Write"));
        run = eepromWrite(target, 0, data, LinkRecovery{}, &pass.progress);
    }
    if (run.result.outcome == link::Outcome::Interrupted) {
        // The page in flight was finished: the pages done are whole.
        finish(false, run.done ? tr("Write cancelled: %1 of %2 written (%3 of %4 bytes), not verified")
                                     .arg(rangeText(0, run.done), chipText(target))
                                     .arg(run.done)
                                     .arg(length)
                               : tr("Write cancelled: nothing of %1 written").arg(chipText(target)));
        return;
    }
    // The write starts at address 0, so the count of bytes done is also the address where it
    // stopped: after 64 bytes the text names 0x0040.
    if (!run.ok()) {
        finish(false, failure(tr("writing memory address 0x%1 of %2 (%3 of %4 bytes done)")
                                  .arg(run.done, 4, 16, QLatin1Char('0'))
                                  .arg(chipText(target))
                                  .arg(run.done)
                                  .arg(length),
                              run.result.code));
        return;
    }
    // Verify, rewrite the pages that differ and verify again: the line's
    // checksum misses a lost 0x00 byte, so only reading back shows that a
    // page landed at a wrong address.
    std::vector<uint32_t> repaired;
    // Round 0 checks the first write and each later round checks a repair. With REPAIR_PASSES at 3
    // there are at most four reads and three rewrites; the loop has no condition because it ends
    // by the returns inside.
    for (int round = 0;; ++round) {
        std::vector<uint8_t> read;
        EepromRun check;
        {
            PassProgress pass(this, length, round == 0 ? tr("Verify") : tr("Verify again"));
            check = tools::eepromRead(target, 0, length, &data, read, LinkRecovery{}, &pass.progress);
        }
        // The write itself has succeeded by now, so the text says so and adds only why the check
        // did not finish.
        if (!check.ok()) {
            const QString why = check.result.outcome == link::Outcome::Interrupted
                                    ? tr("verify cancelled")
                                    : failure(tr("verifying"), check.result.code);
            finish(false, tr("Wrote %1 bytes to %2, but %3").arg(length).arg(chipText(target), why));
            return;
        }
        // Sent in each round before the comparison, so the window can mark wrong bytes and clear
        // the marks after a repair.
        emit eepromChip(toBytes(read));
        const Comparison c = compareBytes(read, data);
        if (c.differing == 0) {
            QString text =
                tr("Wrote %1 bytes to %2, %3; verified").arg(length).arg(chipText(target), rangeText(0, length));
            if (!repaired.empty())
                text += repaired.size() == 1 ? tr("; rewrote 1 page that read back wrong")
                                             : tr("; rewrote %1 pages that read back wrong").arg(repaired.size());
            finish(true, text);
            return;
        }
        // Tested before repairing, so that no rewrite is left without a read that checks it.
        if (round == REPAIR_PASSES) {
            finish(false, tr("Verify failed after %1 rewrites: %2 bytes differ, the first at 0x%3")
                              .arg(REPAIR_PASSES)
                              .arg(c.differing)
                              .arg(c.first, 4, 16, QLatin1Char('0')));
            return;
        }
        const std::vector<uint32_t> pages = differingPages(chip, 0, read, data);
        PassProgress pass(this, length, tr("Repair"));
        // Handed to the rewrite by address, so that a failure can name the page it concerns.
        uint32_t page = 0;
        const EepromRun one =
            eepromRewritePages(target, {0, length}, data, pages, LinkRecovery{}, &pass.progress, &page);
        if (!one.ok()) {
            finish(
                false,
                failure(tr("rewriting the page at 0x%1 of %2").arg(page, 4, 16, QLatin1Char('0')).arg(chipText(target)),
                        one.result.code));
            return;
        }
        // A page that needed rewriting in two rounds is listed once, so the final message counts
        // pages and not rewrites.
        for (const uint32_t p : pages)
            if (std::find(repaired.begin(), repaired.end(), p) == repaired.end())
                repaired.push_back(p);
    }
}

void BusWorker::verifyEeprom(int type, int addr7, const QByteArray &image) {
    start();
    const EepromTarget target = targetOf(type, addr7);
    // Only as many bytes as the image has are checked: a short file says nothing about the rest of
    // the chip.
    const std::vector<uint8_t> data = toVector(image.left(static_cast<qsizetype>(target.type->size)));
    if (const std::string e = checkEepromAddress(*target.type, target.base8); !e.empty() || data.empty()) {
        finish(false, e.empty() ? tr("Nothing to verify") : QString::fromStdString(e));
        return;
    }
    std::vector<uint8_t> read;
    PassProgress pass(this, data.size(), tr("Verify"));
    const EepromRun run =
        tools::eepromRead(target, 0, static_cast<uint32_t>(data.size()), &data, read, LinkRecovery{}, &pass.progress);
    if (run.result.outcome == link::Outcome::Interrupted) {
        finish(false, tr("Verify cancelled after %1 of %2 bytes").arg(run.done).arg(data.size()));
        return;
    }
    if (!run.ok()) {
        finish(false, failure(tr("verifying %1").arg(chipText(target)), run.result.code));
        return;
    }
    // The window gets the bytes whether they match or not, so it can show where they differ.
    emit eepromChip(toBytes(read));
    const Comparison c = compareBytes(read, data);
    if (c.differing == 0)
        finish(true, tr("Verified: %1 of %2 is identical").arg(rangeText(0, run.done), chipText(target)));
    else
        finish(false, tr("Verify failed: %1 bytes of %2 differ, the first at 0x%3")
                          .arg(c.differing)
                          .arg(chipText(target))
                          .arg(c.first, 4, 16, QLatin1Char('0')));
}
