/*
 * Runs the adapter emulator for tests, as an object in this process or as a spawned program, and
 * steps the library's clock against it. Either way Start puts the device path in BUSLINK_COM1, so
 * it has to come before the port is opened. The spawned program is driven by text lines over two
 * pipes.
 */
#include "robust_adapter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "pump.h"
#include "vantiksim.h"

extern char **environ;

// Defined here, where Simulator is a complete type, as the unique_ptr member needs to destroy it.
InProcessAdapter::InProcessAdapter() = default;
InProcessAdapter::~InProcessAdapter() = default;

bool InProcessAdapter::Start() {
    vantiksim::Options o;
    o.pace = false;
    sim = std::make_unique<vantiksim::Simulator>(o);
    std::string error;
    if (!sim->start(&error))
        return false;
    setenv("BUSLINK_COM1", sim->devicePath().c_str(), 1);
    return true;
}

void InProcessAdapter::Vanish() {
    if (sim)
        sim->stop();
}

bool InProcessAdapter::SetSilent(bool on) {
    sim->setSilent(on);
    return true;
}

ChildAdapter::~ChildAdapter() { Vanish(); }

std::string ChildAdapter::Line() {
    std::string line;
    char c = 0;
    // Byte by byte, so nothing after the newline is consumed; end of file or an error also ends
    // the line, perhaps empty.
    while (read(answers, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

bool ChildAdapter::Start() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char program[] = VANTIK_SIM_PATH;
    char noPace[] = "--no-pace";
    char *argv[] = {program, noPace, nullptr};
    const int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of out[1] closed, a child that dies gives Line() end of file instead
    // of a read that blocks forever.
    close(in[0]);
    close(out[1]);
    control = in[1];
    answers = out[0];
    if (rc != 0) {
        pid = -1;
        return false;
    }
    const std::string device = Line();  // the program's first line names its device
    if (device.empty())
        return false;
    setenv("BUSLINK_COM1", device.c_str(), 1);
    return true;
}

void ChildAdapter::Vanish() {
    // kill() with -1 would signal every process it may; resetting pid and descriptors makes a
    // second call harmless.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
    for (int *fd : {&control, &answers}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

bool ChildAdapter::SetSilent(bool on) {
    const std::string command = on ? "silent on\n" : "silent off\n";
    if (write(control, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
        return false;
    return Line() == "ok";
}

void TestTick() {
    PumpManual(TEST_TICK_MS, TEST_TICK_MS);
    usleep(1000);
}

bool TestTickUntil(const std::function<bool()> &done, uint64_t ms) {
    // done() is checked before each tick; ms rounds up to whole ticks, so 120 gives three, 150 ms.
    for (uint64_t t = 0; t < ms; t += TEST_TICK_MS) {
        if (done())
            return true;
        TestTick();
    }
    return done();
}
