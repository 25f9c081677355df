// Master transfers: each planned step is one library operation, run to its
// outcome before the next starts.
#include <cstring>

#include "bus_internal.h"
#include "bus_plan.h"
#include "bus_remote.h"
#include "log.h"

namespace {

// I2CMasterTx wants a buffer also for an address-only write.
const uint8_t NoData = 0;

const uint8_t *TxBytes(const BusMessage &m, uint32_t offset) { return m.Data != nullptr ? m.Data + offset : &NoData; }

// Takes the received message into its place. A count-prefixed read gets
// what arrived, or I2C_ERR_LENGTH with the count when it does not fit.
uint32_t Collect(BusMessage &m, const BusStep &s) {
    if (s.RxLength != 0) {
        const uint32_t n = I2CGetMasterRxMsg(s.RxLength, m.Data + s.Offset);
        return n == s.RxLength ? BUS_OK : I2C_ERR_SYSTEM;
    }
    I2CLinkParams st;
    I2CGetStatus(&st);
    const uint32_t arrived = st.MasterRxCount;
    const uint32_t n = I2CGetMasterRxMsg(m.Length, m.Data);
    m.Length = arrived;
    return n == arrived ? BUS_OK : I2C_ERR_LENGTH;
}

// The adapter reports the bytes of a write it did. Fewer than were sent
// means the line lost one that its sum cannot show, a 0x00: a register
// pointer write of 0x00 that lost it set no pointer, and the read after it
// would read from the old one.
uint32_t CheckWritten(const BusStep &s) {
    I2CLinkParams st;
    I2CGetStatus(&st);
    if (st.MasterTxCount >= s.TxLength)
        return BUS_OK;
    LOGPrint(1, "Bus: FAILURE - Adapter Reports %u of %u Bytes Written: a Byte Was Lost on the Line.", st.MasterTxCount,
             s.TxLength);
    return I2C_ERR_NOT_ACCEPTED;
}

uint32_t Read(const BusStep &s) {
    // The plain read needs no firmware 2.00 where it does what is asked.
    if (s.RxLength != 0 && s.Nack == s.Stop)
        return I2CMasterRx(s.Address, s.RxLength, s.Stop);
    return I2CMasterRxExt(s.Address, s.RxLength, s.Nack, s.Stop);
}

uint32_t RunStep(const BusStep &s, BusMessage *messages, uint64_t deadline) {
    BusMessage &m = messages[s.Message];
    uint32_t rc = BUS_OK;
    switch (s.Kind) {
    case BUS_STEP_WRITE:
        rc = BusRun([&] { return I2CMasterTx(s.Address, TxBytes(m, s.Offset), s.TxLength, s.Stop); }, BusOp::Write,
                    deadline);
        return rc == BUS_OK ? CheckWritten(s) : rc;
    case BUS_STEP_READ:
        rc = BusRun([&] { return Read(s); }, BusOp::Read, deadline);
        break;
    case BUS_STEP_WRITE_READ: {
        const BusMessage &w = messages[s.Message - 1];
        rc = BusRun([&] { return I2CMasterTxRx(s.Address, TxBytes(w, 0), s.TxLength, s.RxLength, s.Stop); },
                    BusOp::Read, deadline);
        break;
    }
    default:
        return I2C_ERR_SYSTEM;
    }
    return rc == BUS_OK ? Collect(m, s) : rc;
}

// The first message a step sends: a combined step starts with its write.
uint32_t FirstMessage(const BusStep &s) { return s.Kind == BUS_STEP_WRITE_READ ? s.Message - 1 : s.Message; }

uint32_t Transfer(BusMessage *messages, uint32_t count, int32_t timeoutMs, uint32_t *failedMessage) {
    const BusLimits limits{BUS_BUFFER_SIZE, BUS_BUFFER_SIZE, BusStateRef().Firmware};
    const BusPlan plan = BusPlanMessages(messages, count, limits);
    if (plan.Code != BUS_OK) {
        if (failedMessage != nullptr)
            *failedMessage = plan.FailedMessage;
        return plan.Code;
    }
    uint64_t defaultMs = 0;
    for (const BusStep &s : plan.Steps)
        defaultMs += BusStepMs(s.TxLength, s.RxLength);
    const uint64_t deadline = BusDeadline(timeoutMs, defaultMs);
    for (const BusStep &s : plan.Steps) {
        if (const uint32_t rc = RunStep(s, messages, deadline)) {
            if (failedMessage != nullptr)
                *failedMessage = FirstMessage(s);
            return rc;
        }
    }
    return BUS_OK;
}

BusMessage Message(uint8_t address, const uint8_t *data, uint32_t length, uint16_t flags) {
    BusMessage m;
    std::memset(&m, 0, sizeof m);
    m.Data = const_cast<uint8_t *>(data);  // a write message is only read
    m.Length = length;
    m.Flags = flags;
    m.Address = address;
    return m;
}

}  // namespace

extern "C" BUSLINK_API uint32_t BusTransfer(BusHandle *handle, BusMessage *messages, uint32_t count, int32_t timeoutMs,
                                            uint32_t *failedMessage) {
    if (auto r = BusRemoteOf(handle))
        return BusRemoteTransfer(*r, messages, count, timeoutMs, failedMessage);
    return BusWithHandle(handle, [&] {
        return messages == nullptr ? I2C_ERR_NULL_POINTER : Transfer(messages, count, timeoutMs, failedMessage);
    });
}

extern "C" BUSLINK_API uint32_t BusWrite(BusHandle *handle, uint8_t address, const uint8_t *data, uint32_t length,
                                         int32_t timeoutMs) {
    BusMessage m = Message(address, data, length, 0);
    if (auto r = BusRemoteOf(handle))
        return BusRemoteTransfer(*r, &m, 1, timeoutMs, nullptr);
    return BusWithHandle(handle, [&] { return Transfer(&m, 1, timeoutMs, nullptr); });
}

extern "C" BUSLINK_API uint32_t BusRead(BusHandle *handle, uint8_t address, uint8_t *data, uint32_t length,
                                        int32_t timeoutMs) {
    BusMessage m = Message(address, data, length, BUS_MSG_READ);
    if (auto r = BusRemoteOf(handle))
        return BusRemoteTransfer(*r, &m, 1, timeoutMs, nullptr);
    return BusWithHandle(handle,
                         [&] { return data == nullptr ? I2C_ERR_NULL_POINTER : Transfer(&m, 1, timeoutMs, nullptr); });
}

extern "C" BUSLINK_API uint32_t BusWriteRead(BusHandle *handle, uint8_t address, const uint8_t *tx, uint32_t txLength,
                                             uint8_t *rx, uint32_t rxLength, int32_t timeoutMs) {
    BusMessage m[2] = {Message(address, tx, txLength, 0), Message(address, rx, rxLength, BUS_MSG_READ)};
    if (auto r = BusRemoteOf(handle))
        return BusRemoteTransfer(*r, m, 2, timeoutMs, nullptr);
    return BusWithHandle(handle,
                         [&] { return rx == nullptr ? I2C_ERR_NULL_POINTER : Transfer(m, 2, timeoutMs, nullptr); });
}
