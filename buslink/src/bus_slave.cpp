// The adapter as a slave: its own address and general-call setting, the
// messages other masters write to it and the replies to their reads.
#include <limits>

#include "bus_internal.h"

namespace {

// A reply of up to one chunk goes out whole, so it may be handed over again
// after the data link refused it; a longer one has lost its first chunk.
constexpr uint32_t SLAVE_CHUNK = 16;

// Takes the waiting slave receive message into data, or leaves it there
// when it does not fit.
uint32_t TakeMessage(uint8_t *data, uint32_t room, BusSlaveEvent &event) {
    I2CLinkParams st;
    I2CGetStatus(&st);
    event.Length = st.SlaveRxCount;
    event.Info = st.SlaveRxInfo;
    if (st.SlaveRxCount > room)
        return I2C_ERR_LENGTH;
    // An empty message is taken too, so that the adapter can deliver the next.
    uint8_t scratch = 0;
    I2CGetSlaveRxMsg(room != 0 ? room : 1, room != 0 ? data : &scratch);
    return BUS_OK;
}

}  // namespace

extern "C" BUSLINK_API uint32_t BusSetOwnAddress(BusHandle *handle, uint8_t address, int32_t timeoutMs) {
    const BusCall call(handle);
    if (call.Refusal() != BUS_OK)
        return call.Refusal();
    return BusRun([address] { return I2CChangeSlaveAddress(address); }, BusOp::ChangeAddress,
                  BusDeadline(timeoutMs, BUS_SEND_MS));
}

extern "C" BUSLINK_API uint32_t BusSetGeneralCall(BusHandle *handle, uint32_t enable, int32_t timeoutMs) {
    const BusCall call(handle);
    if (call.Refusal() != BUS_OK)
        return call.Refusal();
    const uint8_t on = enable != 0 ? 1 : 0;
    return BusRun([on] { return I2CChangeSlaveGCEnable(on); }, BusOp::ChangeGeneralCall,
                  BusDeadline(timeoutMs, BUS_SEND_MS));
}

extern "C" BUSLINK_API uint32_t BusSlaveWait(BusHandle *handle, uint8_t *data, uint32_t room, BusSlaveEvent *event,
                                             int32_t timeoutMs) {
    const BusCall call(handle);
    if (call.Refusal() != BUS_OK)
        return call.Refusal();
    if (event == nullptr || (data == nullptr && room != 0))
        return I2C_ERR_NULL_POINTER;
    *event = BusSlaveEvent{};
    std::deque<uint32_t> &events = BusStateRef().SlaveEvents;
    const uint64_t deadline = timeoutMs < 0 ? std::numeric_limits<uint64_t>::max() : BusDeadline(timeoutMs, 0);
    if (!BusWaitUntil([&events] { return !events.empty(); }, deadline))
        return BUS_ERR_TIMEOUT;
    const uint32_t code = events.front();
    event->Event = code;
    if (code == I2C_SLAVE_RX_MSG) {
        if (const uint32_t rc = TakeMessage(data, room, *event))
            return rc;  // the event stays for a call with more room
    }
    events.pop_front();
    if (code == I2C_SLAVE_RX_MSG || code == I2C_SLAVE_TX_REQUEST)
        return BUS_OK;
    *event = BusSlaveEvent{};
    return code;
}

extern "C" BUSLINK_API uint32_t BusSlaveReply(BusHandle *handle, const uint8_t *data, uint32_t length) {
    const BusCall call(handle);
    if (call.Refusal() != BUS_OK)
        return call.Refusal();
    const auto reply = [&] { return I2CSlaveTx(data, length); };
    if (length > SLAVE_CHUNK)
        return reply();
    return BusSubmit(reply, BusDeadline(BUS_TIMEOUT_DEFAULT, BUS_SEND_MS));
}
