// Failure texts.
#include "report.h"

#include "codes.h"

namespace tools {

namespace {

std::string withHint(const CodeInfo &info) { return *info.hint ? std::string("; ") + info.hint : std::string(); }

}  // namespace

Failure describeFailure(const std::string &action, const link::Result &result, const PortChoice &port) {
    const CodeInfo &info = codeInfo(result.code);
    switch (result.outcome) {
    case link::Outcome::Done:
        return {EXIT_DONE, ""};
    case link::Outcome::Interrupted:
        return {EXIT_INTERRUPTED, "Interrupted while " + action + "; the link is closed"};
    case link::Outcome::Timeout:
        return {EXIT_LINK, "Error: " + action + ": no answer from the adapter on " + portText(port) +
                               " in time: check the cable and power"};
    case link::Outcome::Refused:
        return {info.exitStatus,
                "Error: " + action + ": the library refused: " + codeText(result.code) + withHint(info)};
    case link::Outcome::Failed:
        break;
    }
    if (result.code == I2C_NOT_RESPONDING)
        return {EXIT_LINK, "Error: no answer from the adapter on " + portText(port) + ": check the cable and power"};
    if (result.code == I2C_SLAVE_NACK)
        return {EXIT_MISMATCH,
                "Error: " + action + ": the device does not acknowledge: check the address and that it is powered"};
    return {info.exitStatus, "Error: " + action + ": " + codeText(result.code) + withHint(info)};
}

}  // namespace tools
