// Log recorder: lines read back from a real file in a temporary directory.
#include "log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr std::size_t TIME_AND_TAG = 13;  // "HH:MM:SS L1: "

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A directory of its own per test, so that parallel runs never meet.
        std::random_device random;
        dir = fs::temp_directory_path() / ("log_test." + std::to_string(random()) + std::to_string(random()));
        ASSERT_TRUE(fs::create_directory(dir));
        path = (dir / "buslink.log").string();
    }
    void TearDown() override {
        LOGClose();
        fs::remove_all(dir);
    }

    std::string Raw() const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The file cut at CR LF; a text without a final CR LF is a failure.
    std::vector<std::string> Lines() const {
        std::string raw = Raw();
        std::vector<std::string> lines;
        std::size_t at = 0;
        for (std::size_t end; (end = raw.find("\r\n", at)) != std::string::npos; at = end + 2)
            lines.push_back(raw.substr(at, end - at));
        EXPECT_EQ(at, raw.size()) << "text after the last CR LF";
        return lines;
    }

    // The messages of all lines, each checked for its time and level tag.
    std::vector<std::string> Bodies(char tag = '1') const {
        static const std::regex head("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] L[1-4]: ");
        std::vector<std::string> bodies;
        for (const std::string &line : Lines()) {
            EXPECT_TRUE(std::regex_search(line, head)) << line;
            if (line.size() >= TIME_AND_TAG && line[10] == tag)
                bodies.push_back(line.substr(TIME_AND_TAG));
        }
        return bodies;
    }

    // Messages after the four header lines, whatever their level.
    std::vector<std::string> BodyAfterHeader() const {
        std::vector<std::string> all;
        for (const std::string &line : Lines())
            all.push_back(line.size() >= TIME_AND_TAG ? line.substr(TIME_AND_TAG) : line);
        return all.size() > 4 ? std::vector<std::string>(all.begin() + 4, all.end()) : std::vector<std::string>{};
    }

    fs::path dir;
    std::string path;
};

TEST_F(LogFile, HeaderShowsTitleDateAndLimitedSettings) {
    struct Case {
        uint32_t level, rewind;
        const char *levelLine, *rewindLine;
    };
    const Case cases[] = {
        {2, 100, "Logging Level = 2.", "Rewind Log File at 100 Lines."},
        {9, 5, "Logging Level = 4.", "Rewind Log File at 20 Lines."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.levelLine);
        ASSERT_EQ(LOGOpen(path.c_str(), c.level, c.rewind, "NVX Data Link Log File"), 1);
        LOGClose();
        std::vector<std::string> b = Bodies();
        ASSERT_EQ(b.size(), 5u);
        EXPECT_TRUE(std::regex_match(
            b[0], std::regex("NVX Data Link Log File [A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}\\.")))
            << b[0];
        EXPECT_EQ(b[1], c.levelLine);
        EXPECT_EQ(b[2], c.rewindLine);
        EXPECT_EQ(b[3], "----- START OF LOG -----.");
        EXPECT_EQ(b[4], "----- END OF LOG -----.");
    }
}

TEST_F(LogFile, LevelFilterAndTagLimits) {
    struct Case {
        uint32_t maxLevel, level;
        const char *tag;  // nullptr: line dropped
    };
    const Case cases[] = {
        {2, 0, " L1: "}, {2, 1, " L1: "}, {2, 2, " L2: "}, {2, 3, nullptr},
        {2, 7, nullptr}, {4, 4, " L4: "}, {4, 7, " L4: "}, {1, 2, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "max " << c.maxLevel << " level " << c.level);
        ASSERT_EQ(LOGOpen(path.c_str(), c.maxLevel, 20, "T"), 1);
        LOGPrint(c.level, "Comm Link: Open Successful.");
        std::vector<std::string> lines = Lines();
        LOGClose();
        ASSERT_EQ(lines.size(), c.tag ? 5u : 4u);
        if (c.tag) {
            EXPECT_EQ(lines[4].substr(8), std::string(c.tag) + "Comm Link: Open Successful.");
        }
    }
}

