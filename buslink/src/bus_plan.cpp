// Transfer planning.
#include "bus_plan.h"

#include <algorithm>

namespace {

// The read command's length field is 16 bits wide.
constexpr uint32_t MAX_READ_STEP = 0xFFFF;
// Odd, so CheckMessage refuses it in a caller's message; in a plan it marks the second and later
// parts of a split message.
constexpr uint8_t CONTINUE_ADDR = 0xFF;
constexpr uint16_t KNOWN_FLAGS = BUS_MSG_READ | BUS_MSG_RECV_LEN;

bool IsRead(const BusMessage &m) { return (m.Flags & BUS_MSG_READ) != 0; }
bool IsCounted(const BusMessage &m) { return (m.Flags & BUS_MSG_RECV_LEN) != 0; }

// What makes a message impossible whatever its neighbours: 0 when none.
uint32_t CheckMessage(const BusMessage &m) {
    // RECV_LEN has a meaning only on a read, so without READ it is refused like an unknown bit.
    if ((m.Flags & ~KNOWN_FLAGS) != 0 || (IsCounted(m) && !IsRead(m)))
        return BUS_ERR_OPTION;
    // Null data passes with Length 0, which permits an empty write; an empty read is refused
    // below.
    if (m.Data == nullptr && m.Length != 0)
        return I2C_ERR_NULL_POINTER;
    if ((m.Address & 1) != 0)
        return I2C_ERR_SLAVE_ADDR;  // 0xFF included: continuing is the plan's own business
    if (IsRead(m) && m.Address == I2C_GENERAL_CALL_ADDR)
        return I2C_ERR_SLAVE_ADDR;
    if (IsRead(m) && m.Length == 0)
        return I2C_ERR_LENGTH;  // the adapter reads at least one byte
    return BUS_OK;
}

BusStep Step(uint32_t kind, uint32_t message, uint8_t address) {
    // Zeroed first, so a caller sets only what differs and an untouched Offset, Nack or Stop is 0.
    BusStep s{};
    s.Kind = kind;
    s.Message = message;
    s.Address = address;
    return s;
}

// Appends one read, split at maxRead. With Length 150000 and maxRead 65535 the parts are 65535,
// 65535 and 18930 bytes at offsets 0, 65535 and 131070; the first carries the device address, the
// others CONTINUE_ADDR.
void AddReadSteps(const BusMessage &m, uint32_t index, bool lastMessage, uint32_t maxRead,
                  std::vector<BusStep> &steps) {
    if (IsCounted(m)) {
        // The count comes with the data, so the read is one step.
        BusStep s = Step(BUS_STEP_READ, index, m.Address);
        // RxLength stays 0, since the length is not known when the plan is made.
        s.Nack = 1;
        s.Stop = lastMessage ? 1 : 0;
        steps.push_back(s);
        return;
    }
    for (uint32_t done = 0; done < m.Length;) {
        const uint32_t n = std::min(maxRead, m.Length - done);
        const bool lastPart = done + n == m.Length;
        BusStep s = Step(BUS_STEP_READ, index, done == 0 ? m.Address : CONTINUE_ADDR);
        s.Offset = done;
        s.RxLength = n;
        // Parts before the last acknowledge every byte so that the read can
        // go on; the last byte of the message is not acknowledged.
        s.Nack = lastPart ? 1 : 0;
        // Only the last part of the last message stops; a read with a message after it ends with
        // Nack alone.
        s.Stop = lastPart && lastMessage ? 1 : 0;
        steps.push_back(s);
        done += n;
    }
}

void AddWriteSteps(const BusMessage &m, uint32_t index, bool lastMessage, uint32_t maxWrite,
                   std::vector<BusStep> &steps) {
    uint32_t done = 0;
    // The body runs once even for Length 0, so an empty write still yields a step, with the
    // address and no data.
    do {
        const uint32_t n = std::min(maxWrite, m.Length - done);
        BusStep s = Step(BUS_STEP_WRITE, index, done == 0 ? m.Address : CONTINUE_ADDR);
        s.Offset = done;
        s.TxLength = n;
        s.Stop = done + n == m.Length && lastMessage ? 1 : 0;
        steps.push_back(s);
        done += n;
    } while (done < m.Length);
}

// A write of a few bytes and a read of the same device after it: one command.
bool Combines(const BusMessage &w, const BusMessage *next, const BusLimits &limits) {
    // The read has to fit in one step, because a combined command is not split; a pair that fails
    // any condition is planned as separate writes and reads.
    return next != nullptr && limits.FirmwareVersion >= BUS_FIRMWARE_2 && IsRead(*next) && next->Address == w.Address &&
           w.Address != I2C_GENERAL_CALL_ADDR && w.Length >= 1 && w.Length <= BUS_MAX_COMBINED_WRITE &&
           (IsCounted(*next) || next->Length <= limits.MaxRead);
}

}  // namespace

