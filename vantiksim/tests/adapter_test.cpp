// The adapter under a clock the test sets: a stall of its firmware.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter.h"
#include "hostline.h"

namespace vantiksim {
namespace {

constexpr uint64_t SECOND = 1000000;
constexpr uint8_t OWN = 0x70;  // the adapter's own address after the open

// An adapter with a 24C02, connected and open at T0 with both ACK characters
// at '0'; the line is unpaced, so every byte is handled at the time given.
struct StalledAdapter : ::testing::Test {
    static constexpr uint64_t T0 = 10 * SECOND;
    Bus bus;
    std::unique_ptr<Adapter> adapter;

    void SetUp() override {
        ASSERT_TRUE(bus.addChip(0xAE, *findEeprom("24c02"), 0));
        adapter = std::make_unique<Adapter>(bus, 200, false, nullptr);
        feed({0x1B, 0x1B, 0x1B, INIT, '+'}, T0);
        feed(encodeFrame({CMD_OPEN, OWN, 0x03, 0xE8, 0x01, 0x00, 0x00, 0x02, 0x00}), T0);
        ASSERT_EQ(describeAll(drain()), "ACK '+', INIT, ACK '0', frame 02 00 C8, ");
        feed({'0'}, T0);  // the host acknowledges HA_OPEN_RSP
    }
    void feed(const Bytes &bytes, uint64_t atUs) {
        for (uint8_t b : bytes)
            adapter->receive(b, atUs);
    }
    // What the adapter has put out for the line so far.
    std::vector<LineItem> drain() {
        std::vector<LineItem> items;
        uint8_t b;
        while (adapter->popOutput(&b)) {
            const LineEvent e = host.push(b);
            if (e == LineEvent::Ack)
                items.push_back(ack(host.lastChar()));
            else if (e == LineEvent::Frame)
                items.push_back(frame(Bytes(host.data(), host.data() + host.size())));
            else if (e != LineEvent::None)
                items.push_back(single(e));
        }
        return items;
    }
    static std::string describeAll(const std::vector<LineItem> &items) {
        std::string s;
        for (const LineItem &i : items)
            s += describe(i) + ", ";
        return s;
    }

private:
    Receiver host;  // the host's end of the line
};

// The frame of its own left unacknowledged when the stall began gets its
// RACK at the stall's end, before the host's acknowledgement of it, which
// waited in the receive buffer, is taken; the command after that is handled
// at the end too, not when its bytes came in.
TEST_F(StalledAdapter, DueTimersFireBeforeTheWaitingBytesAreHandled) {
    ASSERT_TRUE(adapter->externalWrite(OWN, {0x01}, T0));
    adapter->tick(T0);
    ASSERT_EQ(describeAll(drain()), "frame 32 00 01, ");  // its RACK is due at T0 + 1 s
    adapter->stall(T0, 3 * SECOND);
    const uint64_t end = T0 + 3 * SECOND;

    feed({'1'}, T0 + SECOND / 2);  // acknowledges the frame
    feed(encodeFrame({CMD_CHANGE_GC_ENABLE, 0}), T0 + SECOND / 2);
    for (uint64_t t : {T0 + SECOND, T0 + 2 * SECOND, end - 1}) {
        adapter->tick(t);
        EXPECT_EQ(describeAll(drain()), "") << t;
        EXPECT_EQ(adapter->nextDeadline(t), end) << t;
    }
    EXPECT_EQ(adapter->stats().racksSent, 0u);

    adapter->tick(end + 20);
    EXPECT_EQ(describeAll(drain()), "RACK, ACK '1', frame 72, ");
    // The answer went out at the stall's end: its RACK is due a second later.
    EXPECT_EQ(adapter->nextDeadline(end + 20), end + RESEND_US);
    const Simulator::Stats s = adapter->stats();
    EXPECT_EQ(s.racksSent, 1u);
    EXPECT_EQ(s.framesReceived, 2u);
    EXPECT_EQ(s.stalls, 1u);
}

// A stall during a stall moves the end only later and is one stall; a byte
// that comes after the end is handled after the ones that waited.
TEST_F(StalledAdapter, StallDuringAStallExtendsItAndLaterBytesFollowTheWaitingOnes) {
    adapter->stall(T0, 2 * SECOND);
    adapter->stall(T0 + SECOND, SECOND / 2);  // ends earlier: changes nothing
    EXPECT_EQ(adapter->nextDeadline(T0 + SECOND), T0 + 2 * SECOND);
    adapter->stall(T0 + SECOND, 3 * SECOND);
    const uint64_t end = T0 + 4 * SECOND;
    EXPECT_EQ(adapter->nextDeadline(T0 + SECOND), end);
    EXPECT_EQ(adapter->stats().stalls, 1u);

    feed(encodeFrame({CMD_CHANGE_GC_ENABLE, 0}), T0 + 3 * SECOND);
    adapter->tick(end - 1);
    EXPECT_EQ(describeAll(drain()), "");
    feed({RACK}, end + 5);  // no tick in between: this call ends the stall
    EXPECT_EQ(describeAll(drain()), "ACK '1', frame 72, ACK '1', ");

    adapter->stall(end + 10, 1000);
    EXPECT_EQ(adapter->stats().stalls, 2u);
}

// The host's close during a stall reaches the adapter after the bytes it
// wrote before it: the page write is done, then the link is reset, and the
// next host's bytes after the close find a fresh adapter.
TEST_F(StalledAdapter, CloseDuringAStallComesAfterTheBytesBeforeIt) {
    adapter->stall(T0, SECOND);
    feed(encodeFrame({CMD_MASTER_TX, 0xAF, 0x10, 0x5A}), T0 + 100);
    adapter->lineClosed(T0 + 200);
    feed({0x1B, 0x1B, 0x1B, RACK}, T0 + 300);
    EXPECT_EQ(bus.device(0xAE)->memory()[0x10], 0xFF);
    adapter->tick(T0 + SECOND);
    EXPECT_EQ(bus.device(0xAE)->memory()[0x10], 0x5A);
    EXPECT_EQ(describeAll(drain()), "ACK '-', ");  // what was owed to the closed host is gone
    EXPECT_EQ(adapter->hostSlaveAddr(), 0);
}

}  // namespace
}  // namespace vantiksim
