/*
 * Opens a pseudo-terminal, publishes its slave path through the environment and moves bytes over
 * the master. The master is non-blocking, so reads end when nothing waits and writes poll for
 * room. After hangUp the descriptor is -1, which the other methods check or pass to poll.
 */
#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

TestPty::TestPty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0)
        throw std::runtime_error("ptsname_r failed");
    slavePath_ = name;
    termios tio{};
    tcgetattr(master_, &tio);
    // Without raw mode the terminal would echo input and translate bytes such as CR and LF.
    cfmakeraw(&tio);
    tcsetattr(master_, TCSANOW, &tio);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

TestPty::~TestPty() {
    if (exportedCom_ != 0)
        unsetenv(("BUSLINK_COM" + std::to_string(exportedCom_)).c_str());
    if (master_ >= 0)
        close(master_);
}

void TestPty::exportAs(int comNo) {
    exportedCom_ = comNo;
    setenv(("BUSLINK_COM" + std::to_string(comNo)).c_str(), slavePath_.c_str(), 1);
}

void TestPty::hangUp() {
    if (master_ >= 0)
        close(master_);
    // Keeps the destructor from closing the same descriptor number twice.
    master_ = -1;
}

void TestPty::write(const std::vector<uint8_t> &bytes) {
    if (master_ < 0)
        return;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            // The buffer is full until the slave side reads, so this waits up to 100 ms and tries
            // again; write returns once all bytes are taken.
            pollfd p{master_, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

std::vector<uint8_t> TestPty::readAvailable() {
    std::vector<uint8_t> out;
    if (master_ < 0)
        return out;
    uint8_t buf[256];
    for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        // Covers both an empty buffer and a read error, such as when no slave is open.
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::vector<uint8_t> TestPty::readFor(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    // poll ignores a negative descriptor, so after hangUp this waits out timeoutMs and the result
    // is empty.
    poll(&p, 1, timeoutMs);
    return readAvailable();
}
