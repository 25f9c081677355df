// Bounded input files and output files that replace their target only when
// all of them was written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "codes.h"
#include "files.h"

namespace tools {
namespace {

using ::testing::HasSubstr;

const StopCheck NEVER = [] { return false; };

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "buslink_files_XXXXXX";
        dir = mkdtemp(pattern.data());
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string file(const std::string &name) const { return dir + "/" + name; }
    void put(const std::string &name, const std::string &text) const { std::ofstream(file(name)) << text; }
    std::string text(const std::string &path) const {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Entries in the folder, temporary files included.
    size_t entries() const {
        size_t n = 0;
        DIR *d = opendir(dir.c_str());
        while (const dirent *e = readdir(d))
            n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        closedir(d);
        return n;
    }
    std::string dir;
};

TEST_F(FilesTest, InputIsBoundedAndOnlyFromRegularFilesOrFifos) {
    put("ten.bin", "0123456789");
    Failure failure;
    std::optional<InputFile> in = readInputFile(file("ten.bin"), 4, false, NEVER, failure);
    ASSERT_TRUE(in) << failure.message;
    EXPECT_EQ(std::string(in->bytes.begin(), in->bytes.end()), "0123");
    EXPECT_EQ(in->size, 10u);  // the true size, for the message about a file too long

    const struct {
        std::string path;
        const char *error;
    } refused[] = {
        {"/dev/zero", "Error: cannot read '/dev/zero': it is a character device, not a regular file"},
        {dir, "it is a directory, not a regular file"},
        {file("missing.bin"), "No such file or directory"},
    };
    for (const auto &c : refused) {
        EXPECT_FALSE(readInputFile(c.path, 100, true, NEVER, failure)) << c.path;
        EXPECT_EQ(failure.exitStatus, EXIT_USAGE);
        EXPECT_THAT(failure.message, HasSubstr(c.error));
    }

    ASSERT_EQ(mkfifo(file("pipe").c_str(), 0600), 0);
    EXPECT_FALSE(readInputFile(file("pipe"), 100, false, NEVER, failure));
    EXPECT_THAT(failure.message, HasSubstr("it is a FIFO, not a regular file"));
    const pid_t writer = fork();
    if (writer == 0) {
        std::ofstream(file("pipe")) << "streamed";
        _exit(0);
    }
    in = readInputFile(file("pipe"), 100, true, NEVER, failure);
    waitpid(writer, nullptr, 0);
    ASSERT_TRUE(in) << failure.message;
    EXPECT_EQ(std::string(in->bytes.begin(), in->bytes.end()), "streamed");
    EXPECT_EQ(in->size, 8u);
}

TEST_F(FilesTest, OutputReplacesTheTargetOnlyWhenComplete) {
    const std::vector<uint8_t> data = {'n', 'e', 'w'};
    // A new file gets the usual permissions; an old one keeps its own, and a
    // symbolic link keeps pointing to the replaced file.
    const mode_t mask = umask(022);
    {
        OutputFile out(NEVER);
        ASSERT_EQ(out.open(file("new.bin")).message, "");
        EXPECT_EQ(out.commit(data).message, "");
    }
    struct stat st {};
    ASSERT_EQ(stat(file("new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    put("old.bin", "old");
    chmod(file("old.bin").c_str(), 0640);
    ASSERT_EQ(symlink("old.bin", file("link.bin").c_str()), 0);
    {
        OutputFile out(NEVER);
        ASSERT_EQ(out.open(file("link.bin")).message, "");
        EXPECT_EQ(out.commit(data).message, "");
    }
    umask(mask);
    EXPECT_EQ(text(file("old.bin")), "new");
    ASSERT_EQ(lstat(file("link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(file("old.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Given up before the commit: nothing changes, nothing is left behind.
    const size_t before = entries();
    {
        OutputFile out(NEVER);
        ASSERT_EQ(out.open(file("old.bin")).message, "");
        EXPECT_EQ(entries(), before + 1);  // the temporary file
    }
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(text(file("old.bin")), "new");
}

// In a sticky world-writable folder (as /tmp) a symlink of another user is
// not followed: it could point the output at any file of the caller's.
// Links of the caller, of root and outside such a folder are.
TEST_F(FilesTest, OutputRefusesAnotherUsersLinkInASharedFolder) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a link to another user needs root";
    put("mine.bin", "mine");
    ASSERT_EQ(mkdir(file("shared").c_str(), 0777), 0);
    ASSERT_EQ(chmod(file("shared").c_str(), 01777), 0);
    ASSERT_EQ(symlink(file("mine.bin").c_str(), file("shared/theirs").c_str()), 0);
    ASSERT_EQ(lchown(file("shared/theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(file("mine.bin").c_str(), file("shared/ours").c_str()), 0);
    ASSERT_EQ(symlink(file("shared/theirs").c_str(), file("via").c_str()), 0);
    const std::vector<uint8_t> data = {'x'};
    const struct {
        const char *name;
        bool written;
    } cases[] = {{"shared/theirs", false}, {"via", false}, {"shared/ours", true}};
    for (const auto &c : cases) {
        OutputFile out(NEVER);
        const Failure f = out.open(file(c.name));
        EXPECT_EQ(f.message.empty(), c.written) << c.name << ": " << f.message;
        if (c.written)
            EXPECT_EQ(out.commit(data).message, "") << c.name;
        else
            EXPECT_THAT(f.message, ::testing::HasSubstr("symbolic link of another user in a shared folder")) << c.name;
    }
    EXPECT_EQ(text(file("mine.bin")), "x");  // only the trusted link wrote
}

// A write that the file system refuses half-way (a full disk; here the file
// size limit) leaves the old file as it was.
TEST_F(FilesTest, AFailedWriteKeepsTheOldFile) {
    put("old.bin", "old content");
    const size_t before = entries();
    const std::vector<uint8_t> big(64 * 1024, 0x5A);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    Failure opened, committed;
    {
        OutputFile out(NEVER);
        opened = out.open(file("old.bin"));
        rlimit small = saved;
        small.rlim_cur = 4096;
        setrlimit(RLIMIT_FSIZE, &small);
        committed = out.commit(big);
        setrlimit(RLIMIT_FSIZE, &saved);
    }
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(opened.message, "");
    EXPECT_EQ(committed.exitStatus, EXIT_FILE);
    EXPECT_EQ(committed.message, "Error: cannot write '" + file("old.bin") + "': File too large");
    EXPECT_EQ(text(file("old.bin")), "old content");
    EXPECT_EQ(entries(), before);
}

TEST_F(FilesTest, OutputErrorsCarryTheSystemsText) {
    ASSERT_EQ(symlink("nowhere.bin", file("dangling.bin").c_str()), 0);
    const struct {
        std::string path;
        bool opens;  // the error comes at the commit
        std::string error;
    } cases[] = {
        {"/dev/full", true, "Error: cannot write '/dev/full': No space left on device"},
        {dir, false, "Error: cannot write '" + dir + "': Is a directory"},
        {file("no/such.bin"), false, "Error: cannot write '" + file("no/such.bin") + "': No such file or directory"},
        {file("dangling.bin"), false, "it is a symbolic link to a file that does not exist"},
    };
    for (const auto &c : cases) {
        OutputFile out(NEVER);
        const Failure opened = out.open(c.path);
        const Failure failure = c.opens ? out.commit({1, 2, 3}) : opened;
        EXPECT_EQ(opened.message.empty(), c.opens) << c.path << ": " << opened.message;
        EXPECT_EQ(failure.exitStatus, EXIT_FILE) << c.path;
        EXPECT_THAT(failure.message, HasSubstr(c.error));
    }
    // A device that takes the bytes is written directly.
    OutputFile out(NEVER);
    ASSERT_EQ(out.open("/dev/null").message, "");
    EXPECT_EQ(out.commit({1, 2, 3}).message, "");
}

}  // namespace
}  // namespace tools
