// vantik-sim: the adapter emulator as a program. See usageText() for the
// options and the control input.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "vantiksim.h"

namespace {

void fail(const std::string &message) { std::fprintf(stderr, "vantik-sim: Error: %s\n", message.c_str()); }

// Answers each line of the control input, one response line each.
void answer(vantiksim::Simulator &sim, vantiksim::AddressForm form,
            const std::vector<vantiksim::ControlLines::Line> &lines) {
    for (const vantiksim::ControlLines::Line &line : lines) {
        const std::string text =
            line.tooLong ? vantiksim::LINE_TOO_LONG : vantiksim::runControlCommand(sim, line.text, form);
        if (text.empty())
            continue;  // a blank or comment line
        const std::string out = text + "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
}

int run(int argc, char **argv) {
    vantiksim::ProgramOptions options;
    std::string message;
    switch (vantiksim::parseOptions(argc, argv, &options, &message)) {
    case 1:
        std::fputs(message.c_str(), stdout);
        return 0;
    case 2:
        fail(message);
        return 2;
    default:
        break;
    }

    // SIGINT and SIGTERM arrive through a signalfd, so that the main loop can
    // wait for them and for the control input at once.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (sigFd < 0) {
        fail("cannot create a signalfd");
        return 2;
    }

    vantiksim::Simulator sim(options.sim);
    std::string error;
    if (!sim.start(&error)) {
        fail(error);
        return 2;
    }
    std::printf("%s\n", sim.devicePath().c_str());
    std::fflush(stdout);

    bool inputOpen = true;
    vantiksim::ControlLines input;
    for (;;) {
        pollfd fds[2] = {{sigFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, inputOpen ? 2 : 1, -1) < 0)
            continue;
        if ((fds[0].revents & POLLIN) != 0)
            break;
        if (inputOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buf[4096];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) {
                answer(sim, options.form, input.feed(std::string_view(buf, static_cast<size_t>(n))));
            } else {
                answer(sim, options.form, input.finish());
                inputOpen = false;  // keep serving: the program may run with stdin from /dev/null
            }
        }
    }
    if (!sim.stop(&error)) {
        fail(error);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Nothing below throws on purpose; what the standard library may throw
    // (out of memory, no thread) ends the program with a message, not an abort.
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        fail(std::string("unexpected failure: ") + e.what());
    } catch (...) {
        fail("unexpected failure");
    }
    return 3;
}
