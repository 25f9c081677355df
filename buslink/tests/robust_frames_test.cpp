// Frames on a line that loses bytes. The checksum is an 8-bit sum, so a lost
// 0x00 leaves it as it was: the frame still passes the receiver, one byte
// short. The noisy-line soak saw CMD_MASTER_TX lose the low byte 0x00 of its
// EEPROM address and write the page elsewhere, reported complete. The line
// protocol is the adapter's and carries 0x00 unstuffed, so the data link
// cannot close this gap; what is written has to be verified above it. These
// tests pin the limit, checked with the library's own receiver, which follows
// the same rules as the adapter's.
#include <gtest/gtest.h>

#include <vector>

#include "clock.h"
#include "datalink.h"
#include "datalink_state.h"
#include "memport.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<uint32_t> Events;
void Record(uint32_t code) { Events.push_back(code); }

void Ticks(int n) {
    for (int i = 0; i < n; i++) {
        CLKAdvanceMs(50);
        DLTimerTick();
    }
}

// Opened and through the handshake, with nothing written or received since.
void Connect() {
    memport::Reset();
    DLLinkParams p{};
    p.ComPortNo = 1;
    p.BaudRateText = "19200";
    p.CallBack = Record;
    ASSERT_EQ(DLOpen(nullptr, 0, &p), 0u);
    Ticks(20);
    memport::Feed({'+', 'I'});
    Ticks(2);
    ASSERT_TRUE(DLStateForTest().Connected);
    memport::TakeWritten();
    Events.clear();
}

// Positions of the bytes that went out unstuffed inside the body of a frame.
std::vector<size_t> PlainBodyPositions(const Bytes &line) {
    std::vector<size_t> plain;
    for (size_t i = 1; i + 1 < line.size(); i++) {
        if (line[i] == 0x24)
            i++;  // the escape and its complement
        else
            plain.push_back(i);
    }
    return plain;
}

// A lost 0x00 passes the checksum and the frame is taken, one byte short;
// the loss of any other plain body byte fails the checksum and is NACKed.
TEST(LossyLine, ALostZeroBodyBytePassesTheChecksumAndAnyOtherLostByteDoesNot) {
    CLKUseManual(true);
    // Commands the soak sent, each with zeros in it.
    const std::vector<std::pair<const char *, Bytes>> frames = {
        {"link open", {0x01, 0x70, 0x03, 0xE8, 0x01, 0x00, 0x03, 0x00, 0x40}},
        {"page write to a 24C64", {0x11, 0xA0, 0x18, 0x00, 0xB9, 0x74, 0xB6, 0x66, 0xBB, 0xB2, 0x45}},
        {"middle chunk without stop", {0x12, 0x00, 0x38, 0xE4, 0x5D, 0x27, 0xB8, 0xEF, 0x87, 0x45, 0x0D}},
        {"combined read of a 24C02 page", {0x24, 0xAF, 0x00, 0x08, 0x00}},
    };
    int zerosLost = 0;
    for (const auto &[name, data] : frames) {
        SCOPED_TRACE(name);
        Connect();
        DLWriteFrame(DL_FRAME_DATA, static_cast<uint32_t>(data.size()), data.data());
        const Bytes line = memport::TakeWritten();
        for (size_t drop : PlainBodyPositions(line)) {
            Bytes lossy = line;
            lossy.erase(lossy.begin() + static_cast<std::ptrdiff_t>(drop));
            Events.clear();
            memport::Feed(lossy);
            Ticks(2);
            if (line[drop] == 0x00) {
                // The line cannot see this loss: the frame is taken short.
                zerosLost++;
                ASSERT_EQ(Events, std::vector<uint32_t>{DL_EV_RX_DATA}) << "byte " << drop;
                const DLState &s = DLStateForTest();
                EXPECT_EQ(static_cast<size_t>(s.RxLen), data.size() - 1);
                EXPECT_EQ(memport::TakeWritten(), Bytes{}) << "no NACK for it";
                DLTxAck();
            } else {
                EXPECT_TRUE(Events.empty()) << "byte " << drop << " lost, the frame still taken";
                EXPECT_EQ(memport::TakeWritten(), Bytes{'N'}) << "byte " << drop;
            }
            memport::TakeWritten();
        }
        DLClose();
    }
    EXPECT_EQ(zerosLost, 6);  // every 0x00 of the four commands
    CLKUseManual(false);
}

}  // namespace
