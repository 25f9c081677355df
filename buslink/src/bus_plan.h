// The plan of a transfer: which library operations run a sequence of
// messages joined by repeated starts. Pure; used by BusTransfer and exported
// as BusPlanTransfer so that every program and binding plans alike.
#pragma once

#include <cstdint>
#include <vector>

#include <buslink/bus.h>

struct BusPlan {
    uint32_t Code = BUS_OK;      // BUS_OK, or why the messages cannot be done
    uint32_t FailedMessage = 0;  // the message refused, when Code is not BUS_OK
    std::vector<BusStep> Steps;
};

BusPlan BusPlanMessages(const BusMessage *messages, uint32_t count, const BusLimits &limits);

// The firmware version from which the adapter combines write-then-read and
// lets another message follow a read.
constexpr uint32_t BUS_FIRMWARE_2 = 200;
// The longest write the combined write-then-read command carries.
constexpr uint32_t BUS_MAX_COMBINED_WRITE = 12;
