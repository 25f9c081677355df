// The Simulator: a pseudo-terminal served from a thread of its own, line
// pacing and line faults, EEPROM images, and thread-safe controls. The
// adapter logic itself is in adapter.cpp.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "adapter.h"
#include "bus.h"
#include "faults.h"
#include "image.h"
#include "pty.h"
#include "vantiksim.h"

namespace vantiksim {

namespace {

// 19200 bit/s with a start bit, 8 data bits and a stop bit.
constexpr uint64_t LINE_BYTE_US = 10 * 1000000 / 19200;
// A late wake-up may send this much line time at once, as a UART FIFO would.
constexpr uint64_t CATCH_UP_US = 2000;
// While no host has the device open, look for one this often.
constexpr uint64_t HOST_RETRY_US = 20000;
// The serving thread wakes at least this often.
constexpr uint64_t MAX_SLEEP_US = 100000;
constexpr size_t READ_CHUNK = 256;

uint64_t nowUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A stale link from an earlier run is replaced; any other file is kept.
bool makeLink(const std::string &link, const std::string &target, std::string *error) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        *error = "'" + link + "' exists and is not a symbolic link";
        return false;
    }
    unlink(link.c_str());
    if (symlink(target.c_str(), link.c_str()) != 0) {
        *error = "cannot create the link '" + link + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

struct Simulator::Impl {
    Options opt;
    mutable std::mutex mu;            // guards everything below that the thread touches
    std::condition_variable changed;  // the thread handled something (external reads wait on it)
    Bus bus;
    std::unique_ptr<Adapter> adapter;
    LineFaults fromHost, toHost;
    Pty pty;
    int wakeFd = -1;
    std::thread thread;
    bool stopping = false;
    bool running = false;
    bool silent = false;
    bool hostAbsent = false;  // the slave side is closed: reads fail with EIO
    uint64_t hostRetryUs = 0;
    uint64_t nextWriteUs = 0;   // pacing: the next byte may go out then
    bool writeBlocked = false;  // the pty buffer was full
    bool hasHeld = false;
    uint8_t heldByte = 0;  // a byte the pty did not take yet
    std::string linkMade;
    struct Image {
        uint8_t addr8;     // the device
        std::string path;  // its image file
    };
    std::vector<Image> images;  // loaded at start, saved at stop

    explicit Impl(Options o)
        : opt(std::move(o)), fromHost(opt.corruptRate, opt.dropRate, opt.seed, 0),
          toHost(opt.corruptRate, opt.dropRate, opt.seed, 1), silent(opt.silent) {}

    void wake() const {
        const uint64_t one = 1;
        if (wakeFd >= 0 && write(wakeFd, &one, sizeof one) < 0) {
            // The counter is full only if the thread is far behind; it wakes anyway.
        }
    }

    void traceLine(const std::string &line) {
        if (opt.trace)
            std::cerr << "vantik-sim: " << line << '\n';
    }

    bool addDevice(uint8_t addr8, const ChipType &type, const std::string &imagePath, std::string *error);
    bool configure(std::string *error);
    void serve();
    void readHost(uint64_t now);
    void writeHost(uint64_t now);
    int waitMs(uint64_t now) const;
};

bool Simulator::Impl::addDevice(uint8_t addr8, const ChipType &type, const std::string &imagePath, std::string *error) {
    if (!bus.addChip(addr8, type, uint64_t{opt.writeCycleMs} * 1000)) {
        char addr[8];
        std::snprintf(addr, sizeof addr, "0x%02X", addr8);
        *error = std::string("invalid or repeated device address ") + addr + " (expected 0x02..0xFE, even)";
        return false;
    }
    if (imagePath.empty())
        return true;
    images.push_back(Image{addr8, imagePath});
    return loadImage(imagePath, &bus.device(addr8)->memory(), error);
}

bool Simulator::Impl::configure(std::string *error) {
    if (opt.firmware > 0xFFFF) {
        *error = "invalid firmware version " + std::to_string(opt.firmware) + " (expected 0..65535)";
        return false;
    }
    if (!(opt.corruptRate >= 0 && opt.corruptRate <= 1) || !(opt.dropRate >= 0 && opt.dropRate <= 1)) {
        *error = "invalid line fault rate (expected 0..1)";
        return false;
    }
    std::vector<EepromSpec> eeproms = opt.eeproms;
    if (eeproms.empty() && opt.registerFiles.empty())
        eeproms.push_back(EepromSpec{});
    for (const EepromSpec &s : eeproms) {
        const ChipType *chip = findEeprom(s.type);
        if (chip == nullptr) {
            *error = "unknown EEPROM type '" + s.type + "' (expected 24c02, 24c64 or 24c256)";
            return false;
        }
        if (!addDevice(s.addr8, *chip, s.imagePath, error))
            return false;
    }
    for (const RegisterFileSpec &s : opt.registerFiles)
        if (!addDevice(s.addr8, registerFile(), s.imagePath, error))
            return false;
    adapter = std::make_unique<Adapter>(bus, opt.firmware, opt.pace, [this](const std::string &l) { traceLine(l); });
    return true;
}

int Simulator::Impl::waitMs(uint64_t now) const {
    uint64_t until = now + MAX_SLEEP_US;
    if (!silent) {
        until = std::min(until, adapter->nextDeadline(now));
        if ((hasHeld || adapter->outputReady()) && !writeBlocked)
            until = std::min(until, opt.pace ? nextWriteUs : now);
    }
    if (hostAbsent)
        until = std::min(until, hostRetryUs);
    if (until <= now)
        return 0;
    // Round up: waking early would only spin.
    return static_cast<int>((until - now + 999) / 1000);
}

void Simulator::Impl::readHost(uint64_t now) {
    if (hostAbsent && now < hostRetryUs)
        return;
    uint8_t buf[READ_CHUNK];
    const ssize_t n = read(pty.master, buf, sizeof buf);
    if (n < 0 && errno == EIO) {
        if (!hostAbsent)
            adapter->lineClosed(now);
        hostAbsent = true;
        hostRetryUs = now + HOST_RETRY_US;
        hasHeld = false;
        return;
    }
    hostAbsent = false;
    for (ssize_t i = 0; i < n; ++i) {
        uint8_t b = buf[i];
        if (silent || !fromHost.pass(&b))
            continue;
        adapter->receive(b, now);
    }
}

void Simulator::Impl::writeHost(uint64_t now) {
    if (silent || hostAbsent)
        return;
    writeBlocked = false;
    // Paced: one byte each LINE_BYTE_US on a fixed schedule, so that late
    // wake-ups are caught up, but never more than CATCH_UP_US after idle time.
    for (size_t sent = 0; sent < 4096; ++sent) {
        if (opt.pace && now < nextWriteUs)
            return;
        if (!hasHeld) {
            if (!adapter->popOutput(&heldByte))
                return;
            hasHeld = toHost.pass(&heldByte);
            if (!hasHeld)
                continue;
        }
        const ssize_t n = write(pty.master, &heldByte, 1);
        if (n != 1) {
            if (errno == EAGAIN)
                writeBlocked = true;
            else
                hasHeld = false;  // no host: the byte is lost on the line
            return;
        }
        hasHeld = false;
        if (opt.pace)
            nextWriteUs = std::max(nextWriteUs, now - std::min(now, CATCH_UP_US)) + LINE_BYTE_US;
    }
}

void Simulator::Impl::serve() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
        const uint64_t before = nowUs();
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {pty.master, 0, 0}};
        if (!hostAbsent)
            fds[1].events = static_cast<short>(POLLIN | (writeBlocked ? POLLOUT : 0));
        const int timeout = waitMs(before);
        lock.unlock();
        poll(fds, hostAbsent ? 1 : 2, timeout);
        lock.lock();
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t count;
            if (read(wakeFd, &count, sizeof count) < 0) {
                // Nothing to drain: another wake-up got here first.
            }
        }
        const uint64_t now = nowUs();
        readHost(now);
        if (!silent)
            adapter->tick(now);
        writeHost(now);
        changed.notify_all();
    }
}

