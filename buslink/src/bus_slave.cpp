// The adapter as a slave: its own address and general-call setting, the
// messages other masters write to it and the replies to their reads.
#include <algorithm>
#include <limits>

#include "bus_internal.h"
#include "bus_remote.h"
#include "bus_service.h"

namespace {

// A reply of up to one chunk goes out whole, so it may be handed over again
// after the data link refused it; a longer one has lost its first chunk.
constexpr uint32_t SLAVE_CHUNK = 16;
// The longest stretch of a slave wait that holds off the other threads' calls.
constexpr uint64_t SLAVE_WAIT_SLICE_MS = 50;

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

// The oldest slave event into *event, its message into data: BUS_OK for a
// message or a read request, the code of a failure, I2C_ERR_LENGTH when the
// message does not fit (it stays for a call with more room).
uint32_t TakeEvent(std::deque<uint32_t> &events, uint8_t *data, uint32_t room, BusSlaveEvent &event) {
    const uint32_t code = events.front();
    event.Event = code;
    if (code == I2C_SLAVE_RX_MSG) {
        if (const uint32_t rc = TakeMessage(data, room, event))
            return rc;
    }
    events.pop_front();
    if (code == I2C_SLAVE_RX_MSG || code == I2C_SLAVE_TX_REQUEST)
        return BUS_OK;
    event = BusSlaveEvent{};
    return code;
}

}  // namespace

extern "C" BUSLINK_API uint32_t BusSetOwnAddress(BusHandle *handle, uint8_t address, int32_t timeoutMs) {
    if (auto r = BusRemoteOf(handle))
        return BusRemoteSetSlave(*r, true, address, timeoutMs);
    return BusWithHandle(handle, [&] {
        return BusRun([address] { return I2CChangeSlaveAddress(address); }, BusOp::ChangeAddress,
                      BusDeadline(timeoutMs, BUS_SEND_MS));
    });
}

extern "C" BUSLINK_API uint32_t BusSetGeneralCall(BusHandle *handle, uint32_t enable, int32_t timeoutMs) {
    const uint8_t on = enable != 0 ? 1 : 0;
    if (auto r = BusRemoteOf(handle))
        return BusRemoteSetSlave(*r, false, on, timeoutMs);
    return BusWithHandle(handle, [&] {
        return BusRun([on] { return I2CChangeSlaveGCEnable(on); }, BusOp::ChangeGeneralCall,
                      BusDeadline(timeoutMs, BUS_SEND_MS));
    });
}

extern "C" BUSLINK_API uint32_t BusSlaveWait(BusHandle *handle, uint8_t *data, uint32_t room, BusSlaveEvent *event,
                                             int32_t timeoutMs) {
    if (auto r = BusRemoteOf(handle))
        return BusRemoteSlaveWait(*r, data, room, event, timeoutMs);
    if (event != nullptr)
        *event = BusSlaveEvent{};
    if (event == nullptr || (data == nullptr && room != 0))
        return handle == nullptr ? BUS_ERR_HANDLE : I2C_ERR_NULL_POINTER;
    // The wait is served in slices, each a call of its own, so that the
    // calls of other threads are served in between.
    const uint32_t cancels = BusCancelCount();
    uint64_t deadline = 0;
    bool first = true;
    for (;;) {
        bool waiting = false;
        const uint32_t rc = BusWithHandle(handle, [&] {
            if (first) {
                first = false;
                deadline = timeoutMs < 0 ? std::numeric_limits<uint64_t>::max() : BusDeadline(timeoutMs, 0);
            }
            std::deque<uint32_t> &events = BusStateRef().SlaveEvents;
            const uint64_t slice = std::min(deadline, BusNow() + SLAVE_WAIT_SLICE_MS);
            if (const uint32_t waited = BusWaitUntil([&events] { return !events.empty(); }, slice)) {
                waiting = waited == BUS_ERR_TIMEOUT && slice < deadline;
                return waited;
            }
            return TakeEvent(events, data, room, *event);
        });
        if (!waiting)
            return rc;
        if (BusCancelCount() != cancels)
            return BUS_ERR_CANCELLED;
    }
}

extern "C" BUSLINK_API uint32_t BusSlaveReply(BusHandle *handle, const uint8_t *data, uint32_t length) {
    if (auto r = BusRemoteOf(handle))
        return BusRemoteSlaveReply(*r, data, length);
    return BusWithHandle(handle, [&] {
        const auto reply = [&] { return I2CSlaveTx(data, length); };
        if (length > SLAVE_CHUNK)
            return reply();
        return BusSubmit(reply, BusDeadline(BUS_TIMEOUT_DEFAULT, BUS_SEND_MS));
    });
}
