// The one-line texts and exit statuses of failed library operations.
#pragma once

#include <optional>
#include <string>

#include "args.h"
#include "link.h"

namespace tools {

struct Failure {
    int exitStatus;
    std::string message;  // one line, "Error: ..." or "Interrupted while ..."
};

// What went wrong while doing action ("reading 0x50 (8-bit 0xa0)"), on port,
// with the device at addr8 when one was addressed.
Failure describeFailure(const std::string &action, const link::Result &result, const PortChoice &port,
                        std::optional<uint8_t> addr8);

}  // namespace tools
