/*
 * Creates the master side of a pseudo-terminal in raw mode and hands it out with the slave's path,
 * which the host opens.
 */
#include "pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantiksim {

bool openPty(Pty *pty, std::string *error) {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0) {
        *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    pty->master = fd;
    pty->slavePath = name;
    return true;
}

void closePty(Pty *pty) {
    if (pty->master >= 0)
        close(pty->master);
    // Makes a second call harmless: the descriptor number may belong to another file by then.
    pty->master = -1;
}

}  // namespace vantiksim
