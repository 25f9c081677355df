// The confirmation question: when it is asked and how answers are read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "confirm.h"

namespace tools {
namespace {

// Each case reads its answer from a temporary file and catches the question in memory, so no
// terminal is needed. An empty line counts as yes, while "" ends the input at once and counts as
// no.
TEST(Confirm, AnswersAsI2cToolsReadThem) {
    const struct {
        const char *input;
        bool yes;
    } cases[] = {
        {"y\n", true},  {"Y\n", true},  {"yes\n", true}, {"\n", true},   {"  y\n", true},
        {"n\n", false}, {"N\n", false}, {"no\n", false}, {"q\n", false}, {"", false},  // end of input: no
    };
    for (const auto &c : cases) {
        std::FILE *in = std::tmpfile();
        std::fputs(c.input, in);
        // Writing leaves the position at the end. Without the rewind, confirm would meet end of
        // input in each case.
        std::rewind(in);
        char *asked = nullptr;
        size_t askedSize = 0;
        std::FILE *err = open_memstream(&asked, &askedSize);
        EXPECT_EQ(confirm("About to write 4 bytes to 0x50.", in, err), c.yes) << c.input;
        // The stream must be closed before asked is read: only a flush or close brings the pointer
        // and size up to date. The buffer then belongs to the test, hence the free.
        std::fclose(err);
        EXPECT_STREQ(asked, "About to write 4 bytes to 0x50.\nContinue? [Y/n] ");
        std::free(asked);
        std::fclose(in);
    }
}

TEST(Confirm, AskedOnlyOnATerminalWithoutYes) {
    const int pty = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(pty, 0);
    grantpt(pty);
    unlockpt(pty);
    // The terminal side can be opened only after grantpt and unlockpt. O_NOCTTY keeps it from
    // becoming the controlling terminal of the test process.
    const int tty = open(ptsname(pty), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_TRUE(shouldConfirm(false, tty, tty));
    EXPECT_FALSE(shouldConfirm(true, tty, tty));          // -y
    EXPECT_FALSE(shouldConfirm(false, pipeFds[0], tty));  // input from a script
    EXPECT_FALSE(shouldConfirm(false, tty, pipeFds[1]));  // errors to a file
    for (const int fd : {tty, pty, pipeFds[0], pipeFds[1]})
        close(fd);
}

}  // namespace
}  // namespace tools
