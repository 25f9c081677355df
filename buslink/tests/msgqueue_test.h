// What the queue's tests share: recording window and timer procedures and
// a fixture on the manual clock that cleans up its windows and timers.
#pragma once

#include <buslink/msgqueue.h>

#include "clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline std::vector<std::string> Calls;

// Window procedures name their window by the context text.
inline void RecordWnd(MSGWnd, uint32_t message, uintptr_t wParam, intptr_t lParam, void *context) {
    Calls.push_back(std::string(static_cast<const char *>(context)) + ":" + std::to_string(message) + "(" +
                    std::to_string(wParam) + "," + std::to_string(lParam) + ")");
}

inline void RecordTimer(const char *name) { Calls.push_back(std::string(name) + "@" + std::to_string(CLKNowMs())); }
inline void TimerA() { RecordTimer("A"); }
inline void TimerB() { RecordTimer("B"); }

// Takes everything without running it.
inline void Drain() {
    MSGMessage m;
    for (int i = 0; i < 20000 && MSGPeekMessage(&m); ++i) {
    }
}

class Queue : public ::testing::Test {
protected:
    void SetUp() override {
        CLKUseManual(true);
        Calls.clear();
    }
    void TearDown() override {
        for (uint32_t id : timers)
            MSGKillTimer(id);
        for (MSGWnd w : windows)
            MSGDestroyWindow(w);
        Drain();
        CLKUseManual(false);
    }

    MSGWnd Window(const char *name) {
        MSGWnd w = MSGCreateWindow(RecordWnd, const_cast<char *>(name));
        EXPECT_NE(w, nullptr);
        windows.push_back(w);
        return w;
    }
    uint32_t Timer(uint32_t periodMs, MSGTimerProc proc) {
        uint32_t id = MSGSetTimer(periodMs, proc);
        EXPECT_NE(id, 0u);
        timers.push_back(id);
        return id;
    }

    std::vector<MSGWnd> windows;
    std::vector<uint32_t> timers;
};

using Texts = std::vector<std::string>;
