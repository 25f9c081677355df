// Child processes for tests and the benchmark: the buslink program and the
// adapter emulator, with pipes on their standard streams; and the files
// they work on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tools::testing {

class Child {
public:
    // Starts path with args; standard input, output and error are pipes.
    Child(const std::string &path, const std::vector<std::string> &args);
    ~Child();  // kills the child if it still runs
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Reads what has arrived within timeoutMs; false once both streams ended.
    bool pump(int timeoutMs);
    // Waits until stdout (or stderr) holds a complete line containing text;
    // returns that line, or "" after timeoutMs.
    std::string waitForLine(bool fromStderr, const std::string &text, int timeoutMs);
    void writeInput(const std::string &text);
    void signal(int sig);
    // True while the child sleeps in a system call (state S in /proc).
    bool sleeping() const;
    // Waits for the end (killing the child after timeoutMs) and returns the
    // exit status, or 128 + signal number.
    int wait(int timeoutMs);

    std::string out;
    std::string err;

private:
    pid_t pid = -1;
    int inFd = -1, outFd = -1, errFd = -1;
    int status = -1;
};

struct ProgramRun {
    int exitStatus;
    std::string out;
    std::string err;
};

// Runs a program to its end.
ProgramRun runProgram(const std::string &path, const std::vector<std::string> &args, int timeoutMs);

// The emulator, started with args; devicePath is the first line it prints.
class Sim {
public:
    Sim(const std::string &path, const std::vector<std::string> &args);
    ~Sim();
    const std::string &devicePath() const { return device; }
    // A control command and its response line.
    std::string control(const std::string &command);
    // Stops it with SIGTERM (which saves its EEPROM images) and returns its exit status.
    int stop();

private:
    Child child;
    std::string device;
    bool stopped = false;
};

// A folder of its own under the test's temporary folder, removed with its
// contents at the end.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "buslink_tools");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return where + "/" + name; }
    const std::string &path() const { return where; }

private:
    std::string where;
};

// ser2net in the foreground in front of a device (the emulator's pty), on
// 127.0.0.1 only: a raw port and an RFC 2217 port, each on a free TCP port,
// its configuration in a folder of its own.
class Ser2net {
public:
    // The program, or "" when it is not installed.
    static std::string program();
    // charDelay: ser2net's own default, which holds what the device sends
    // for two character times (at least 1 ms) to gather it into fewer
    // packets; off, each turn of the line goes out at once.
    explicit Ser2net(const std::string &device, bool charDelay = false);
    std::string tcpUrl() const { return "tcp://127.0.0.1:" + std::to_string(rawPort); }
    std::string rfc2217Url() const { return "rfc2217://127.0.0.1:" + std::to_string(telnetPort); }
    // Ends it at once (SIGKILL), as a crash or a pulled cable would.
    void kill();

private:
    TempDir dir{"buslink_ser2net"};
    int rawPort = 0, telnetPort = 0;
    std::unique_ptr<Child> child;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freeTcpPort();

std::vector<uint8_t> readBytes(const std::string &path);
void writeBytes(const std::string &path, const std::vector<uint8_t> &data);
std::string readText(const std::string &path);
// n bytes from a seeded generator, the same for the same seed.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed);

}  // namespace tools::testing
