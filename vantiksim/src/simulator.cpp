// The Simulator: a pseudo-terminal served from a thread of its own, line
// pacing and line faults, EEPROM images, and thread-safe controls. The
// adapter logic itself is in adapter.cpp.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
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
#include "pacer.h"
#include "pty.h"
#include "vantiksim.h"

namespace vantiksim {

namespace {

// A late wake-up sends at most this much line time at once, as a UART FIFO
// would; the schedule of the bytes stays otherwise.
constexpr uint64_t CATCH_UP_NS = 2000000;
// While no host has the device open, look for one this often.
constexpr uint64_t HOST_RETRY_NS = 20000000;
// The serving thread wakes at least this often.
constexpr uint64_t MAX_SLEEP_NS = 100000000;
// Host bytes read ahead of the line: beyond this they wait in the
// pseudo-terminal, whose full buffer then holds up the host's writes.
constexpr size_t RX_BACKLOG = 4096;
constexpr size_t READ_CHUNK = 256;

uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

uint64_t nowUs() { return nowNs() / 1000; }

// Where a symbolic link points; empty when path is no link.
std::string linkTarget(const std::string &path) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0)
            return "";
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);  // cut short: read it again
    }
}

// Whether a link's target is a device that is there other than ours. The
// kernel removes a /dev/pts node when the pty's master side is closed, so a
// pty that exists belongs to a program that still holds it: an emulator
// running, or a terminal. Ours may have the number of a pty that was gone
// when the link was left. A relative target is relative to the link's
// directory.
bool pointsToOtherDevice(const std::string &link, const std::string &target, const std::string &ours) {
    std::string resolved = target;
    const size_t slash = link.rfind('/');
    if (!target.empty() && target[0] != '/' && slash != std::string::npos)
        resolved = link.substr(0, slash + 1) + target;
    struct stat st {
    }, own{};
    if (stat(resolved.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    return stat(ours.c_str(), &own) != 0 || own.st_rdev != st.st_rdev;
}

// A stale link (dangling, or to a pty that is gone) is replaced. A link to a
// live device, another emulator's pty, is kept and the start fails, as for any file
// that is not a link. The link is made with symlink(), which never replaces:
// if another emulator makes it between our check and ours, we see its link
// on the next round.
bool makeLink(const std::string &link, const std::string &target, std::string *error) {
    constexpr int ATTEMPTS = 3;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (symlink(target.c_str(), link.c_str()) == 0)
            return true;
        if (errno != EEXIST) {
            *error = "cannot create the link '" + link + "': " + std::strerror(errno);
            return false;
        }
        struct stat st {};
        if (lstat(link.c_str(), &st) != 0)
            continue;  // removed meanwhile
        if (!S_ISLNK(st.st_mode)) {
            *error = "'" + link + "' exists and is not a symbolic link";
            return false;
        }
        const std::string old = linkTarget(link);
        if (pointsToOtherDevice(link, old, target)) {
            *error = "'" + link + "' is in use: it points to " + old +
                     ", a device that is open (another vantik-sim's pseudo-terminal?); choose another --link";
            return false;
        }
        unlink(link.c_str());
    }
    *error = "cannot create the link '" + link + "': it keeps being made by another program";
    return false;
}

// Removes the link if it still points to our device: another emulator that
// replaced it after ours went stale keeps its own.
void removeLink(const std::string &link, const std::string &target) {
    if (linkTarget(link) == target)
        unlink(link.c_str());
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
    uint64_t hostRetryNs = 0;
    LinePacer line;             // both directions at the line's rate
    bool writeBlocked = false;  // the pty buffer was full
    bool hasHeld = false;       // a byte at the host's end of the line...
    uint8_t heldByte = 0;       // ...that the pty did not take yet
    uint64_t heldAtNs = 0;      // when it got there
    bool closePending = false;  // the host closed; the adapter learns it...
    size_t closeAfter = 0;      // ...after this many more received bytes
    std::string linkMade;
    struct Image {
        uint8_t addr8;     // the device
        std::string path;  // its image file
    };
    std::vector<Image> images;  // loaded at start, saved at stop

    explicit Impl(Options o)
        : opt(std::move(o)), fromHost(opt.corruptRate, opt.dropRate, opt.seed, 0),
          toHost(opt.corruptRate, opt.dropRate, opt.seed, 1), silent(opt.silent), line(opt.pace ? LINE_BYTE_NS : 0) {}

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
    void receiveHost(uint64_t now);
    void closeIfDue(uint64_t at);
    void startSending(uint64_t fromNs, uint64_t now);
    void writeHost(uint64_t now);
    timespec waitTime(uint64_t now) const;
};

bool Simulator::Impl::addDevice(uint8_t addr8, const ChipType &type, const std::string &imagePath, std::string *error) {
    if (!bus.addChip(addr8, type, uint64_t{opt.writeCycleMs} * 1000)) {
        const uint32_t span = deviceAddresses(type);
        const auto show = [](uint32_t v) {
            char text[8];
            std::snprintf(text, sizeof text, "0x%02X", v);
            return std::string(text);
        };
        if (span == 1)
            *error = "invalid or repeated device address " + show(addr8) + " (expected 0x02..0xFE, even)";
        else
            *error = "invalid or taken device address " + show(addr8) + " for a " + type.name + ", which answers " +
                     std::to_string(span) + " addresses from it (expected a multiple of " + show(2 * span) +
                     " whose addresses no other device has)";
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
            *error = "unknown EEPROM type '" + s.type + "' (expected " + eepromNames() + ")";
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

// Until the next byte is through the line, the adapter has something to do,
// or it is time to look for a host again. Times are nanoseconds.
timespec Simulator::Impl::waitTime(uint64_t now) const {
    uint64_t until = std::min(now + MAX_SLEEP_NS, line.nextDueNs());
    if (!silent) {
        const uint64_t deadlineUs = adapter->nextDeadline(now / 1000);
        if (deadlineUs < UINT64_MAX / 1000)
            until = std::min(until, deadlineUs * 1000);
    }
    if (hostAbsent)
        until = std::min(until, hostRetryNs);
    const uint64_t wait = until > now ? until - now : 0;
    return timespec{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
}

// Takes what the host wrote off the pseudo-terminal onto the line.
void Simulator::Impl::readHost(uint64_t now) {
    if ((hostAbsent && now < hostRetryNs) || line.receiving() >= RX_BACKLOG)
        return;
    uint8_t buf[READ_CHUNK];
    const ssize_t n = read(pty.master, buf, std::min(sizeof buf, RX_BACKLOG - line.receiving()));
    if (n < 0 && errno == EIO) {
        // What the host wrote before it closed is still on the line: the
        // close takes effect once that is in.
        if (!hostAbsent) {
            closeAfter = line.receiving();
            closePending = true;
        }
        hostAbsent = true;
        hostRetryNs = now + HOST_RETRY_NS;
        hasHeld = false;
        line.dropSending();
        closeIfDue(now);
        return;
    }
    hostAbsent = false;
    for (ssize_t i = 0; i < n; ++i)
        if (!silent)
            line.hostWrote(buf[i], now);
}

// Hands the adapter every byte that is in by now, each at the time its stop
// bit came, and starts the answer at once: the adapter turns round without
// a gap of its own. A stalled adapter keeps the bytes until it goes on, as
// its UART would: they are paced once, here, on their way in.
void Simulator::Impl::receiveHost(uint64_t now) {
    uint8_t b;
    for (uint64_t at; line.received(now, &b, &at);) {
        closeAfter -= closeAfter > 0 ? 1 : 0;
        if (!silent && fromHost.pass(&b)) {
            adapter->receive(b, at / 1000);
            startSending(at, now);
        }
        closeIfDue(at);
    }
}

// The host's close reaches the adapter after the bytes it wrote before it.
void Simulator::Impl::closeIfDue(uint64_t at) {
    if (!closePending || closeAfter > 0)
        return;
    closePending = false;
    adapter->lineClosed(at / 1000);
}

// Puts the adapter's next byte on the wire, from fromNs on (or when the byte
// before it has gone), if the wire is free.
void Simulator::Impl::startSending(uint64_t fromNs, uint64_t now) {
    if (silent || hostAbsent || hasHeld || line.sending())
        return;
    for (uint8_t b; adapter->popOutput(&b);) {
        if (!toHost.pass(&b))
            continue;  // lost on the line
        line.send(b, std::max(fromNs, now - std::min(now, CATCH_UP_NS)));
        return;
    }
}

// Gives the host each byte whose stop bit has reached it.
void Simulator::Impl::writeHost(uint64_t now) {
    if (silent || hostAbsent)
        return;
    writeBlocked = false;
    for (size_t sent = 0; sent < 4096; ++sent) {
        if (!hasHeld && !line.sent(now, &heldByte, &heldAtNs))
            return;
        hasHeld = true;
        const ssize_t n = write(pty.master, &heldByte, 1);
        if (n != 1 && errno == EAGAIN) {
            writeBlocked = true;  // the host reads nothing: wait until it does
            return;
        }
        hasHeld = false;  // written, or no host to take it: lost on the line
        startSending(heldAtNs, now);
    }
}

void Simulator::Impl::serve() {
    // Wake-ups to the microsecond: the line's byte time is 521 us.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
        const uint64_t before = nowNs();
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {pty.master, 0, 0}};
        if (!hostAbsent)
            fds[1].events =
                static_cast<short>((line.receiving() < RX_BACKLOG ? POLLIN : 0) | (writeBlocked ? POLLOUT : 0));
        const timespec timeout = waitTime(before);
        lock.unlock();
        ppoll(fds, fds[1].events != 0 ? 2 : 1, &timeout, nullptr);
        lock.lock();
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t count;
            if (read(wakeFd, &count, sizeof count) < 0) {
                // Nothing to drain: another wake-up got here first.
            }
        }
        const uint64_t now = nowNs();
        readHost(now);
        receiveHost(now);
        if (!silent) {
            adapter->tick(now / 1000);
            startSending(now, now);
        }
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
        removeLink(d.linkMade, d.pty.slavePath);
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

void Simulator::dropNextHostZero(bool inMasterWrite) {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (impl->adapter)
        impl->adapter->loseNextBodyZero(inMasterWrite ? CMD_MASTER_TX : 0);
}

bool Simulator::stall(unsigned ms) {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (!impl->adapter || ms < 1 || ms > MAX_STALL_MS)
        return false;
    impl->adapter->stall(nowUs(), uint64_t{ms} * 1000);
    impl->wake();  // its end is the thread's next deadline
    return true;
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
