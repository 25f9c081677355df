// Progress reports.
#include "progress.h"

#include <algorithm>

#include "format.h"
#include "platform.h"

namespace tools {

namespace {

// A bar redraws at most this often.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(200);

}  // namespace

// Quiet wins over the terminal test. Output sent to a file or pipe gets whole lines, free of
// carriage returns and escape sequences.
Progress::Mode Progress::modeFor(std::FILE *stream, bool quiet) {
    if (quiet)
        return Mode::None;
    return platform::isTerminal(fileno(stream)) ? Mode::Bar : Mode::Lines;
}

// lastDraw copies start, which works because start is declared before it in the class; members are
// initialised in that order.
Progress::Progress(std::FILE *s, Mode m, std::string l, uint64_t t)
    : stream(s), mode(m), label(std::move(l)), total(t), start(std::chrono::steady_clock::now()), lastDraw(start) {
    if (mode == Mode::Bar)
        escapes = platform::enableTerminalEscapes(stream);
}

void Progress::clearLine() {
    if (escapes)
        std::fputs("\r\033[K", stream);
    else  // overwritten with spaces where the console knows no escapes
        std::fprintf(stream, "\r%*s\r", static_cast<int>(drawnWidth), "");
}

uint64_t Progress::elapsedMs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

void Progress::setListener(std::function<void(uint64_t)> l) { listener = std::move(l); }

void Progress::update(uint64_t done) {
    if (listener)
        listener(done);
    const auto now = std::chrono::steady_clock::now();
    if (mode == Mode::Bar) {
        // Only an unfinished bar that is on the screen and under 200 ms old is skipped. The last
        // update is therefore drawn however soon it comes, and so is the first one after a note.
        if (done < total && drawn && now - lastDraw < REDRAW_INTERVAL)
            return;
        const std::string text = progressText(label, done, total, elapsedMs(), true);
        // Written over the last one, the rest of the line cleared after it.
        std::fprintf(stream, "\r%s", text.c_str());
        if (escapes)
            std::fputs("\033[K", stream);
        else if (text.size() < drawnWidth)
            std::fprintf(stream, "%*s", static_cast<int>(drawnWidth - text.size()), "");
        // Keeps the widest text since the last note. After 45 characters, a text of 40 gets 5
        // spaces, and clearLine() still blanks all 45.
        drawnWidth = std::max(drawnWidth, text.size());
        std::fflush(stream);
        lastDraw = now;
        drawn = true;
    } else if (mode == Mode::Lines) {
        // Multiplying first keeps the tenths: 256 of 1024 gives 2560 / 1024 = 2. A total of 0
        // counts as complete. As lastTenth starts at 0, nothing is printed before the first tenth
        // is reached.
        const unsigned tenth = total ? static_cast<unsigned>(done * 10 / total) : 10;
        if (tenth == lastTenth)
            return;
        lastTenth = tenth;
        std::fprintf(stream, "%s\n", progressText(label, done, total, elapsedMs(), false).c_str());
        std::fflush(stream);
    }
}

void Progress::note(const std::string &line) {
    if (mode == Mode::Bar && drawn)
        clearLine();
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
    // The note has moved the cursor to an empty line, so the next update draws at once and has no
    // older text to cover.
    drawn = false;
    drawnWidth = 0;
}

void Progress::finish() {
    // Without a bar on the current line, as after a note or an earlier finish(), no newline is
    // added, which avoids a blank line.
    if (mode == Mode::Bar && drawn)
        std::fputc('\n', stream);
    drawn = false;
}

}  // namespace tools