TEST_F(LogFile, LinesAreCutAt80AndEndInOneCrLf) {
    const std::string x66(66, 'x'), x67(67, 'x'), x100(100, 'y');
    struct Case {
        std::string message;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"Comm Link: Open Successful.", {"Comm Link: Open Successful."}},
        {"Data Link: SOF Detected.\n", {"Data Link: SOF Detected."}},
        {x66 + "\n", {x66}},           // fits with its own line end
        {x67 + "\n", {x67}},           // its line end is cut off; one is added
        {x100, {x100.substr(0, 67)}},  // 13 + 67 = 80 characters
        {"two\nlines", {"two", "lines"}},
        {"", {""}},
    };
    ASSERT_EQ(LOGOpen(path.c_str(), 4, 1000, "T"), 1);
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        LOGPrint(3, "%s", c.message.c_str());
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    }
    EXPECT_EQ(BodyAfterHeader(), expected);
    for (const std::string &line : Lines())
        EXPECT_LE(line.size(), 80u);
    std::string raw = Raw();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n') {
            ASSERT_TRUE(i > 0 && raw[i - 1] == '\r') << "bare LF at " << i;
        }
    }
}

TEST_F(LogFile, RewindKeepsHeaderAndOverwritesFromBehindIt) {
    auto longLine = [](int n) { return "long " + std::to_string(n) + std::string(50, '-'); };
    auto shortLine = [](int n) { return "short " + std::to_string(n); };
    ASSERT_EQ(LOGOpen(path.c_str(), 2, 20, "T"), 1);
    for (int n = 1; n <= 16; ++n)  // header and 15 lines fill the first pass
        LOGPrint(2, "%s", longLine(n).c_str());
    std::vector<std::string> body = BodyAfterHeader();
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body[0], "Log File rewind count = 1.");
    EXPECT_EQ(body[1], longLine(16));
    EXPECT_EQ(body.back(), longLine(15)) << "the rest of the first pass stays until the next rewind";

    // The second pass holds 20 lines: the count line, long 16, short 17..34.
    for (int n = 17; n <= 35; ++n)
        LOGPrint(2, "%s", shortLine(n).c_str());
    body = BodyAfterHeader();
    ASSERT_EQ(body.size(), 2u + 1u + 18u) << "count line, short 35, a piece of long 16, short 17..34";
    EXPECT_EQ(body[0], "Log File rewind count = 2.");
    EXPECT_EQ(body[1], shortLine(35));
    EXPECT_EQ(body.back(), shortLine(34));
    EXPECT_EQ(Raw().find("long 15"), std::string::npos) << "the longer first pass was cut off";
    EXPECT_EQ(Lines()[3].substr(TIME_AND_TAG), "----- START OF LOG -----.");
}

