// The confirmation question.
#include "confirm.h"

#include "platform.h"

namespace tools {

bool shouldConfirm(bool yes, int inFd, int errFd) {
    return !yes && platform::isTerminal(inFd) && platform::isTerminal(errFd);
}

bool confirm(const std::string &what, std::FILE *in, std::FILE *err) {
    std::fprintf(err, "%s\nContinue? [Y/n] ", what.c_str());
    std::fflush(err);
    char line[64];
    if (!std::fgets(line, sizeof line, in))
        return false;
    // The answer's first character decides, as in i2c-tools.
    const char *c = line;
    while (*c == ' ' || *c == '\t')
        ++c;
    return *c == '\n' || *c == '\r' || *c == '\0' || *c == 'y' || *c == 'Y';
}

}  // namespace tools
