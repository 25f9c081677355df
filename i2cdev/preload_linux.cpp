// libbuslink-i2cdev.so: preloaded into a program, it makes the mapped
// /dev/i2c-N the adapter. It interposes the libc calls that open the bus's
// path and those that act on its descriptors; every other call, and every
// call on another descriptor, goes to libc's own function unchanged. Until
// the program opens the mapped path, each interposed call costs one atomic
// load (an open also a look at its path's first bytes).
//
// An open of the path returns a real descriptor (an empty memfd), so that
// the system's own calls (poll, fstat, fcntl, close-on-exec) behave; a
// table of such descriptors says which calls are the device's. Each entry
// remembers its file's identity: a descriptor closed behind the table's
// back (by fclose on fdopen's stream, say) and reused is not taken for the
// bus.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "device.h"
#include "link.h"
#include "mapping.h"

namespace {

using namespace i2cdev;

// libc's own function of that name.
template <class F>
F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char *, int, ...);
using OpenAtFn = int (*)(int, const char *, int, ...);
using Open2Fn = int (*)(const char *, int);
using OpenAt2Fn = int (*)(int, const char *, int);
using FcntlFn = int (*)(int, int, ...);

// libc's functions behind the interposed ones, found once.
struct Libc {
    OpenFn open = next<OpenFn>("open");
    OpenFn open64 = next<OpenFn>("open64");
    OpenAtFn openat = next<OpenAtFn>("openat");
    OpenAtFn openat64 = next<OpenAtFn>("openat64");
    Open2Fn open2 = next<Open2Fn>("__open_2");
    Open2Fn open64_2 = next<Open2Fn>("__open64_2");
    OpenAt2Fn openat2 = next<OpenAt2Fn>("__openat_2");
    OpenAt2Fn openat64_2 = next<OpenAt2Fn>("__openat64_2");
    int (*ioctl)(int, unsigned long, ...) = next<int (*)(int, unsigned long, ...)>("ioctl");
    ssize_t (*read)(int, void *, size_t) = next<ssize_t (*)(int, void *, size_t)>("read");
    ssize_t (*readChk)(int, void *, size_t, size_t) = next<ssize_t (*)(int, void *, size_t, size_t)>("__read_chk");
    ssize_t (*write)(int, const void *, size_t) = next<ssize_t (*)(int, const void *, size_t)>("write");
    int (*close)(int) = next<int (*)(int)>("close");
    int (*dup)(int) = next<int (*)(int)>("dup");
    int (*dup2)(int, int) = next<int (*)(int, int)>("dup2");
    int (*dup3)(int, int, int) = next<int (*)(int, int, int)>("dup3");
    FcntlFn fcntl = next<FcntlFn>("fcntl");
    FcntlFn fcntl64 = next<FcntlFn>("fcntl64");
};

const Libc &libc() {
    static const Libc functions;
    return functions;
}

// The program's memory, read and written by the system so that a bad
// address gives EFAULT as it does for the kernel's copies. Where the
// system refuses that to the process (a sandbox), the bytes are copied
// directly and only a NULL address is caught.
class ProcessMemory : public UserMemory {
public:
    bool copyIn(void *to, const void *from, size_t n) const override { return move(to, from, n, false); }
    bool copyOut(void *to, const void *from, size_t n) const override { return move(to, from, n, true); }

private:
    static bool move(void *to, const void *from, size_t n, bool out) {
        if (n == 0)
            return true;
        void *programs = out ? to : const_cast<void *>(from);
        if (programs == nullptr)
            return false;
        iovec local{out ? const_cast<void *>(from) : to, n};
        iovec remote{programs, n};
        const ssize_t done = out ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                                 : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (done == static_cast<ssize_t>(n))
            return true;
        if (done < 0 && (errno == ENOSYS || errno == EPERM)) {
            std::memcpy(to, from, n);
            return true;
        }
        return false;
    }
};

// A descriptor of the bus: its open file, and the file's identity.
struct Entry {
    std::shared_ptr<OpenFile> file;
    dev_t dev;
    ino_t ino;
};