TEST_F(LogFile, OpenWithoutPathOrLevelOrFileGivesNoLog) {
    const std::string missingDir = (dir / "none" / "x.log").string();
    struct Case {
        const char *path;
        uint32_t level;
        int result;
    };
    const Case cases[] = {{"", 4, 1}, {nullptr, 4, 1}, {path.c_str(), 0, 1}, {missingDir.c_str(), 4, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        EXPECT_EQ(LOGOpen(c.path, c.level, 20, "T"), c.result);
        LOGPrint(1, "nothing");
        LOGClose();
        EXPECT_TRUE(fs::is_empty(dir));
    }
}

TEST_F(LogFile, SecondOpenLeavesNoticeAndKeepsFirstLog) {
    const std::string other = (dir / "other.log").string();
    struct Case {
        uint32_t firstLevel;
        bool notice;
    };
    for (const Case &c : {Case{2, true}, Case{1, false}}) {
        ASSERT_EQ(LOGOpen(path.c_str(), c.firstLevel, 20, "First"), 1);
        EXPECT_EQ(LOGOpen(other.c_str(), 4, 50, "Second"), 1);
        LOGPrint(3, "dropped: the first level stays");
        std::vector<std::string> body = BodyAfterHeader();
        LOGClose();
        EXPECT_EQ(body, c.notice ? std::vector<std::string>{"Log Recorder: NOTICE - Log File Already Open."}
                                 : std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(other));
    }
}

#if !defined(_WIN32)  // users, links and file modes of POSIX
// A symlink that another user planted in a shared folder such as /tmp used
// to make a root run truncate the link's target. The kernel's own guard
// (fs.protected_symlinks) may be off, as it is in many containers. Changing
// a link's owner needs root.
TEST_F(LogFile, NeverOpensThroughAnotherUsersLinkInAStickyWorldWritableFolder) {
    constexpr uid_t OTHER = 65534;  // nobody
    const fs::path shared = dir / "shared", plain = dir / "plain", victim = dir / "victim";
    for (const fs::path &d : {shared, plain})
        ASSERT_TRUE(fs::create_directory(d));
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);  // as /tmp
    ASSERT_EQ(chmod(plain.c_str(), 0777), 0);    // world-writable, not sticky
    auto plant = [&](const fs::path &link, const fs::path &target, bool other) {
        fs::create_symlink(target, link);
        return !other || lchown(link.c_str(), OTHER, OTHER) == 0;
    };
    if (!plant(shared / "probe", victim, true))
        GTEST_SKIP() << "changing a link's owner needs root";
    ASSERT_TRUE(plant(shared / "theirs", victim, true));
    ASSERT_TRUE(plant(shared / "mine", victim, false));
    ASSERT_TRUE(plant(plain / "theirs", victim, true));
    ASSERT_TRUE(plant(shared / "their-folder", dir, true));
    ASSERT_TRUE(plant(shared / "mine-to-theirs", shared / "theirs", false));
    ASSERT_EQ(link(victim.c_str(), (shared / "hard").c_str()), -1);  // the victim does not exist yet
    struct Case {
        const char *name;
        fs::path path;
        int result;
    };
    const Case cases[] = {
        {"another user's link there", shared / "theirs", 0},
        {"another user's link on the way", shared / "their-folder" / "victim", 0},
        {"the caller's link to another user's link", shared / "mine-to-theirs", 0},
        {"a hard link there: one more name of someone's file", shared / "hard", 0},
        {"the caller's own link there", shared / "mine", 1},
        {"another user's link in a folder that is not sticky", plain / "theirs", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(victim) << "precious"; }
        fs::remove(shared / "hard");
        ASSERT_EQ(link(victim.c_str(), (shared / "hard").c_str()), 0);
        EXPECT_EQ(LOGOpen(c.path.c_str(), 1, 20, "T"), c.result);
        LOGClose();
        std::ifstream in(victim);
        std::string first;
        std::getline(in, first);
        if (c.result == 0)
            EXPECT_EQ(first, "precious");
        else
            EXPECT_NE(first.find("T "), std::string::npos) << "the log went through the link";
    }
}

// LOGOpen in a child that an alarm ends: an open that waits (as one of a
// FIFO without a reader did, for ever) fails the case instead of holding
// the test run. The child's result, or -1 when it did not return.
int LogOpenInChild(const fs::path &path) {
    constexpr unsigned BOUND_S = 10;
    const pid_t child = fork();
    if (child == 0) {
        alarm(BOUND_S);
        _exit(LOGOpen(path.c_str(), 1, 20, "T"));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only a regular file is a log. A FIFO at the path made the open wait for a
// reader for ever; a device or a directory there would be written into or
// truncated. Through the caller's own link, which is followed, the open
// itself happens: then the opened descriptor is what refuses, also when a
// reader waits at the FIFO so that its open for writing succeeds.
TEST_F(LogFile, RefusesAnythingButARegularFileAtOnceAndLeavesItAsItWas) {
    const fs::path fifo = dir / "fifo", folder = dir / "folder";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_TRUE(fs::create_directory(folder));
    fs::create_symlink(fifo, dir / "to-fifo");
    fs::create_symlink(folder, dir / "to-folder");
    fs::create_symlink("/dev/null", dir / "to-null");
    const struct {
        const char *name;
        fs::path path;
    } cases[] = {
        {"a FIFO", fifo},          {"a link to a FIFO", dir / "to-fifo"},
        {"a directory", folder},   {"a link to a directory", dir / "to-folder"},
        {"a device", "/dev/null"}, {"a link to a device", dir / "to-null"},
    };
    for (const bool reader : {false, true}) {
        const int readerFd = reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        ASSERT_EQ(readerFd >= 0, reader);
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (reader ? ", a reader at the FIFO" : ""));
            EXPECT_EQ(LogOpenInChild(c.path), 0);
        }
        char byte = 0;
        if (reader) {
            EXPECT_LE(read(readerFd, &byte, 1), 0) << "something was written into the FIFO";
            close(readerFd);
        }
    }
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_directory(folder) && fs::is_empty(folder));
    EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
}

