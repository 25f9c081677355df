// The one-line texts and exit statuses of failed library operations.
#pragma once

#include <string>

#include "args.h"
#include "link.h"

namespace tools {

struct Failure {
    int exitStatus;
    std::string message;  // one line, "Error: ..." or "Interrupted while ..."
};

// What went wrong while doing action on port. The action names the device
// ("reading 0x50 (8-bit 0xa0)"). line tells a link that failed on a noisy
// line, or after the adapter had answered, from an adapter that never did.
Failure describeFailure(const std::string &action, const link::Result &result, const PortChoice &port,
                        const link::LineReport &line = {});

}  // namespace tools
