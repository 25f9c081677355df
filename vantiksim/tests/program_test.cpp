// The vantik-sim program as a process: first line, control input, link,
// images, signals and exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostline.h"

extern char **environ;

namespace vantiksim {
namespace {

namespace fs = std::filesystem;

// vantik-sim with pipes on its standard input, output and error.
struct Program {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    std::string outBuf;

    // With a shell prelude (e.g. "ulimit -f 0") the program runs under
    // /bin/sh, which sets that up and then replaces itself with it.
    explicit Program(std::vector<std::string> args, const std::string &prelude = "") {
        args.insert(args.begin(), VANTIK_SIM_PATH);
        if (!prelude.empty())
            args.insert(args.begin(), {"/bin/sh", "-c", prelude + "; exec \"$0\" \"$@\""});
        int pin[2], pout[2], perr[2];
        if (pipe(pin) != 0 || pipe(pout) != 0 || pipe(perr) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
        posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
        posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
        for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]})
            posix_spawn_file_actions_addclose(&fa, fd);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(pin[0]);
        close(pout[1]);
        close(perr[1]);
        in = pin[1];
        out = pout[0];
        err = perr[0];
    }
    ~Program() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {in, out, err})
            if (fd >= 0)
                close(fd);
    }
    // One line of standard output, without its newline; empty on timeout.
    std::string line(int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (outBuf.find('\n') == std::string::npos) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            pollfd p{out, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return "";
            char buf[4096];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                return "";
            outBuf.append(buf, static_cast<size_t>(n));
        }
        const size_t nl = outBuf.find('\n');
        std::string l = outBuf.substr(0, nl);
        outBuf.erase(0, nl + 1);
        return l;
    }
    std::string ask(const std::string &command) {
        const std::string l = command + "\n";
        if (write(in, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            return "";
        return line();
    }
    std::string errors() {
        std::string s;
        char buf[4096];
        for (ssize_t n; (n = read(err, buf, sizeof buf)) > 0;)
            s.append(buf, static_cast<size_t>(n));
        return s;
    }
    // Exit status, or -1 if it has not ended within timeoutMs.
    int wait(int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/vantiksim-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { fs::remove_all(path); }
};

TEST(Program, RefusesBadStartsWithOneLineAndStatus2) {
    TempDir dir;
    const std::string big = (dir.path / "big.bin").string();
    std::ofstream(big, std::ios::binary) << std::string(300, 'x');  // more than a 24C02 holds
    const std::string fifo = (dir.path / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> cases = {
        {"--no-such-option"},
        {"--eeprom", "0xA1"},
        {"--eeprom", "0xAE"},  // the 8-bit form without --8bit
        {"--eeprom", "0x50:24c02:" + big},
        {"--eeprom", "0x50:24c02:" + dir.path.string()},  // a directory is no image
        {"--eeprom", "0x50:24c02:" + fifo},               // would wait for a writer
        {"--eeprom", "0x50:24c02:/dev/zero"},             // endless
        {"--regs", "0x48:" + big},                        // more than 256 registers
        {"--regs", "0x48", "--eeprom", "0x48"},
        {"--eeprom", "0x50", "--eeprom", "0x50"},
        {"--eeprom", "0x50:24c16", "--eeprom", "0x53"},  // within the 24c16's eight addresses
        {"--link", big},                                 // exists and is no link
    };
    for (const auto &args : cases) {
        Program p(args);
        ASSERT_GT(p.pid, 0);
        EXPECT_EQ(p.wait(), 2) << args.back();
        const std::string e = p.errors();
        EXPECT_EQ(e.rfind("vantik-sim: Error: ", 0), 0u) << e;
        EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
    }
    Program help({"--help"});
    EXPECT_EQ(help.line(), "Usage: vantik-sim [options]");
    EXPECT_EQ(help.wait(), 0);
}

TEST(Program, ServesUntilSignalledThenSavesAndCleansUp) {
    TempDir dir;
    const fs::path image = dir.path / "ee.bin";
    const fs::path link = dir.path / "vantik";
    Program p({"--no-pace", "--link", link.string(), "--eeprom", "0x50:24c02:" + image.string()});
    ASSERT_GT(p.pid, 0);
    const std::string device = p.line();
    EXPECT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    EXPECT_EQ(fs::read_symlink(link), device);

    EXPECT_EQ(p.ask("write 0x50 0x00 1 2 3"), "ok");
    EXPECT_EQ(p.ask("dump 0x50").substr(0, 14), "ok 01 02 03 FF");
    EXPECT_EQ(p.ask("nonsense").rfind("error: ", 0), 0u);

    // End of the control input does not stop the program.
    close(p.in);
    p.in = -1;
    EXPECT_EQ(p.wait(300), -1);
    HostLine host(link.string());
    ASSERT_TRUE(host.ok());
    EXPECT_TRUE(host.handshake());

    kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    std::ifstream in(image, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(saved.size(), 256u);
    EXPECT_EQ(saved.substr(0, 4), std::string("\x01\x02\x03\xFF", 4));

    // The image is loaded by the next start, here with its address in the 8-bit form.
    Program again({"--no-pace", "--8bit", "--eeprom", "0xA0:24c02:" + image.string()});
    ASSERT_FALSE(again.line().empty());
    EXPECT_EQ(again.ask("dump 0xA0").substr(0, 14), "ok 01 02 03 FF");
    kill(again.pid, SIGINT);
    EXPECT_EQ(again.wait(), 0);
}

std::string fileText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Program, RegisterFileImageIsLoadedSetAndSaved) {
    TempDir dir;
    const fs::path image = dir.path / "regs.bin";
    std::ofstream(image, std::ios::binary) << std::string("\x01\x02\x03");
    Program p({"--no-pace", "--regs", "0x48:" + image.string()});
    ASSERT_FALSE(p.line().empty());
    EXPECT_EQ(p.ask("dump 0x48").substr(0, 14), "ok 01 02 03 00");
    EXPECT_EQ(p.ask("reg 0x48 0xFF 0x42 0x43"), "ok");
    EXPECT_EQ(p.ask("dump 0x57"), "error: no EEPROM or register file at 0x57");  // no default EEPROM beside it
    kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    const std::string saved = fileText(image);
    ASSERT_EQ(saved.size(), 256u);
    EXPECT_EQ(saved.substr(0, 4), std::string("\x43\x02\x03\x00", 4));
    EXPECT_EQ(saved[0xFF], '\x42');
}

// A save that cannot be completed (here: no file may grow, as on a full
// disk) is answered with the system's reason and leaves the old image whole;
// at exit it makes the status 1.
TEST(Program, FailedSaveIsAnErrorAndKeepsTheOldImage) {
    TempDir dir;
    const fs::path image = dir.path / "ee.bin";
    std::ofstream(image, std::ios::binary) << std::string(256, '\xAB');
    Program p({"--no-pace", "--eeprom", "0x50:24c02:" + image.string()}, "trap '' XFSZ; ulimit -f 0");
    ASSERT_FALSE(p.line().empty());
    EXPECT_EQ(p.ask("write 0x50 0x00 1 2 3"), "ok");
    EXPECT_EQ(p.ask("save"), "error: cannot save image '" + image.string() + "': File too large");
    kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.errors().find("vantik-sim: Error: cannot save image"), std::string::npos);
    EXPECT_EQ(fileText(image), std::string(256, '\xAB'));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no temporary left
}

// One response line for each line of the control input, whatever it holds:
// a NUL, a line far beyond the limit (not echoed), a last line without its
// newline at the end of the input.
TEST(Program, ControlInputIsAnsweredLineByLine) {
    Program p({"--no-pace"});
    ASSERT_FALSE(p.line().empty());
    const std::string input = std::string("help\0\n", 6) + std::string(1 << 20, 'x') + "\nfirmware 300\nstats";
    for (size_t at = 0; at < input.size();) {
        const ssize_t n = write(p.in, input.data() + at, input.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<size_t>(n);
    }
    close(p.in);
    p.in = -1;
    const std::vector<std::string> expected = {
        "error: invalid byte 0x00 at column 5 (expected a command, see help)",
        "error: line too long",
        "ok",
    };
    for (const std::string &e : expected)
        EXPECT_EQ(p.line(), e);
    EXPECT_EQ(p.line().rfind("ok frames-received=", 0), 0u);
    EXPECT_EQ(p.outBuf, "");
    kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

// A second emulator does not take over the first one's link; on exit each
// removes the link only while it is its own, and a stale one is replaced.
TEST(Program, LinkIsNotTakenOver) {
    TempDir dir;
    const fs::path link = dir.path / "vantik";
    Program first({"--no-pace", "--link", link.string()});
    const std::string device = first.line();
    ASSERT_EQ(fs::read_symlink(link), device);

    // Also through a relative link to the same device.
    const fs::path relative = dir.path / "relative";
    fs::create_symlink(fs::relative(device, dir.path), relative);
    for (const fs::path &taken : {link, relative}) {
        Program second({"--no-pace", "--link", taken.string()});
        EXPECT_EQ(second.wait(), 2) << taken;
        const std::string e = second.errors();
        EXPECT_EQ(e, "vantik-sim: Error: '" + taken.string() + "' is in use: it points to " +
                         fs::read_symlink(taken).string() +
                         ", a device that is open (another vantik-sim's pseudo-terminal?); choose another --link\n");
    }
    EXPECT_EQ(fs::read_symlink(link), device);
    EXPECT_EQ(first.ask("firmware 300"), "ok");
    kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

    // Stale links: dangling, or to a pty that is gone. (Not the first one's:
    // the kernel may free it a moment after the program exits.)
    const fs::path gone = dir.path / "gone";
    fs::create_symlink("/dev/pts/999999", link);
    fs::create_symlink(dir.path / "nothing", gone);
    for (const fs::path &stale : {link, gone}) {
        Program next({"--no-pace", "--link", stale.string()});
        const std::string nextDevice = next.line();
        ASSERT_FALSE(nextDevice.empty()) << next.errors();
        EXPECT_EQ(fs::read_symlink(stale), nextDevice);
        // Made another program's meanwhile: left to it at exit.
        fs::remove(stale);
        fs::create_symlink("/dev/null", stale);
        kill(next.pid, SIGTERM);
        EXPECT_EQ(next.wait(), 0);
        EXPECT_EQ(fs::read_symlink(stale), "/dev/null");
    }
}

}  // namespace
}  // namespace vantiksim
