// Child processes over fork and exec, read through poll.
#include "child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tools::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Time left until end, cut to whole milliseconds and never below 0, because poll takes a negative
// timeout as a wait without limit.
int msLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The complete line of buffer that contains text, or "".
std::string findLine(const std::string &buffer, const std::string &text) {
    // start moves past each newline, so a last line that is still arriving is not returned.
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = buffer.substr(start, nl - start);
        if (line.find(text) != std::string::npos)
            return line;
    }
    return {};
}

}  // namespace

Child::Child(const std::string &path, const std::vector<std::string> &args) {
    int in[2], out[2], errp[2];
    // O_CLOEXEC closes these descriptors at exec, while the dup2 copies stay open. Without it the
    // child would hold the write end of its own input and never see that input end.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(errp, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(errp[1], STDERR_FILENO);
        // The pointers refer to the strings of path and args, which stay in place until execv; the
        // list must end with a null pointer.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(path.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
        // from the parent; 127 is the shell's status for a command not found.
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(errp[1]);
    // The parent closed its copies of the child's ends above, so that reads report the end of a
    // stream once its last writer is gone.
    inFd = in[1];
    outFd = out[0];
    errFd = errp[0];
}

Child::~Child() {
    // A negative status means wait has not reaped the child. After that the pid may belong to
    // another process and must not be signalled.
    if (status < 0 && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (const int fd : {inFd, outFd, errFd})
        if (fd >= 0)
            ::close(fd);
}

bool Child::pump(int timeoutMs) {
    // poll skips a negative descriptor, so a stream that has ended needs no special case.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    if (outFd < 0 && errFd < 0)
        return false;
    // A timeout or an interrupted poll is not the end of the streams, so the caller may go on.
    if (poll(fds, 2, timeoutMs) <= 0)
        return true;
    std::string *into[2] = {&out, &err};
    int *fd[2] = {&outFd, &errFd};
    for (int i = 0; i < 2; ++i) {
        // A hangup can come with data still in the pipe, so it is read too; the end is taken from
        // read returning 0.
        if (*fd[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[4096];
        const ssize_t n = read(*fd[i], buf, sizeof buf);
        if (n > 0) {
            into[i]->append(buf, static_cast<size_t>(n));
        } else {
            ::close(*fd[i]);
            *fd[i] = -1;
        }
    }
    return outFd >= 0 || errFd >= 0;
}

std::string Child::waitForLine(bool fromStderr, const std::string &text, int timeoutMs) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::string line = findLine(fromStderr ? err : out, text);
        // The text already read is searched before any waiting. Nothing is removed from it, so a
        // second call finds the same line unless the caller clears the buffer.
        if (!line.empty() || msLeft(end) == 0 || !pump(msLeft(end)))
            return line.empty() ? findLine(fromStderr ? err : out, text) : line;
    }
}

void Child::writeInput(const std::string &text) {
    // The text must go out in a single write; a partial one counts as a failure.
    if (write(inFd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("write to child failed");
}

void Child::signal(int sig) { kill(pid, sig); }

bool Child::sleeping() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name may itself contain spaces or brackets, so the last bracket counts: in "12 (a) b) S
    // 1" the state is two characters after it.
    const size_t end = line.rfind(')');  // after the program's name
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// Keeps reading while it waits, because a child blocked on a full pipe would never end. Once the
// status is stored, later calls return it again.
int Child::wait(int timeoutMs) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (status < 0) {
        int raw;
        if (waitpid(pid, &raw, WNOHANG) == pid) {
            // A child ended by SIGTERM (15) gives 143.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (msLeft(end) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &raw, 0);
            status = 128 + SIGKILL;
            break;
        }
        // Waits at most 20 ms at a time, so that an exit without output is noticed soon. With both
        // streams ended pump returns at once, and the sleep keeps the loop from spinning.
        if (!pump(std::min(msLeft(end), 20)))
            usleep(1000);
    }
    // Output written just before the exit may still be in the pipes, so it is read until both
    // streams end.
    while (pump(0)) {
    }
    return status;
}

ProgramRun runProgram(const std::string &path, const std::vector<std::string> &args, int timeoutMs) {
    // The input pipe stays open and empty, so a program that reads its input waits until the
    // timeout.
    Child child(path, args);
    const int status = child.wait(timeoutMs);
    return {status, child.out, child.err};
}

Sim::Sim(const std::string &path, const std::vector<std::string> &args) : child(path, args) {
    constexpr int START_MS = 10000;
    const std::string line = child.waitForLine(false, "/dev/", START_MS);
    // The exception destroys child, which kills the process.
    if (line.empty())
        throw std::runtime_error("vantik-sim did not start: " + child.err);
    device = line;
    // Otherwise control could take the start line for an answer.
    child.out.clear();
}

Sim::~Sim() {
    // Ends it through SIGTERM, since the destructor of child would use SIGKILL and the images
    // would not be saved.
    if (!stopped)
        stop();
}

std::string Sim::control(const std::string &command) {
    constexpr int ANSWER_MS = 5000;
    // Leftover output is dropped before the command is sent, so the first complete line is the
    // answer.
    child.out.clear();
    child.writeInput(command + "\n");
    const std::string line = child.waitForLine(false, "", ANSWER_MS);  // "" matches the first complete line
    child.out.clear();
    return line;
}

int Sim::stop() {
    constexpr int STOP_MS = 10000;
    stopped = true;
    child.signal(SIGTERM);
    return child.wait(STOP_MS);
}

int freeTcpPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port number asks the kernel to choose a free one, which getsockname then reads.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw std::runtime_error("no free TCP port");
    close(fd);
    return ntohs(a.sin_port);
}

namespace {

// Whether something listens on 127.0.0.1:port, from the kernel's table, so
// that the check itself makes no connection (which ser2net would answer by
// opening the device).
bool listening(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char want[32];
    // The table holds address and port in hex, the address bytes reversed on a little-endian
    // machine: port 2217 is 0100007F:08A9. State 0A below means listening.
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == want && state == "0A")
            return true;
    }
    return false;
}

}  // namespace

