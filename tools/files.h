// The files the buslink program reads and writes. Input is read with a
// bound, from regular files (or a FIFO where the command streams it), so
// that a device such as /dev/zero cannot fill the memory. Output replaces
// its target only once every byte is on the disk: a full disk or a failing
// device is an error, never a short file reported as written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace tools {

// Asked between two blocking system calls: true stops the work (Ctrl-C).
using StopCheck = std::function<bool()>;

// "-" as a FILE: standard input where a file is read, standard output where
// one is written, as in most tools.
constexpr const char *STANDARD_STREAM = "-";

// True when path is "-" or names the file that standard output is (such as
// /dev/stdout, or the file it is redirected to): a program writing there
// must keep its messages off standard output.
bool isStandardOutput(const std::string &path);

// How messages name path: "standard input" or "standard output" for "-"
// (output tells which), else the path in quotes.
inline std::string fileText(const std::string &path, bool output) {
    if (path == STANDARD_STREAM)
        return output ? "standard output" : "standard input";
    return "'" + path + "'";
}

struct InputFile {
    std::vector<uint8_t> bytes;  // at most the limit given
    uint64_t size = 0;           // the file's size; for a FIFO the bytes read
};

// Reads at most limit bytes of path ("-": standard input). Anything but a
// regular file is refused, and a FIFO (a pipe) too unless allowFifo. nullopt on failure, with failure set:
// EXIT_USAGE and the system's text, or EXIT_INTERRUPTED when stop said so.
std::optional<InputFile> readInputFile(const std::string &path, uint64_t limit, bool allowFifo, const StopCheck &stop,
                                       Failure &failure);

// One output file. A regular target (or one that does not exist yet) is
// written to a temporary file in the same folder, which replaces the target
// only when it has been written, flushed to the disk and closed without an
// error; a symbolic link to a regular file keeps pointing to the new file.
// A device or FIFO is written directly, every write and the close checked,
// and so is standard output ("-", or a path that names it): replacing the
// file it is redirected to would leave the shell's descriptor on the old one.
class OutputFile {
public:
    explicit OutputFile(StopCheck stop);
    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Checks that path can be written and makes the temporary file (or opens
    // the device), before any long work. The result's message is empty when
    // ready; else it is the error (EXIT_FILE with the system's text, or
    // EXIT_INTERRUPTED).
    Failure open(const std::string &path);
    // Writes data and puts the file in place; the result as for open. After
    // an error the target is as it was (a device may hold part of data).
    Failure commit(const std::vector<uint8_t> &data);

private:
    StopCheck stop;
    std::string path;    // as the user gave it, for messages
    std::string target;  // what the temporary file replaces
    std::string temp;    // the temporary file; empty when writing directly
    int fd = -1;
    unsigned mode = 0;  // permissions the replacing file gets
    Failure fail(const std::string &what, int error);
    void discard();
};

}  // namespace tools