// Descriptors that are open on the bus; any thread.
class Table {
public:
    void add(int fd, std::shared_ptr<OpenFile> file) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return;
        const std::lock_guard<std::mutex> lock(mutex);
        entries[fd] = Entry{std::move(file), st.st_dev, st.st_ino};
        size.store(entries.size(), std::memory_order_release);
    }
    // The open file behind fd, when fd is still the descriptor that was opened.
    std::shared_ptr<OpenFile> find(int fd) {
        if (size.load(std::memory_order_acquire) == 0)
            return nullptr;
        const std::lock_guard<std::mutex> lock(mutex);
        const auto it = entries.find(fd);
        if (it == entries.end())
            return nullptr;
        struct stat st;
        const int saved = errno;
        if (fstat(fd, &st) != 0 || st.st_dev != it->second.dev || st.st_ino != it->second.ino) {
            errno = saved;
            eraseLocked(it);
            return nullptr;
        }
        return it->second.file;
    }
    void remove(int fd) {
        if (size.load(std::memory_order_acquire) == 0)
            return;
        const std::lock_guard<std::mutex> lock(mutex);
        if (const auto it = entries.find(fd); it != entries.end())
            eraseLocked(it);
    }
    // to is now a duplicate of from.
    void copy(int from, int to) {
        if (from == to)
            return;
        if (std::shared_ptr<OpenFile> file = find(from))
            add(to, std::move(file));
        else
            remove(to);
    }
    // fork() must not copy the table's lock held by another thread.
    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }

private:
    void eraseLocked(std::unordered_map<int, Entry>::iterator it) {
        entries.erase(it);
        size.store(entries.size(), std::memory_order_release);
    }

    std::mutex mutex;
    std::unordered_map<int, Entry> entries;
    std::atomic<size_t> size{0};
};

// The table is reached by every interposed call from the first call on:
// constant-initialised, so that no call can come before it is built.
constinit std::atomic<Table *> Descriptors{nullptr};
std::once_flag DescriptorsMade;

Table &descriptors() {
    std::call_once(DescriptorsMade, [] {
        Descriptors = new Table;  // kept to the end: calls may come during exit
        pthread_atfork([] { Descriptors.load()->lock(); }, [] { Descriptors.load()->unlock(); },
                       [] { Descriptors.load()->unlock(); });
    });
    return *Descriptors.load();
}

// False until the program first opened the bus.
bool anyOpen() { return Descriptors.load(std::memory_order_acquire) != nullptr; }

// The mapping of the variables, read at the first open of an i2c-dev path.
struct Preload {
    ParsedMapping parsed;
    std::unique_ptr<Link> link;
    BusSettings settings;
    ProcessMemory memory;
};

Preload &preload() {
    static Preload *p = [] {
        auto *made = new Preload;
        made->parsed = parseMapping(std::getenv("BUSLINK_I2C"), std::getenv("BUSLINK_I2C_OPTIONS"));
        if (made->parsed.mapping)
            made->link = std::make_unique<Link>(*made->parsed.mapping);
        else
            std::fprintf(stderr, "libbuslink-i2cdev: %s; /dev/i2c-* are left to the system\n",
                         made->parsed.error.c_str());
        return made;
    }();
    return *p;
}

// The program's call, served by the device.
Call callOn(OpenFile &file) {
    Preload &p = preload();
    return Call{file, p.settings, *p.link, p.memory};
}

template <class R>
R result(long r) {
    if (r < 0) {
        errno = static_cast<int>(-r);
        return -1;
    }
    return static_cast<R>(r);
}

// Whether path is the mapped bus's.
bool mapped(const char *path) {
    const std::optional<unsigned> bus = busOfPath(path);
    if (!bus)
        return false;
    const Preload &p = preload();
    return p.parsed.mapping && p.parsed.mapping->bus == *bus;
}

