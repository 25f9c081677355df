// The data link over a real pseudo-terminal, in real time: a small scripted
// adapter on the master side completes the handshake and exchanges one
// acknowledged data frame in each direction.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "datalink.h"
#include "pty.h"
#include "pump.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<uint32_t> Events;
void Record(uint32_t code) { Events.push_back(code); }

bool Seen(uint32_t code) { return std::find(Events.begin(), Events.end(), code) != Events.end(); }

// The adapter's side of the line, scripted step by step with a deadline each.
class ScriptedAdapter {
public:
    explicit ScriptedAdapter(TestPty &pty) : pty_(pty) {}

    // Reads until `want` has arrived; bytes after it stay for the next step.
    bool Expect(const Bytes &want, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto at = std::search(seen_.begin(), seen_.end(), want.begin(), want.end());
            if (at != seen_.end()) {
                seen_.erase(seen_.begin(), at + static_cast<std::ptrdiff_t>(want.size()));
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            Bytes got = pty_.readFor(20);
            seen_.insert(seen_.end(), got.begin(), got.end());
        }
    }
    void Send(const Bytes &bytes) { pty_.write(bytes); }

private:
    TestPty &pty_;
    Bytes seen_;
};

TEST(DataLinkOverPty, HandshakeThenOneAcknowledgedFrameEachWay) {
    TestPty pty;
    pty.exportAs(1);
    ScriptedAdapter adapter(pty);

    // The adapter script runs beside the library's message loop.
    auto script = std::async(std::launch::async, [&]() -> std::string {
        if (!adapter.Expect({0x1B, 0x1B, 0x1B}, 3000))
            return "no reset sequence";
        if (!adapter.Expect({'I'}, 3000))
            return "no INIT";
        adapter.Send({'+', 'I'});
        if (!adapter.Expect({'+'}, 3000))
            return "the adapter's INIT was not answered";
        // Host frame: data 01 5B 20 travels stuffed.
        if (!adapter.Expect({0x5B, 0x01, 0x24, 0xA4, 0x20, 0x84, 0x5D}, 5000))
            return "no data frame";
        adapter.Send({'0'});
        adapter.Send({0x5B, 0x14, 0x09, 0xE3, 0x5D});
        if (!adapter.Expect({'0'}, 5000))
            return "the adapter's frame was not acknowledged";
        return "";
    });

    DLLinkParams p{};
    p.ComPortNo = 1;
    p.BaudRateText = "19200";
    p.CallBack = Record;
    Events.clear();
    ASSERT_EQ(DLOpen(nullptr, 0, &p), 0u);
    ASSERT_TRUE(PumpUntil([] { return Seen(DL_EV_CONNECTED); }, 5000));

    const uint8_t data[] = {0x01, 0x5B, 0x20};
    ASSERT_EQ(DLTxData(3, data), 0u);
    ASSERT_TRUE(PumpUntil([] { return Seen(DL_EV_TX_COMPLETE) && Seen(DL_EV_RX_DATA); }, 5000)) << script.get();
    uint8_t rx[18] = {};
    ASSERT_EQ(DLGetRxData(18, rx), 2);
    EXPECT_EQ(rx[0], 0x14);
    EXPECT_EQ(rx[1], 0x09);
    EXPECT_EQ(DLTxAck(), 0u);

    EXPECT_EQ(script.get(), "");
    DLClose();
}

}  // namespace
