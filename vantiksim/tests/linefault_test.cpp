// Line faults at a fixed seed: frames get lost and corrupted both ways, the
// host script recovers as the library does, and the EEPROM only ever holds
// what the host meant to write.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "hostline.h"
#include "vantiksim.h"

namespace vantiksim {
namespace {

constexpr uint8_t EE = 0xAE;
constexpr int PAGES = 16;
constexpr int PAGE = 8;

// A host that recovers like the library: resend after NACK or an old ACK
// character, RACK after silence, NACK for a broken frame, '+' for an INIT.
class SturdyHost {
public:
    explicit SturdyHost(HostLine &line) : line(line) {}

    bool connect() {
        for (int attempt = 0; attempt < 10; ++attempt) {
            line.send({0x1B, 0x1B, 0x1B, INIT});
            if (awaitAck('+', 300) && awaitInit(300))
                return true;
        }
        return false;
    }

    // Sends until the adapter's ACK character moves on; at most 8 attempts.
    bool sendCommand(const Bytes &cmd) {
        const uint8_t before = line.adapterAck;
        for (int attempt = 0; attempt < 8; ++attempt) {
            line.sendFrame(cmd);
            for (bool asked = false;;) {
                const std::optional<LineItem> item = line.next(300);
                if (!item) {
                    if (asked)
                        break;  // silence after RACK too: send again
                    line.send({RACK});
                    asked = true;
                    continue;
                }
                if (item->kind == LineEvent::Ack) {
                    line.adapterAck = item->ch;
                    if (item->ch != before)
                        return true;
                    break;
                }
                if (item->kind == LineEvent::Nack)
                    break;
                handle(*item);
            }
        }
        return false;
    }

    // The next adapter message, acknowledged.
    std::optional<Bytes> awaitMessage(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (inbox.empty() && std::chrono::steady_clock::now() < deadline) {
            const std::optional<LineItem> item = line.next(50);
            if (item)
                handle(*item);
        }
        if (inbox.empty())
            return std::nullopt;
        Bytes m = inbox.front();
        inbox.pop_front();
        return m;
    }

    // Lets late copies of answers arrive, then forgets them.
    void settle(int ms) {
        awaitMessage(ms);
        inbox.clear();
    }

private:
    HostLine &line;
    std::deque<Bytes> inbox;

    void handle(const LineItem &item) {
        switch (item.kind) {
        case LineEvent::Ack:
            line.adapterAck = item.ch;
            break;
        case LineEvent::Init:
            line.hostAck = '+';
            line.send({'+'});
            break;
        case LineEvent::Rack:
            line.send({line.hostAck});
            break;
        case LineEvent::BadChecksum:
            line.send({NACK});
            break;
        case LineEvent::Frame:
            inbox.push_back(item.data);
            line.ackFrame();
            break;
        default:
            break;
        }
    }
    bool awaitAck(uint8_t c, int ms) {
        const std::optional<LineItem> item = line.next(ms);
        if (item && item->kind == LineEvent::Ack)
            line.adapterAck = item->ch;
        return item && item->kind == LineEvent::Ack && item->ch == c;
    }
    bool awaitInit(int ms) {
        const std::optional<LineItem> item = line.next(ms);
        if (!item || item->kind != LineEvent::Init)
            return false;
        line.hostAck = '+';
        line.send({'+'});
        return true;
    }
};

Bytes pattern() {
    Bytes p(PAGES * PAGE);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<uint8_t>(0x5B ^ (i * 7));  // reserved values among them
    return p;
}

// Every byte is either still erased or what the host wrote there.
::testing::AssertionResult onlyIntended(const Bytes &mem, const Bytes &want) {
    for (size_t i = 0; i < want.size(); ++i)
        if (mem[i] != 0xFF && mem[i] != want[i])
            return ::testing::AssertionFailure()
                   << "byte " << i << " is " << int(mem[i]) << ", written " << int(want[i]);
    for (size_t i = want.size(); i < mem.size(); ++i)
        if (mem[i] != 0xFF)
            return ::testing::AssertionFailure() << "byte " << i << " outside the written range is " << int(mem[i]);
    return ::testing::AssertionSuccess();
}

TEST(LineFaults, NeverCorruptTheEeprom) {
    Options o;
    o.pace = false;
    o.corruptRate = 0.01;
    o.dropRate = 0.005;
    o.seed = 7;
    Simulator sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    HostLine line(sim.devicePath());
    ASSERT_TRUE(line.ok());
    SturdyHost host(line);
    ASSERT_TRUE(host.connect());
    const Bytes want = pattern();

    for (int round = 0; round < 6; ++round) {
        const Bytes mem = sim.eepromContents(EE);
        ASSERT_TRUE(onlyIntended(mem, want)) << "round " << round;
        if (std::equal(want.begin(), want.end(), mem.begin()))
            break;
        for (int page = 0; page < PAGES; ++page) {
            if (std::equal(want.begin() + page * PAGE, want.begin() + (page + 1) * PAGE, mem.begin() + page * PAGE))
                continue;
            Bytes cmd = {CMD_MASTER_TX, EE | 1, static_cast<uint8_t>(page * PAGE)};
            cmd.insert(cmd.end(), want.begin() + page * PAGE, want.begin() + (page + 1) * PAGE);
            if (host.sendCommand(cmd))
                host.awaitMessage(1500);
            host.settle(30);
            std::this_thread::sleep_for(std::chrono::milliseconds(6));  // write cycle
        }
    }
    const Bytes mem = sim.eepromContents(EE);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), mem.begin()));
    EXPECT_TRUE(onlyIntended(mem, want));
    // The line really was faulty.
    const Simulator::Stats s = sim.stats();
    EXPECT_GT(s.checksumErrors + s.resends + s.racksSent, 0u);
}

}  // namespace
}  // namespace vantiksim
