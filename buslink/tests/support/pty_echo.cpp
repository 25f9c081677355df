// A pseudo-terminal that sends back every byte it receives: the peer of the
// Windows library's serial port tests under Wine. `pty_echo LINK` points
// LINK at its slave side, prints the slave's path and echoes until SIGINT or
// SIGTERM, then removes LINK.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "pty.h"

namespace {

volatile sig_atomic_t Stop = 0;

void OnStop(int) { Stop = 1; }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pty_echo LINK\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    TestPty pty;
    // Held open, so that the master does not see a hang-up while the
    // program under test has the port closed.
    int keep = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    unlink(argv[1]);
    if (keep < 0 || symlink(pty.slavePath().c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "pty_echo: cannot make %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::printf("%s\n", pty.slavePath().c_str());
    std::fflush(stdout);
    while (!Stop) {
        std::vector<uint8_t> bytes = pty.readFor(100);
        if (!bytes.empty())
            pty.write(bytes);
    }
    unlink(argv[1]);
    close(keep);
    return 0;
}
