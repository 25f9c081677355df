// Progress of a long operation on standard error: a bar redrawn in place on
// a terminal, plain lines every tenth otherwise, or nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace tools {

class Progress {
public:
    enum class Mode { Bar, Lines, None };

    // Bar when stream is a terminal, else Lines; None when quiet.
    static Mode modeFor(std::FILE *stream, bool quiet);

    Progress(std::FILE *stream, Mode mode, std::string label, uint64_t total);
    void update(uint64_t done);
    // Also tells every update to listener (a window's progress bar), in
    // any mode; None then shows nothing else.
    void setListener(std::function<void(uint64_t done)> listener);
    // Prints a line of its own (a warning), clearing the bar first; the bar
    // comes back with the next update.
    void note(const std::string &line);
    // Ends the bar's line.
    void finish();
    uint64_t elapsedMs() const;

private:
    std::FILE *stream;
    Mode mode;
    std::string label;
    uint64_t total;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastDraw;
    unsigned lastTenth = 0;
    bool drawn = false;
    bool escapes = true;  // the terminal clears a line on ESC [ K
    size_t drawnWidth = 0;
    std::function<void(uint64_t)> listener;
    // Takes the cursor back to the line's start, the bar's text cleared.
    void clearLine();
};

}  // namespace tools
