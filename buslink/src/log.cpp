// Log recorder: one text file per process, timed and level-tagged lines,
// rewound to just behind its header after LogRewindAt lines.
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#endif

namespace {

constexpr std::size_t LINE_TEXT_MAX = 80;  // time + tag + message
constexpr uint32_t LEVEL_MAX = 4;
constexpr uint32_t REWIND_MIN = 20;   // keeps the rewind-count line from rewinding again
constexpr std::size_t TIME_POS = 11;  // "HH:MM:SS" inside the ctime text
constexpr std::size_t TIME_LEN = 8;
constexpr std::size_t DAY_LEN = 11;  // "Www Mmm dd "
constexpr std::size_t YEAR_POS = 20;
constexpr std::size_t YEAR_LEN = 4;
constexpr std::size_t CTIME_SIZE = 26;  // what ctime_r needs
constexpr mode_t FILE_MODE = 0644;      // owner writes, everyone reads

struct LogState {
    int LogFd = -1;               // the open file, -1 when none
    uint8_t LogMaxLevel = 0;      // most detailed level written, 1..4
    uint32_t LogRewindAt = 0;     // rewind threshold in lines, at least 20
    uint32_t LogLineCount = 0;    // lines since the open or the last rewind
    uint32_t LogRewindCount = 0;  // rewinds since the open
    off_t LogRewindPos = 0;       // file position just behind the header
    // The line with its LF, room to widen every LF to CR LF, and the NUL.
    char LineBuf[2 * (LINE_TEXT_MAX + 1) + 1] = {};
};

LogState Log;

// The library serves one thread, but a call from another one still writes
// the line that refuses it: one line at a time, so that it cannot garble the
// opener's. Recursive: the header and the rewind line are written from inside.
std::recursive_mutex LogLock;

// The thread-safe ctime: ctime_s on Windows, with its arguments the other
// way round.
bool CtimeText(const time_t *t, char (&text)[CTIME_SIZE]) {
#if defined(_WIN32)
    return ctime_s(text, sizeof text, t) == 0;
#else
    return ctime_r(t, text) != nullptr;
#endif
}

// ctime text of the wall clock now; the log shows local time of day.
void CtimeNow(char (&text)[CTIME_SIZE]) {
    time_t now = time(nullptr);
    if (!CtimeText(&now, text))  // only past the year 9999
        std::snprintf(text, sizeof text, "%s", "??? ??? ?? ??:??:?? ????\n");
}

uint32_t ClampLevel(uint32_t level) {
    if (level == 0)
        return 1;
    return level > LEVEL_MAX ? LEVEL_MAX : level;
}

// Widens each LF to CR LF, working back from the end. The file is written as
// bytes on every platform, so Windows' text mode must not widen them again.
std::size_t WidenLineEnds(char *text, std::size_t len) {
    std::size_t lfs = 0;
    for (std::size_t i = 0; i < len; ++i)
        lfs += text[i] == '\n';
    std::size_t out = len + lfs;
    text[out] = '\0';
    for (std::size_t i = len, o = out; i > 0;) {
        char c = text[--i];
        text[--o] = c;
        if (c == '\n')
            text[--o] = '\r';
    }
    return out;
}

// Time, tag and message cut at 80 characters, then the line end.
std::size_t BuildLine(uint32_t level, const char *format, va_list args) {
    char now[CTIME_SIZE];
    CtimeNow(now);
    char *line = Log.LineBuf;
    int head = std::snprintf(line, LINE_TEXT_MAX + 1, "%.*s L%u: ", static_cast<int>(TIME_LEN), now + TIME_POS,
                             static_cast<unsigned>(level));
    std::size_t len = head > 0 ? static_cast<std::size_t>(head) : 0;
    if (std::vsnprintf(line + len, LINE_TEXT_MAX + 1 - len, format, args) < 0)
        line[len] = '\0';
    len = std::strlen(line);
    if (len == 0 || line[len - 1] != '\n')
        line[len++] = '\n';
    return WidenLineEnds(line, len);
}

void Rewind() {
    // Cut off what a longer previous pass left behind; a failed query or cut
    // only leaves that tail in the file.
    off_t end = lseek(Log.LogFd, 0, SEEK_CUR);
    bool cut = end >= 0 && ftruncate(Log.LogFd, end) == 0;
    static_cast<void>(cut);
    lseek(Log.LogFd, Log.LogRewindPos, SEEK_SET);
    Log.LogLineCount = 0;
    ++Log.LogRewindCount;
    LOGPrint(1, "Log File rewind count = %u.", static_cast<unsigned>(Log.LogRewindCount));
}

void WriteHeader(const char *title) {
    char now[CTIME_SIZE];
    CtimeNow(now);
    LOGPrint(1, "%s %.*s%.*s.", title, static_cast<int>(DAY_LEN), now, static_cast<int>(YEAR_LEN), now + YEAR_POS);
    LOGPrint(1, "Logging Level = %u.", static_cast<unsigned>(Log.LogMaxLevel));
    LOGPrint(1, "Rewind Log File at %u Lines.", static_cast<unsigned>(Log.LogRewindAt));
    LOGPrint(1, "----- START OF LOG -----.");
}

// ------------------------------------------------------------ opening the file safely

#if defined(_WIN32)
// Symbolic links need a privilege on Windows, and its temporary folders are
// each user's own: the file is opened as the C runtime opens it, as bytes.
// Only a file on a disk is kept, and emptied only once it is known to be
// one: a named pipe, the console (CON) or NUL is refused untouched. Opening
// a pipe does not wait here: without a free instance it fails at once.
int OpenLogFile(const char *path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_BINARY | O_NOINHERIT, FILE_MODE);
    if (fd < 0)
        return -1;
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (GetFileType(file) != FILE_TYPE_DISK || _chsize(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
#else

// A symlink is followed only when the kernel's protected_symlinks rule would
// follow it: outside a sticky world-writable folder (such as /tmp) any link,
// inside one only a link of the caller, of the folder's owner or of root.
// Another user's link there could point a run at a file of the caller's.
constexpr int LINK_DEPTH_MAX = 40;  // as the kernel's limit on links in one lookup

std::string ParentOf(const std::string &path) {
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool InSharedFolder(const std::string &path, struct stat *folder) {
    return stat(ParentOf(path).c_str(), folder) == 0 && (folder->st_mode & S_ISVTX) && (folder->st_mode & S_IWOTH);
}

bool TrustedLink(const std::string &path, const struct stat &link) {
    struct stat folder {};
    if (!InSharedFolder(path, &folder))
        return true;
    return link.st_uid == geteuid() || link.st_uid == folder.st_uid || link.st_uid == 0;
}

// Every symlink on the way to the file, its own name included, and the links
// they lead to.
bool PathTrusted(const std::string &path, int depth = 0) {
    if (depth > LINK_DEPTH_MAX)
        return false;
    std::string::size_type at = path.find('/', 1);
    for (;;) {
        const std::string prefix = at == std::string::npos ? path : path.substr(0, at);
        struct stat st {};
        if (lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(prefix.c_str(), target, sizeof target - 1);
            if (!TrustedLink(prefix, st) || n < 0)
                return false;
            target[n] = '\0';
            const std::string next = target[0] == '/' ? target : ParentOf(prefix) + "/" + target;
            if (!PathTrusted(next, depth + 1))
                return false;
        }
        if (at == std::string::npos)
            return true;
        at = path.find('/', at + 1);
    }
}

// Opens the log for writing as open(O_CREAT|O_TRUNC, 0644) would, but never
// through an untrusted symlink, and truncates only the file that was looked
// at: a new file is created exclusively, an existing one is opened without
// following a link and must be the one checked. A hard link in a shared
// folder (one more name of someone's file) is refused too, and so is
// anything but a regular file: a FIFO, whose open for writing would wait
// for a reader for ever, a device, a directory. The name is looked at
// first, so that a device is not even opened (opening some has effects of
// its own); what decides is the opened descriptor, since the name may lead
// elsewhere by the time of the open. The open does not wait (O_NONBLOCK:
// a FIFO without a reader fails at once) and takes no terminal as the
// process's own (O_NOCTTY); nothing is truncated before the check.
// -1 on failure.
int OpenLogFile(const char *path) {
    constexpr int ATTEMPTS = 3;  // the name may change between the look and the open
    if (!PathTrusted(path))
        return -1;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        struct stat seen {};
        const bool exists = lstat(path, &seen) == 0;
        const bool link = exists && S_ISLNK(seen.st_mode);  // trusted, as checked above
        if (exists && !link && !S_ISREG(seen.st_mode))
            return -1;
        int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        if (!exists)
            flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
        else if (link)
            flags |= O_CREAT;
        else
            flags |= O_NOFOLLOW;
        const int fd = open(path, flags, FILE_MODE);
        if (fd < 0) {
            if (errno == EEXIST || errno == ENOENT || errno == ELOOP)
                continue;  // created, removed or replaced by a link meanwhile: look again
            return -1;
        }
        struct stat opened {};
        struct stat folder {};
        if (fstat(fd, &opened) != 0) {
            close(fd);
            return -1;
        }
        if (exists && !link && (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)) {
            close(fd);
            continue;
        }
        // The log's own writes may wait as any file's do.
        const int status = fcntl(fd, F_GETFL);
        if (!S_ISREG(opened.st_mode) || (opened.st_nlink > 1 && !link && InSharedFolder(path, &folder)) || status < 0 ||
            fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}
#endif

}  // namespace

int LOGOpen(const char *path, uint32_t level, uint32_t rewindLines, const char *title) {
    if (path == nullptr || path[0] == '\0' || level == 0)
        return 1;
    std::lock_guard<std::recursive_mutex> hold(LogLock);
    if (Log.LogFd >= 0) {
        LOGPrint(2, "Log Recorder: NOTICE - Log File Already Open.");
        return 1;
    }
    int fd = OpenLogFile(path);
    if (fd < 0)
        return 0;
    Log.LogFd = fd;
    Log.LogMaxLevel = static_cast<uint8_t>(level > LEVEL_MAX ? LEVEL_MAX : level);
    Log.LogRewindAt = rewindLines < REWIND_MIN ? REWIND_MIN : rewindLines;
    Log.LogLineCount = 0;
    Log.LogRewindCount = 0;
    Log.LogRewindPos = lseek(fd, 0, SEEK_CUR);
    WriteHeader(title != nullptr ? title : "");
    Log.LogRewindPos = lseek(fd, 0, SEEK_CUR);
    return 1;
}

void LOGPrint(uint32_t level, const char *format, ...) {
    std::lock_guard<std::recursive_mutex> hold(LogLock);
    level = ClampLevel(level);
    if (Log.LogFd < 0 || level > Log.LogMaxLevel || format == nullptr)
        return;
    if (++Log.LogLineCount >= Log.LogRewindAt)
        Rewind();
    va_list args;
    va_start(args, format);
    std::size_t len = BuildLine(level, format, args);
    va_end(args);
    // Write errors are ignored: the log must never stop the library.
    ssize_t written = write(Log.LogFd, Log.LineBuf, len);
    static_cast<void>(written);
}

void LOGClose() {
    std::lock_guard<std::recursive_mutex> hold(LogLock);
    if (Log.LogFd < 0)
        return;
    LOGPrint(1, "----- END OF LOG -----.");
    close(Log.LogFd);
    Log.LogFd = -1;
}

void LOGHexText(const uint8_t *bytes, uint32_t count, char *text) {
    constexpr std::size_t STOP_AT = 90;
    if (text == nullptr)
        return;
    text[0] = '\0';
    if (bytes == nullptr)
        return;
    std::size_t len = 0;
    uint32_t i = 0;
    for (; i < count && len < STOP_AT; ++i)
        len += static_cast<std::size_t>(std::snprintf(text + len, LOG_HEX_TEXT_SIZE - len, "[%02X]", bytes[i]));
    if (i < count)
        std::snprintf(text + len, LOG_HEX_TEXT_SIZE - len, "...");
}
