// Failure texts.
#include "report.h"

#include "codes.h"

namespace tools {

namespace {

// The hint must not be null, as its first character is read; an empty one adds nothing. The result
// is made to follow the code's text, hence the leading semicolon.
std::string withHint(const CodeInfo &info) { return *info.hint ? std::string("; ") + info.hint : std::string(); }

std::string count(unsigned n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A link that failed although the adapter had answered: what the library
// counted on the line, or how to see more.
std::string failedAfterAnswer(const std::string &action, const PortChoice &port, const link::LineReport &line) {
    // Stays empty for zero reopenings, so that both messages below can leave the part out together
    // with its punctuation.
    const std::string reopenings = line.reopens ? count(line.reopens, "reopening", "reopenings") : "";
    // describeFailure() comes here with a line that is not noisy only when line.counted is false,
    // so this text names causes as possible and says how to see more.
    if (!line.noisy())
        return "Error: " + action + ": the adapter on " + portText(port) + " answered, then the link failed" +
               (reopenings.empty() ? "" : " (" + reopenings + ")") +
               ": the line may be noisy or the adapter lost power; check the cable and power (--log FILE "
               "--log-level 3 shows the line's errors)";
    std::string seen;
    // Zero counts are left out and the others joined by commas: 3 checksum errors, 1 resend and no
    // refused send give "3 checksum errors, 1 frame sent again".
    const auto add = [&seen](unsigned n, const char *one, const char *many) {
        if (n)
            seen += (seen.empty() ? "" : ", ") + count(n, one, many);
    };
    add(line.checksumErrors, "checksum error", "checksum errors");
    add(line.resends, "frame sent again", "frames sent again");
    add(line.notAcked, "send refused with NACKs", "sends refused with NACKs");
    return "Error: " + action + ": the line to the adapter on " + portText(port) + " is noisy (" + seen +
           (reopenings.empty() ? "" : "; " + reopenings) +
           "): check the cable and its connectors, and keep it short and away from interference";
}

}  // namespace

Failure describeFailure(const std::string &action, const link::Result &result, const PortChoice &port,
                        const link::LineReport &line) {
    const CodeInfo &info = codeInfo(result.code);
    // Tested before the outcome, because the texts for a timeout or a missing response say that
    // the adapter gave no answer, which is wrong once it has answered. A line that was counted and
    // found quiet goes on to the switch.
    if (link::needsReopen(result) && line.answered && (line.noisy() || !line.counted))
        return {EXIT_LINK, failedAfterAnswer(action, port, line)};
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
    // Leaves the switch for the code to decide. The other outcomes have returned by then, so the
    // tests below see failed operations only.
    case link::Outcome::Failed:
        break;
    }
    if (result.code == I2C_NOT_RESPONDING)
        return {EXIT_LINK, "Error: no answer from the adapter on " + portText(port) + ": check the cable and power"};
    // The adapter answered here and only the device stayed silent, so the status is 1 and not the
    // 3 of a link failure, and the advice is about the address rather than the cable.
    if (result.code == I2C_SLAVE_NACK)
        return {EXIT_MISMATCH,
                "Error: " + action + ": the device does not acknowledge: check the address and that it is powered"};
    // The remaining codes take their exit status, text and hint from the code table, so a new code
    // needs an entry there and no case here.
    return {info.exitStatus, "Error: " + action + ": " + codeText(result.code) + withHint(info)};
}

}  // namespace tools
