// Bounded input and all-or-nothing output over the C run-time's file calls
// on Windows; the replacement is MoveFileExA's.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "codes.h"
#include "files.h"
#include "platform.h"

namespace tools {

namespace {

// The buffer grows by at most this much per read, and stop is asked after each one, so a large
// limit neither allocates memory up front nor delays Ctrl-C by more than one read.
constexpr unsigned READ_CHUNK = 65536;
// Attempts at a temporary name that no other file has.
constexpr int TEMP_ATTEMPTS = 100;

std::string systemText(int error) { return std::strerror(error); }

bool isRegular(const struct _stat64 &st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }

const char *kindText(unsigned short mode) {
    switch (mode & _S_IFMT) {
    case _S_IFDIR:
        return "a directory";
    case _S_IFCHR:
        return "a character device";
    default:
        return "not a regular file";
    }
}

// The folder part of a path with either slash, drive letters kept ("C:").
std::string folderPrefix(const std::string &path) {
    // The cut keeps the separator, so the prefix can be joined to a name as it is: "out/rom.bin"
    // gives "out/", "C:rom.bin" gives "C:", and a bare name gives an empty prefix, the current
    // folder.
    const size_t cut = path.find_last_of("/\\:");
    return cut == std::string::npos ? "" : path.substr(0, cut + 1);
}

}  // namespace

bool isStandardOutput(const std::string &path) { return path == STANDARD_STREAM; }

std::optional<InputFile> readInputFile(const std::string &path, uint64_t limit, bool allowFifo, const StopCheck &stop,
                                       Failure &failure) {
    const std::string name = fileText(path, false);
    const auto refuse = [&](const std::string &why) {
        failure = {EXIT_USAGE, "Error: cannot read " + name + ": " + why};
        return std::nullopt;
    };
    struct _stat64 st {};
    int fd;
    if (path == STANDARD_STREAM) {
        // A descriptor of its own, in binary mode, closed as any file's.
        fd = _dup(0);
        if (fd < 0)
            return refuse(systemText(errno));
        // Text mode would turn CR LF into LF and end the input at a Ctrl-Z byte, which corrupts
        // binary data.
        _setmode(fd, _O_BINARY);
        // This has to come before the test below, since the same call fills st for isRegular.
        const bool pipe = _fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFIFO;
        if (!isRegular(st) && !(pipe && allowFifo)) {
            _close(fd);
            return refuse(std::string("it is ") + kindText(st.st_mode) + ", not a regular file" +
                          (allowFifo ? " or a pipe" : ""));
        }
    } else {
        if (_stat64(path.c_str(), &st) != 0)
            return refuse(systemText(errno));
        // Refused before the open, so that a device is not opened merely to learn its kind.
        if (!isRegular(st))
            return refuse(std::string("it is ") + kindText(st.st_mode) + ", not a regular file");
        fd = _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
        if (fd < 0)
            return refuse(systemText(errno));
        // Look again at what was opened: the path may have changed meanwhile.
        if (_fstat64(fd, &st) != 0 || !isRegular(st)) {
            _close(fd);
            return refuse("it changed while being opened");
        }
    }
    InputFile file;
    while (file.bytes.size() < limit) {
        const size_t at = file.bytes.size();
        // The loop condition keeps at below limit, so the subtraction cannot wrap. With a limit of
        // 100000 the reads ask for 65536 and then at most 34464 bytes.
        const unsigned want = static_cast<unsigned>(std::min<uint64_t>(READ_CHUNK, limit - at));
        file.bytes.resize(at + want);
        const int n = _read(fd, file.bytes.data() + at, want);
        // Cuts the buffer back to what arrived, so that after a short read, the end of the file or
        // an error it holds no padding zeros. The next pass takes its offset from this size.
        file.bytes.resize(at + static_cast<size_t>(n > 0 ? n : 0));
        if (n == 0)
            break;
        if (n < 0) {
            // Kept before _close, which may set errno itself.
            const int error = errno;
            _close(fd);
            return refuse(systemText(error));
        }
        if (stop()) {
            _close(fd);
            failure = {EXIT_INTERRUPTED, "Interrupted while reading " + name};
            return std::nullopt;
        }
    }
    _close(fd);
    // For a regular file this is the full size even where limit stopped the reading, so size
    // greater than bytes.size() tells the caller that the content was cut. A pipe has no such
    // size, so the count read stands in.
    file.size = isRegular(st) ? static_cast<uint64_t>(st.st_size) : file.bytes.size();
    return file;
}

OutputFile::OutputFile(StopCheck s) : stop(std::move(s)) {}

OutputFile::~OutputFile() { discard(); }

// Leaves the object as if never opened, and does nothing when repeated, so open, fail and the
// destructor can all call it. The close comes first because Windows does not delete a file that
// the run-time still holds open.
void OutputFile::discard() {
    if (fd >= 0)
        _close(fd);
    fd = -1;
    if (!temp.empty())
        _unlink(temp.c_str());
    temp.clear();
}

// Takes the error code by value, so callers pass errno before discard can change it. discard
// leaves path alone, which the message still needs.
Failure OutputFile::fail(const std::string &what, int error) {
    discard();
    return {EXIT_FILE, "Error: " + what + " " + fileText(path, true) + ": " + systemText(error)};
}

Failure OutputFile::open(const std::string &given) {
    // A second open on the same object drops the first one's descriptor and temporary file.
    discard();
    path = given;
    target = given;
    if (isStandardOutput(given)) {
        fd = _dup(1);
        // Without binary mode each LF byte in the data would go out as CR LF.
        if (fd >= 0)
            _setmode(fd, _O_BINARY);
        return fd < 0 ? fail("cannot write", errno) : Failure{EXIT_DONE, ""};
    }
    struct _stat64 st {};
    if (_stat64(given.c_str(), &st) == 0) {
        if ((st.st_mode & _S_IFMT) == _S_IFDIR)
            return fail("cannot write", EISDIR);
        if (!isRegular(st)) {  // a device such as NUL or CON: written in place
            // temp stays empty here, as for standard output. That is how commit knows to skip the
            // flush and the move, and discard to delete nothing.
            fd = _open(given.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
            return fd < 0 ? fail("cannot write", errno) : Failure{EXIT_DONE, ""};
        }
    } else if (errno != ENOENT) {
        return fail("cannot write", errno);
    }
    // A temporary file beside the target, so that the move stays on one volume.
    const std::string stem = folderPrefix(target) + "~" + target.substr(folderPrefix(target).size()) + "." +
                             std::to_string(GetCurrentProcessId()) + ".";
    // The process number keeps concurrent runs apart, and _O_EXCL makes the open fail rather than
    // reuse a file already there. For "out/rom.bin" in process 1234 the first name is
    // "out/~rom.bin.1234.0.tmp". Only a taken name leads to another attempt; any other error ends
    // the loop at once.
    for (int attempt = 0; attempt < TEMP_ATTEMPTS && fd < 0; ++attempt) {
        const std::string name = stem + std::to_string(attempt) + ".tmp";
        fd = _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
        if (fd >= 0)
            temp = name;
        else if (errno != EEXIST)
            return fail("cannot write", errno);
    }
    return fd < 0 ? fail("cannot write", EEXIST) : Failure{EXIT_DONE, ""};
}

Failure OutputFile::commit(const std::vector<uint8_t> &data) {
    if (fd < 0)
        return {EXIT_FILE, "Error: cannot write '" + path + "': it was not opened"};
    for (size_t at = 0; at < data.size();) {
        // _write returns its count as an int, so one call must stay below 2 GiB; larger data goes
        // out in pieces of 1 GiB.
        const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - at, 1u << 30));
        const int n = _write(fd, data.data() + at, chunk);
        if (n <= 0)
            return fail("cannot write", n < 0 ? errno : EIO);
        // A write may take less than the chunk, and the next pass goes on from there.
        at += static_cast<size_t>(n);
    }
    // The data must be on the disk before the move, or a crash could leave the target's name on an
    // incomplete file.
    if (!temp.empty() && _commit(fd) != 0)
        return fail("cannot write", errno);
    const int closed = _close(fd);
    // Cleared whether or not the close succeeded, so that discard does not close the same
    // descriptor again. The close also has to precede the move, as Windows does not rename a file
    // held open this way.
    fd = -1;
    if (closed != 0)
        return fail("cannot write", errno);
    if (!temp.empty()) {
        // The target is replaced in one step, and the move is on the disk
        // before it returns.
        if (!MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            // Read before discard, whose own system calls may replace the last error. It is a
            // Windows code and not an errno value, hence platform::errorText in place of fail.
            const DWORD error = GetLastError();
            discard();
            return {EXIT_FILE, "Error: cannot replace '" + path + "': " + platform::errorText(static_cast<int>(error))};
        }
        // The temporary name is gone after the move; forgetting it keeps the destructor from
        // trying to delete it.
        temp.clear();
    }
    return {EXIT_DONE, ""};
}

}  // namespace tools