BusPlan BusPlanMessages(const BusMessage *messages, uint32_t count, const BusLimits &limits) {
    BusPlan plan;
    // Drops the steps gathered so far, so that a refused plan holds nothing to run.
    const auto fail = [&plan](uint32_t code, uint32_t index) {
        plan.Code = code;
        plan.FailedMessage = index;
        plan.Steps.clear();
        return plan;
    };
    // With a limit of 0 the split loops would take parts of 0 bytes and never end.
    if (count == 0 || limits.MaxWrite == 0 || limits.MaxRead == 0)
        return fail(I2C_ERR_LENGTH, 0);
    const uint32_t maxRead = std::min(limits.MaxRead, MAX_READ_STEP);
    for (uint32_t i = 0; i < count; ++i) {
        const BusMessage &m = messages[i];
        const bool lastMessage = i + 1 == count;
        if (const uint32_t code = CheckMessage(m))
            return fail(code, i);
        if (IsRead(m)) {
            if (!lastMessage && limits.FirmwareVersion < BUS_FIRMWARE_2)
                return fail(I2C_ERR_FIRMWARE, i);  // the read would have to end without a stop
            AddReadSteps(m, i, lastMessage, maxRead, plan.Steps);
            continue;
        }
        const BusMessage *next = lastMessage ? nullptr : &messages[i + 1];
        // Checked before Combines, because a read that is combined is skipped by the extra
        // increment and gets no turn of its own.
        if (next != nullptr)
            if (const uint32_t code = CheckMessage(*next))
                return fail(code, i + 1);
        if (Combines(m, next, limits)) {
            // Message names the read; its write is the message before it. A 2-byte write and a
            // 16-byte read as the only two messages give one step with Message 1, TxLength 2,
            // RxLength 16 and Stop 1.
            BusStep s = Step(BUS_STEP_WRITE_READ, i + 1, m.Address);
            s.TxLength = m.Length;
            s.RxLength = IsCounted(*next) ? 0 : next->Length;
            s.Stop = i + 2 == count ? 1 : 0;
            plan.Steps.push_back(s);
            ++i;
            continue;
        }
        AddWriteSteps(m, i, lastMessage, limits.MaxWrite, plan.Steps);
    }
    return plan;
}

extern "C" BUSLINK_API uint32_t BusPlanTransfer(const BusMessage *messages, uint32_t count, const BusLimits *limits,
                                                BusStep *steps, uint32_t room, uint32_t *stepCount,
                                                uint32_t *failedMessage) {
    if (messages == nullptr || limits == nullptr || stepCount == nullptr || (steps == nullptr && room != 0))
        return I2C_ERR_NULL_POINTER;
    const BusPlan plan = BusPlanMessages(messages, count, *limits);
    *stepCount = static_cast<uint32_t>(plan.Steps.size());
    if (plan.Code != BUS_OK) {
        if (failedMessage != nullptr)
            *failedMessage = plan.FailedMessage;
        return plan.Code;
    }
    // Nothing is copied when room is short, but stepCount already holds the number needed, so a
    // caller can ask with room 0 and call again.
    if (plan.Steps.size() > room)
        return I2C_ERR_LENGTH;
    std::copy(plan.Steps.begin(), plan.Steps.end(), steps);
    return BUS_OK;
}
