// A stand-in for CVantik in tests of the dialog: it records the calls that
// reach the adapter and answers them from a script, with no link at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include <buslink/buslink.h>

namespace fake {

enum class Op { Open, Close, MasterTx, MasterTxRx, GetMasterRxMsg };

struct Call {
    Op Kind;
    uint8_t SlaveAddr = 0;
    std::vector<uint8_t> Tx;  // the bytes handed over
    uint32_t Length = 0;      // RxLength of MasterTxRx, MaxLength of GetMasterRxMsg
    uint8_t Stop = 0;
    uint32_t Result = 0;
    std::chrono::steady_clock::time_point At;
};

struct VantikScript {
    std::vector<Call> Calls;
    // Results of the next Open, MasterTx and MasterTxRx calls; once empty they
    // succeed (0x111, 0x118, 0x119).
    std::deque<uint32_t> Results;
    // What GetMasterRxMsg delivers (at most MaxLength of it).
    std::vector<uint8_t> RxData;
    I2CLinkParams OpenParams{};
    // Runs inside each Open, MasterTx and MasterTxRx, as a wait would.
    std::function<void()> DuringCall;
};

extern VantikScript Script;
void Reset();

}  // namespace fake
