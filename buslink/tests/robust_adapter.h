// Helpers of the robustness tests: the adapter emulator in this process or
// as the vantik-sim program in a child process (both on a pseudo-terminal
// that BUSLINK_COM1 names), and ticks of the library on the manual clock
// that leave the emulator, which runs in real time, a moment to answer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vantiksim {
class Simulator;
}

class TestAdapter {
public:
    virtual ~TestAdapter() = default;
    // Starts serving, pacing off, and points BUSLINK_COM1 at the device.
    virtual bool Start() = 0;
    // Stops or kills it: the pseudo-terminal's master side closes.
    virtual void Vanish() = 0;
    // Answers nothing while on.
    virtual bool SetSilent(bool on) = 0;
};

class InProcessAdapter : public TestAdapter {
public:
    InProcessAdapter();
    ~InProcessAdapter() override;
    bool Start() override;
    void Vanish() override;
    bool SetSilent(bool on) override;

private:
    std::unique_ptr<vantiksim::Simulator> sim;
};

// vantik-sim at VANTIK_SIM_PATH, driven through its control input.
class ChildAdapter : public TestAdapter {
public:
    ~ChildAdapter() override;
    bool Start() override;
    void Vanish() override;  // SIGKILL
    bool SetSilent(bool on) override;

private:
    pid_t pid = -1;
    int control = -1;  // the program's standard input
    int answers = -1;  // its standard output
    std::string Line();
};

constexpr uint64_t TEST_TICK_MS = 50;

// One tick of the library's time, then a millisecond of real time.
void TestTick();
// Ticks until done() holds or ms of library time have passed; done() at the end.
bool TestTickUntil(const std::function<bool()> &done, uint64_t ms);
