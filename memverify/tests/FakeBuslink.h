// A stand-in for libbuslink in tests of the wrapper: scripted results, a
// record of every call, and notifications delivered through a message queue
// whose descriptor wakes the waiting thread, as the real queue's does.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <buslink/buslink.h>

namespace fakelib {

struct Library {
    std::deque<uint32_t> Results;        // results of the next I2C calls; 0 once empty
    std::vector<std::string> Calls;      // each call with its arguments
    I2CLinkParams OpenParams{};          // the record as I2COpen saw it
    I2CCallBackProc CallBack = nullptr;  // from the last I2COpen
    I2CLinkParams Status{};              // what I2CGetStatus copies out
    int WindowsAlive = 0;
};

extern Library Lib;
void Reset();
// The queue will run CallBack(code) once ms have passed.
void NotifyAfter(int ms, uint32_t code);

}  // namespace fakelib
