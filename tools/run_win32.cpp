// buslink run on Windows: programs there do not open /dev/i2c-N, and the
// system has no preloading.
#include "run.h"

namespace tools::run {

const bool AVAILABLE = false;

bool realBus(unsigned) { return false; }

std::string preloadLibrary(std::string &looked) {
    looked.clear();
    return {};
}

std::string notPreloadable(const std::string &) { return {}; }

int execProgram(const std::vector<std::string> &, const std::vector<std::pair<std::string, std::string>> &,
                std::string &error) {
    error = "buslink run needs Linux";
    return 126;
}

}  // namespace tools::run
