// What buslink run needs of the system: the real I2C buses there are, the
// preload library, and starting the program with it. One file per system
// (run_posix.cpp, run_win32.cpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tools::run {

// False where the system has no preloading (Windows): buslink run refuses.
extern const bool AVAILABLE;

// True when the machine has a real bus n: /dev/i2c-n or /dev/i2c/n exists.
bool realBus(unsigned n);

// The preload library: beside the installed program (../lib), else the one
// of the build the program comes from; "" when neither is there, and
// looked says where it looked.
std::string preloadLibrary(std::string &looked);

// Why program cannot take a preloaded library ("is statically linked",
// "is set-user-ID root"), or "" when it can or cannot be told. program is
// found as execvp finds it.
std::string notPreloadable(const std::string &program);

// Replaces this process with args[0] (found on PATH), its environment
// changed by env (name, value), signals as the program found them. Returns
// only when that failed: the exit status a shell gives (127 not found, 126
// not runnable) and the error in error.
int execProgram(const std::vector<std::string> &args, const std::vector<std::pair<std::string, std::string>> &env,
                std::string &error);

}  // namespace tools::run
