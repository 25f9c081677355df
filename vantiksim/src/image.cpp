#include "image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vantiksim {

namespace {

constexpr int TEMP_NAME_TRIES = 100;

std::string systemError(const char *what, const std::string &path) {
    return std::string("cannot ") + what + " image '" + path + "': " + std::strerror(errno);
}

// Reads up to n bytes; fewer only at the end of the file. -1 on an error.
ssize_t readFully(int fd, uint8_t *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool writeFully(int fd, const uint8_t *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write(fd, buf + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w == 0)
            errno = EIO;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// The file that a save replaces: the target of a symbolic link, else path.
std::string saveTarget(const std::string &path) {
    char real[PATH_MAX];
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && realpath(path.c_str(), real) != nullptr)
        return real;
    return path;
}

// Creates a new file beside target, with the mode that a new file gets
// (0666 less the umask). Returns its descriptor, or -1 with errno set.
int createTemp(const std::string &target, std::string *name) {
    static unsigned counter = 0;
    for (int i = 0; i < TEMP_NAME_TRIES; ++i) {
        *name = target + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        const int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

}  // namespace

bool loadImage(const std::string &path, std::vector<uint8_t> *mem, std::string *error) {
    // Without O_NONBLOCK the open of a FIFO would wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT)
        return true;  // no image yet: the memory starts erased
    if (fd < 0) {
        *error = systemError("read", path);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "image '" + path + "' is not a regular file (expected a raw binary file of at most " +
                 std::to_string(mem->size()) + " bytes)";
        close(fd);
        return false;
    }
    std::vector<uint8_t> bytes(mem->size() + 1);
    const ssize_t n = readFully(fd, bytes.data(), bytes.size());
    if (n < 0) {
        *error = systemError("read", path);
        close(fd);
        return false;
    }
    close(fd);
    if (static_cast<size_t>(n) > mem->size()) {
        *error = "image '" + path + "' is larger than the " + std::to_string(mem->size()) + " bytes of its device";
        return false;
    }
    std::copy(bytes.begin(), bytes.begin() + n, mem->begin());
    return true;
}

bool saveImage(const std::string &path, const std::vector<uint8_t> &mem, std::string *error) {
    const std::string target = saveTarget(path);
    std::string temp;
    const int fd = createTemp(target, &temp);
    if (fd < 0) {
        *error = systemError("save", path);
        return false;
    }
    struct stat old {};
    if (stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        fchmod(fd, old.st_mode & 07777);  // a replaced image keeps its mode
    bool ok = writeFully(fd, mem.data(), mem.size()) && fsync(fd) == 0;
    int err = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (ok)
        return true;
    unlink(temp.c_str());
    errno = err;
    *error = systemError("save", path);
    return false;
}

}  // namespace vantiksim
