// Log recorder: one text file per process, timed and level-tagged lines,
// rewound to just behind its header after LogRewindAt lines.
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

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

// ctime text of the wall clock now; the log shows local time of day.
void CtimeNow(char (&text)[CTIME_SIZE]) {
    time_t now = time(nullptr);
    if (ctime_r(&now, text) == nullptr)  // only past the year 9999
        std::snprintf(text, sizeof text, "%s", "??? ??? ?? ??:??:?? ????\n");
}

uint32_t ClampLevel(uint32_t level) {
    if (level == 0)
        return 1;
    return level > LEVEL_MAX ? LEVEL_MAX : level;
}

// Linux has no text mode: widen each LF to CR LF, working back from the end.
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

}  // namespace

int LOGOpen(const char *path, uint32_t level, uint32_t rewindLines, const char *title) {
    if (path == nullptr || path[0] == '\0' || level == 0)
        return 1;
    if (Log.LogFd >= 0) {
        LOGPrint(2, "Log Recorder: NOTICE - Log File Already Open.");
        return 1;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FILE_MODE);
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
