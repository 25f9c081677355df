// What ends a wait of the wrapper besides its code, the same under every
// toolkit: a CVantik::Close meanwhile, or a link whose status has not moved
// for VantikQuietLimitMs.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "Vantik.h"

class VantikWaitGuard {
public:
    VantikWaitGuard();

    // 0 while the wait goes on, else its result: CurrentEvent,
    // I2C_ERR_NOT_OPEN after a close, I2C_NOT_RESPONDING after the quiet limit.
    uint32_t Outcome();
    // How long the loop may sleep between two looks, in milliseconds.
    int LookIntervalMs() const;

private:
    using StatusPart = std::array<unsigned char, sizeof(I2CLinkParams) - offsetof(I2CLinkParams, MasterStatus)>;
    static StatusPart LinkStatus();

    uint32_t m_CloseCount;                               // CVantik::Close's count when the wait began
    StatusPart m_Seen;                                   // the link's status part at the last change
    std::chrono::steady_clock::time_point m_LastChange;  // when it last changed
    std::chrono::steady_clock::time_point m_NextLook;    // when the status is looked at next
};
