// Bounded input and all-or-nothing output over POSIX calls; the Windows
// form is files_win32.cpp.
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "codes.h"

namespace tools {

namespace {

constexpr size_t READ_CHUNK = 65536;

std::string systemText(int error) { return std::strerror(error); }

const char *kindText(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A symlink is followed only where the kernel's protected_symlinks rule
// would follow it, as the library does for its log: outside a sticky
// world-writable folder (such as /tmp) any link, inside one only a link of
// the caller, of the folder's owner or of root. Another user's link there
// could point the output (written as root, say) at a file of the caller's.
constexpr int LINK_DEPTH_MAX = 40;  // as the kernel's limit on links in one lookup

bool trustedLink(const std::string &path, const struct stat &link) {
    struct stat folder {};
    const bool shared =
        stat(folderOf(path).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    return !shared || link.st_uid == geteuid() || link.st_uid == folder.st_uid || link.st_uid == 0;
}

// Every symlink on the way to the file, its own name included, and the
// links they lead to.
bool pathTrusted(const std::string &path, int depth = 0) {
    if (depth > LINK_DEPTH_MAX)
        return false;
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string prefix = at == std::string::npos ? path : path.substr(0, at);
        struct stat st {};
        if (lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = readlink(prefix.c_str(), target, sizeof target - 1);
            if (n < 0 || !trustedLink(prefix, st))
                return false;
            target[n] = '\0';
            if (!pathTrusted(target[0] == '/' ? std::string(target) : folderOf(prefix) + "/" + target, depth + 1))
                return false;
        }
        if (at == std::string::npos)
            return true;
    }
}

// The permissions a new file gets from open(2): 0666 less the umask.
unsigned newFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

}  // namespace

bool isStandardOutput(const std::string &path) {
    if (path == STANDARD_STREAM)
        return true;
    struct stat out {
    }, named{};
    return fstat(STDOUT_FILENO, &out) == 0 && stat(path.c_str(), &named) == 0 && out.st_dev == named.st_dev &&
           out.st_ino == named.st_ino;
}

std::optional<InputFile> readInputFile(const std::string &path, uint64_t limit, bool allowFifo, const StopCheck &stop,
                                       Failure &failure) {
    const std::string name = fileText(path, false);
    const auto refuse = [&](const std::string &why) {
        failure = {EXIT_USAGE, "Error: cannot read " + name + ": " + why};
        return std::nullopt;
    };
    const auto wrongKind = [&](const struct stat &st) {
        return !S_ISREG(st.st_mode) && !(S_ISFIFO(st.st_mode) && allowFifo);
    };
    struct stat st {};
    int fd;
    if (path == STANDARD_STREAM) {
        // A descriptor of its own, closed as any file's at the end.
        fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return refuse(systemText(errno));
        if (fstat(fd, &st) != 0 || wrongKind(st)) {
            ::close(fd);
            return refuse(std::string("it is ") + kindText(st.st_mode) + ", not a regular file" +
                          (allowFifo ? " or a pipe" : ""));
        }
    } else {
        if (stat(path.c_str(), &st) != 0)
            return refuse(systemText(errno));
        if (wrongKind(st))
            return refuse(std::string("it is ") + kindText(st.st_mode) + ", not a regular file");
        // A FIFO's open waits for a writer; Ctrl-C ends that wait.
        while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR && !stop()) {
        }
        if (fd < 0 && stop()) {
            failure = {EXIT_INTERRUPTED, "Interrupted while opening " + name};
            return std::nullopt;
        }
        if (fd < 0)
            return refuse(systemText(errno));
        // Look again at what was opened: the path may have changed meanwhile.
        if (fstat(fd, &st) != 0 || wrongKind(st)) {
            ::close(fd);
            return refuse("it changed while being opened");
        }
    }
    InputFile file;
    while (file.bytes.size() < limit) {
        const size_t at = file.bytes.size();
        file.bytes.resize(at + static_cast<size_t>(std::min<uint64_t>(READ_CHUNK, limit - at)));
        const ssize_t n = ::read(fd, file.bytes.data() + at, file.bytes.size() - at);
        file.bytes.resize(at + static_cast<size_t>(n > 0 ? n : 0));
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR) {
            const int error = errno;
            ::close(fd);
            return refuse(systemText(error));
        }
        if (stop()) {
            ::close(fd);
            failure = {EXIT_INTERRUPTED, "Interrupted while reading " + name};
            return std::nullopt;
        }
    }
    ::close(fd);
    file.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : file.bytes.size();
    return file;
}

OutputFile::OutputFile(StopCheck s) : stop(std::move(s)) {}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    if (!temp.empty())
        unlink(temp.c_str());
    temp.clear();
}

Failure OutputFile::fail(const std::string &what, int error) {
    discard();
    if (error == EINTR && stop())
        return {EXIT_INTERRUPTED, "Interrupted while writing " + fileText(path, true)};
    return {EXIT_FILE, "Error: " + what + " " + fileText(path, true) + ": " + systemText(error)};
}

Failure OutputFile::open(const std::string &given) {
    discard();
    path = given;
    target = given;
    if (isStandardOutput(given)) {
        fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        return fd < 0 ? fail("cannot write", errno) : Failure{EXIT_DONE, ""};
    }
    if (!pathTrusted(given))
        return {EXIT_FILE, "Error: cannot write '" + path +
                               "': its path has a symbolic link of another user in a shared folder (such as /tmp); "
                               "give the path of the file itself"};
    struct stat st {};
    if (stat(given.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return fail("cannot write", EISDIR);
        if (!S_ISREG(st.st_mode)) {
            // A device or FIFO: written in place (a FIFO's open waits for a reader).
            while ((fd = ::open(given.c_str(), O_WRONLY | O_CLOEXEC)) < 0 && errno == EINTR && !stop()) {
            }
            return fd < 0 ? fail("cannot write", errno) : Failure{EXIT_DONE, ""};
        }
        // Replace the file that a symbolic link points to, not the link.
        char resolved[PATH_MAX];
        if (!realpath(given.c_str(), resolved))
            return fail("cannot write", errno);
        target = resolved;
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return fail("cannot write", errno);
    } else {
        struct stat link {};
        if (lstat(given.c_str(), &link) == 0)  // a symbolic link to nothing
            return {EXIT_FILE,
                    "Error: cannot write '" + path + "': it is a symbolic link to a file that does not exist"};
        mode = newFileMode();
    }
    std::string pattern = folderOf(target) + "/." + baseOf(target) + ".XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("cannot write", errno);
    temp = pattern;
    return {EXIT_DONE, ""};
}

Failure OutputFile::commit(const std::vector<uint8_t> &data) {
    if (fd < 0)
        return {EXIT_FILE, "Error: cannot write '" + path + "': it was not opened"};
    for (size_t at = 0; at < data.size();) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n < 0 && errno == EINTR && !stop())
            continue;
        if (n <= 0)
            return fail("cannot write", n < 0 ? errno : EIO);
        at += static_cast<size_t>(n);
    }
    if (!temp.empty() && (fchmod(fd, mode) != 0 || fsync(fd) != 0))
        return fail("cannot write", errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
        return fail("cannot write", errno);
    if (!temp.empty()) {
        if (rename(temp.c_str(), target.c_str()) != 0)
            return fail("cannot replace", errno);
        temp.clear();
    }
    return {EXIT_DONE, ""};
}

}  // namespace tools
