// The pseudo-terminal the emulator serves: it keeps the master side, the
// host opens the slave side as its serial port.
#ifndef VANTIKSIM_PTY_H
#define VANTIKSIM_PTY_H

#include <string>

namespace vantiksim {

struct Pty {
    int master = -1;        // non-blocking, raw
    std::string slavePath;  // "/dev/pts/N"
};

bool openPty(Pty *pty, std::string *error);
void closePty(Pty *pty);

}  // namespace vantiksim

#endif