std::string Ser2net::program() {
    for (const char *path : {"/usr/sbin/ser2net", "/usr/bin/ser2net"})
        if (access(path, X_OK) == 0)
            return path;
    return "";
}

Ser2net::Ser2net(const std::string &device, bool charDelay) : rawPort(freeTcpPort()), telnetPort(freeTcpPort()) {
    // The raw port's line is set here; the RFC 2217 port's client sets its
    // own. local: the emulator's pty has no modem lines to wait for.
    const std::string line = "connector: serialdev," + device +
                             ",19200n81,local\n  options:\n    chardelay: " + (charDelay ? "true" : "false") + "\n";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // ser2net starts.
    std::ofstream(dir.file("ser2net.yaml"))
        << "connection: &raw\n  accepter: tcp,127.0.0.1," << rawPort << "\n  " << line
        << "connection: &rfc2217\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << telnetPort << "\n  " << line;
    // -n: in the foreground; -u: no UUCP lock files, which need /var/lock.
    // Without the sanitizer runtime that tests of programs loading our
    // preload put in the environment: ser2net hangs with it. env execs
    // ser2net in its own place, so the child's pid stays ser2net's.
    child = std::make_unique<Child>(
        "/usr/bin/env", std::vector<std::string>{"-u", "LD_PRELOAD", "-u", "ASAN_OPTIONS", program(), "-n", "-u", "-c",
                                                 dir.file("ser2net.yaml"), "-P", dir.file("ser2net.pid")});
    constexpr int START_MS = 10000;
    const auto end = Clock::now() + std::chrono::milliseconds(START_MS);
    while (!(listening(rawPort) && listening(telnetPort))) {
        if (Clock::now() > end)
            throw std::runtime_error("ser2net did not start: " + child->err);
        // Serves as the pause between checks and collects the error output for the message above.
        child->pump(20);
    }
}

void Ser2net::kill() {
    child->signal(SIGKILL);
    // Reaps the process, so that the destructor of Child does not signal its pid again.
    child->wait(10000);
}

TempDir::TempDir(const std::string &prefix) {
    // mkdtemp writes the chosen name over the X characters, so it needs a string it can change.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    where = mkdtemp(pattern.data());
}

TempDir::~TempDir() { std::system(("rm -rf '" + where + "'").c_str()); }

std::vector<uint8_t> readBytes(const std::string &path) {
    // A file that cannot be opened gives an empty result, as an empty file does.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string &path, const std::vector<uint8_t> &data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());
}

std::string readText(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    // The standard fixes the output of this generator, so a seed gives the same bytes on every
    // platform; the low 8 bits of each number are kept.
    std::mt19937 gen(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t &b : bytes)
        b = static_cast<uint8_t>(gen());
    return bytes;
}

}  // namespace tools::testing
