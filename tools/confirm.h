// The question asked on a terminal before a command writes to the bus, as
// i2c-tools ask it unless -y is given.
#pragma once

#include <cstdio>
#include <string>

namespace tools {

// True when the user should be asked: -y was not given and both standard
// input and standard error are terminals. A script, a pipe or a service
// runs without the question, as i2c-tools do with -y.
bool shouldConfirm(bool yes, int inFd, int errFd);

// Writes what (one or more lines saying what will be written where) and
// "Continue? [Y/n] " to err, and reads one line from in. An empty answer or
// one starting with y or Y means yes; anything else, and the end of the
// input, means no.
bool confirm(const std::string &what, std::FILE *in, std::FILE *err);

}  // namespace tools