TEST_F(LogFile, ANewFileGetsMode0644LessTheUmask) {
    const mode_t old = umask(027);
    ASSERT_EQ(LOGOpen(path.c_str(), 1, 20, "T"), 1);
    umask(old);
    LOGClose();
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
}
#endif

// Nothing is truncated before it is known to be a regular file: an existing
// log is still emptied, only after the check.
TEST_F(LogFile, AnExistingFileIsEmptiedBeforeTheNewLog) {
    std::vector<std::string> paths = {path};
#if !defined(_WIN32)
    fs::create_symlink(path, dir / "link");  // the caller's own link, in a folder of its own
    paths.push_back((dir / "link").string());
#endif
    for (const std::string &p : paths) {
        SCOPED_TRACE(p);
        { std::ofstream(path, std::ios::binary) << std::string(10000, 'x') << "\r\n"; }
        ASSERT_EQ(LOGOpen(p.c_str(), 1, 20, "T"), 1);
        LOGClose();
        EXPECT_EQ(BodyAfterHeader(), std::vector<std::string>{"----- END OF LOG -----."});
        EXPECT_EQ(Raw().find('x'), std::string::npos) << "the old text stayed behind the new log";
    }
}

#if defined(_WIN32)
// Only a file on a disk is a log: NUL, the console and a named pipe are not,
// and the open does not wait for the pipe's server.
TEST_F(LogFile, RefusesAnythingButADiskFile) {
    const std::string pipeName = "\\\\.\\pipe\\buslink_log_test_" + std::to_string(GetCurrentProcessId());
    const HANDLE pipe =
        CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    for (const std::string &p : {std::string("NUL"), std::string("CON"), pipeName, dir.string()}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(LOGOpen(p.c_str(), 1, 20, "T"), 0);
        LOGClose();
    }
    DWORD waiting = 0;
    if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) {
        EXPECT_EQ(waiting, 0u) << "the log was written into the pipe";
    }
    CloseHandle(pipe);
}
#endif

TEST_F(LogFile, CallsInAnyOrder) {
    LOGPrint(1, "before any open");
    LOGClose();
    EXPECT_FALSE(fs::exists(path));

    ASSERT_EQ(LOGOpen(path.c_str(), 1, 20, "T"), 1);
    LOGPrint(1, "first file");
    LOGClose();
    LOGClose();
    EXPECT_EQ(BodyAfterHeader(), (std::vector<std::string>{"first file", "----- END OF LOG -----."}));

    ASSERT_EQ(LOGOpen(path.c_str(), 1, 20, "T"), 1);
    EXPECT_EQ(BodyAfterHeader(), std::vector<std::string>{}) << "a new open empties the file";
}

TEST(LogHexText, BytesUntilNinetyCharactersThenDots) {
    std::vector<uint8_t> bytes(30);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(0xA0 + i);
    auto entries = [&](uint32_t n) {
        std::string s;
        char one[8];
        for (uint32_t i = 0; i < n; ++i) {
            std::snprintf(one, sizeof one, "[%02X]", bytes[i]);
            s += one;
        }
        return s;
    };
    struct Case {
        uint32_t count;
        std::string expected;
    };
    const Case cases[] = {
        {0, ""},
        {18, entries(18)},  // a whole data field: 72 characters
        {23, entries(23)},  // 92 characters, nothing left over
        {24, entries(23) + "..."},
        {30, entries(23) + "..."},
    };
    for (const Case &c : cases) {
        char text[LOG_HEX_TEXT_SIZE];
        std::memset(text, '#', sizeof text);
        LOGHexText(bytes.data(), c.count, text);
        EXPECT_EQ(std::string(text), c.expected) << c.count << " bytes";
    }
    char text[LOG_HEX_TEXT_SIZE];
    const uint8_t small[] = {0x00, 0x0F};
    LOGHexText(small, 2, text);
    EXPECT_STREQ(text, "[00][0F]");
}

}  // namespace