Simulator::Simulator(Options options) : impl(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() { stop(); }

bool Simulator::start(std::string *error) {
    std::string local;
    std::string &err = error != nullptr ? *error : local;
    Impl &d = *impl;
    if (d.running) {
        err = "already started";
        return false;
    }
    if (!d.configure(&err) || !openPty(&d.pty, &err))
        return false;
    d.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d.wakeFd < 0) {
        err = std::string("cannot create an eventfd: ") + std::strerror(errno);
        closePty(&d.pty);
        return false;
    }
    if (!d.opt.linkPath.empty() && !makeLink(d.opt.linkPath, d.pty.slavePath, &err)) {
        closePty(&d.pty);
        close(d.wakeFd);
        d.wakeFd = -1;
        return false;
    }
    d.linkMade = d.opt.linkPath;
    // The serving thread takes no signals: the program handles them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    d.stopping = false;
    d.thread = std::thread([&d] { d.serve(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    d.running = true;
    return true;
}

bool Simulator::stop(std::string *error) {
    Impl &d = *impl;
    if (!d.running)
        return true;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        d.stopping = true;
    }
    d.wake();
    d.thread.join();
    d.running = false;
    std::string local;
    const bool saved = saveImages(error != nullptr ? error : &local);
    if (!d.linkMade.empty())
        unlink(d.linkMade.c_str());
    d.linkMade.clear();
    closePty(&d.pty);
    close(d.wakeFd);
    d.wakeFd = -1;
    return saved;
}

const std::string &Simulator::devicePath() const { return impl->pty.slavePath; }

void Simulator::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->silent = silent;
    impl->wake();
}

void Simulator::setFirmware(unsigned version) {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (impl->adapter)
        impl->adapter->setFirmware(version);
    impl->opt.firmware = version;
}

bool Simulator::injectNextMasterFault(uint8_t haType) {
    std::lock_guard<std::mutex> lock(impl->mu);
    return impl->adapter && impl->adapter->injectMasterFault(haType);
}

void Simulator::dropNextHostZero() {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (impl->adapter)
        impl->adapter->loseNextBodyZero();
}

bool Simulator::externalWrite(uint8_t addr8, const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (!impl->adapter)
        return false;
    const bool ok = impl->adapter->externalWrite(addr8, bytes, nowUs());
    impl->wake();
    return ok;
}

bool Simulator::externalRead(uint8_t addr8, size_t n, std::vector<uint8_t> *out, int timeoutMs) {
    Impl &d = *impl;
    std::unique_lock<std::mutex> lock(d.mu);
    if (!d.adapter)
        return false;
    Adapter::ReadStatus status = d.adapter->externalReadBegin(addr8, n, nowUs());
    d.wake();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    d.changed.wait_until(lock, deadline,
                         [&] { return d.adapter->externalReadStatus() != Adapter::ReadStatus::Pending; });
    if (status == Adapter::ReadStatus::Pending) {
        d.adapter->externalReadEnd();
        d.wake();
        status = d.adapter->externalReadStatus();
    }
    if (out != nullptr)
        *out = d.adapter->externalReadBytes();
    return status == Adapter::ReadStatus::Done;
}

namespace {

// The chip at addr8 if it is of the kind asked for (EEPROM or register file).
template <typename BusT>
auto chipOfKind(BusT &bus, uint8_t addr8, bool eeprom) -> decltype(bus.device(addr8)) {
    auto *c = bus.device(addr8);
    return c != nullptr && c->type().pageWrite == eeprom ? c : nullptr;
}

}  // namespace

std::vector<uint8_t> Simulator::eepromContents(uint8_t addr8) const {
    std::lock_guard<std::mutex> lock(impl->mu);
    const Chip *e = chipOfKind(impl->bus, addr8, true);
    return e != nullptr ? e->memory() : std::vector<uint8_t>{};
}

bool Simulator::setEepromContents(uint8_t addr8, const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> lock(impl->mu);
    Chip *e = chipOfKind(impl->bus, addr8, true);
    if (e == nullptr || bytes.size() > e->memory().size())
        return false;
    std::copy(bytes.begin(), bytes.end(), e->memory().begin());
    return true;
}

std::vector<uint8_t> Simulator::registerContents(uint8_t addr8) const {
    std::lock_guard<std::mutex> lock(impl->mu);
    const Chip *r = chipOfKind(impl->bus, addr8, false);
    return r != nullptr ? r->memory() : std::vector<uint8_t>{};
}

bool Simulator::setRegisters(uint8_t addr8, uint8_t reg, const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> lock(impl->mu);
    Chip *r = chipOfKind(impl->bus, addr8, false);
    if (r == nullptr || bytes.size() > r->memory().size())
        return false;
    std::vector<uint8_t> &mem = r->memory();
    for (size_t i = 0; i < bytes.size(); ++i)
        mem[(reg + i) % mem.size()] = bytes[i];
    return true;
}

bool Simulator::saveImages(std::string *error) {
    std::lock_guard<std::mutex> lock(impl->mu);
    bool ok = true;
    for (const Impl::Image &image : impl->images)
        if (!saveImage(image.path, impl->bus.device(image.addr8)->memory(), error))
            ok = false;
    return ok;
}

Simulator::Stats Simulator::stats() const {
    std::lock_guard<std::mutex> lock(impl->mu);
    return impl->adapter ? impl->adapter->stats() : Stats{};
}

}  // namespace vantiksim