// Opens the mapped bus: the link first (a program that cannot reach the
// adapter learns it at the open, as without a bus), then the descriptor.
int openBus(const char *path, int flags) {
    if ((flags & O_DIRECTORY) != 0) {
        errno = ENOTDIR;
        return -1;
    }
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    if (const int error = preload().link->open()) {
        errno = error;
        return -1;
    }
    const char *name = std::strrchr(path, '/') + 1;
    const int fd = memfd_create(name, (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    if (fd < 0)
        return -1;
    if ((flags & O_NONBLOCK) != 0)
        libc().fcntl(fd, F_SETFL, O_NONBLOCK);
    auto file = std::make_shared<OpenFile>();
    const int access = flags & O_ACCMODE;
    file->readable = access == O_RDONLY || access == O_RDWR;
    file->writable = access == O_WRONLY || access == O_RDWR;
    descriptors().add(fd, std::move(file));
    return fd;
}

mode_t modeArg(int flags, va_list ap) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

// Whether an open of path is the bus's: only an absolute path is taken,
// which names the same file whatever directory an openat starts from.
bool opensBus(const char *path) { return path != nullptr && path[0] == '/' && mapped(path); }

// dup, dup2, dup3 and fcntl's F_DUPFD: the copy is a descriptor of the bus too.
int duplicated(int from, int to) {
    if (to >= 0 && anyOpen())
        descriptors().copy(from, to);
    return to;
}

int fcntlWith(FcntlFn function, int fd, int cmd, unsigned long arg) {
    const int r = function(fd, cmd, arg);
    return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC ? duplicated(fd, r) : r;
}

}  // namespace

extern "C" {

#define BUSLINK_EXPORT __attribute__((visibility("default")))

BUSLINK_EXPORT int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return opensBus(path) ? openBus(path, flags) : libc().open(path, flags, mode);
}

BUSLINK_EXPORT int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return opensBus(path) ? openBus(path, flags) : libc().open64(path, flags, mode);
}

BUSLINK_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return opensBus(path) ? openBus(path, flags) : libc().openat(dirfd, path, flags, mode);
}

BUSLINK_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return opensBus(path) ? openBus(path, flags) : libc().openat64(dirfd, path, flags, mode);
}

// The fortified forms that programs built with _FORTIFY_SOURCE call (no mode: no O_CREAT).
BUSLINK_EXPORT int __open_2(const char *path, int flags) {
    return opensBus(path) ? openBus(path, flags) : libc().open2(path, flags);
}

BUSLINK_EXPORT int __open64_2(const char *path, int flags) {
    return opensBus(path) ? openBus(path, flags) : libc().open64_2(path, flags);
}

BUSLINK_EXPORT int __openat_2(int dirfd, const char *path, int flags) {
    return opensBus(path) ? openBus(path, flags) : libc().openat2(dirfd, path, flags);
}

BUSLINK_EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
    return opensBus(path) ? openBus(path, flags) : libc().openat64_2(dirfd, path, flags);
}

BUSLINK_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    const unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    if (anyOpen() && !isSystemIoctl(request))
        if (const std::shared_ptr<OpenFile> file = descriptors().find(fd))
            return result<int>(serveIoctl(callOn(*file), request, arg));
    return libc().ioctl(fd, request, arg);
}

BUSLINK_EXPORT ssize_t read(int fd, void *buf, size_t count) {
    if (anyOpen())
        if (const std::shared_ptr<OpenFile> file = descriptors().find(fd))
            return result<ssize_t>(serveRead(callOn(*file), buf, count));
    return libc().read(fd, buf, count);
}

BUSLINK_EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t room) {
    if (anyOpen() && count <= room)
        if (const std::shared_ptr<OpenFile> file = descriptors().find(fd))
            return result<ssize_t>(serveRead(callOn(*file), buf, count));
    return libc().readChk(fd, buf, count, room);  // which also stops a read past the buffer
}

BUSLINK_EXPORT ssize_t write(int fd, const void *buf, size_t count) {
    if (anyOpen())
        if (const std::shared_ptr<OpenFile> file = descriptors().find(fd))
            return result<ssize_t>(serveWrite(callOn(*file), buf, count));
    return libc().write(fd, buf, count);
}

BUSLINK_EXPORT int close(int fd) {
    if (anyOpen())
        descriptors().remove(fd);
    return libc().close(fd);
}

BUSLINK_EXPORT int dup(int fd) noexcept { return duplicated(fd, libc().dup(fd)); }

BUSLINK_EXPORT int dup2(int fd, int to) noexcept { return duplicated(fd, libc().dup2(fd, to)); }

BUSLINK_EXPORT int dup3(int fd, int to, int flags) noexcept { return duplicated(fd, libc().dup3(fd, to, flags)); }

// The third argument, where there is one, is an int or a pointer: passed on as a word.
BUSLINK_EXPORT int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    const unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    return fcntlWith(libc().fcntl, fd, cmd, arg);
}

BUSLINK_EXPORT int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    const unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    return fcntlWith(libc().fcntl64, fd, cmd, arg);
}

#undef BUSLINK_EXPORT

}  // extern "C"
