// The whole library at wire speed over a pseudo-terminal against the adapter
// emulator, in real time: the same calls and the same answers put the same
// bytes on the line in both receive modes, and an adapter that vanishes
// mid-send is reported in the protocol's time without the queue spinning on
// the hung-up port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "link_params.h"
#include "vantiksim.h"
#include <buslink/buslink.h>
#include <buslink/msgqueue.h>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t EEPROM = 0xAE;
constexpr uint8_t ABSENT = 0xB0;  // no device answers there
constexpr int WAIT_MS = 15000;    // beyond the 9 s in which any send ends

std::vector<uint32_t> Events;
void Record(uint32_t code) { Events.push_back(code); }

const std::string &LogPath() {
    static const std::string path = ::testing::TempDir() + "i2clink_wire_" + std::to_string(getpid()) + ".log";
    return path;
}

// Items the queue handed out for the port's watch (a hung-up port that kept
// waking the queue would show here).
int WatchItems = 0;

// Pumps until the next notification, as an application's loop does.
uint32_t NextEvent() {
    const size_t seen = Events.size();
    const uint64_t deadline = CLKNowMs() + WAIT_MS;
    MSGMessage m;
    while (Events.size() == seen && CLKNowMs() < deadline) {
        MSGWaitMessage(static_cast<int>(deadline - CLKNowMs()));
        while (Events.size() == seen && MSGPeekMessage(&m)) {
            WatchItems += m.wnd == nullptr && m.message == 0 ? 1 : 0;
            MSGDispatchMessage(&m);
        }
    }
    return Events.size() > seen ? Events[seen] : 0;
}

uint32_t Await(const std::function<uint32_t()> &op) {
    const uint32_t rc = op();
    return rc != 0 ? rc : NextEvent();
}

// Every byte the library wrote, from its level-4 log lines.
std::vector<std::string> WrittenBytes() {
    std::ifstream file(LogPath(), std::ios::binary);
    std::vector<std::string> bytes;
    std::string line;
    while (std::getline(file, line))
        if (line.find("Comm Link: Tx Data") != std::string::npos)
            bytes.push_back(line.substr(line.find("Comm Link:")));
    return bytes;
}

class WireEndToEnd : public ::testing::Test {
protected:
    std::unique_ptr<vantiksim::Simulator> sim;

    void StartSim(vantiksim::Options o) {
        sim = std::make_unique<vantiksim::Simulator>(o);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        setenv("BUSLINK_COM1", sim->devicePath().c_str(), 1);
    }

    void TearDown() override {
        I2CClose();
        I2CSetReceiveMode(I2C_RX_TICK);
        if (sim)
            sim->stop();
        unsetenv("BUSLINK_COM1");
        std::remove(LogPath().c_str());
    }
};

// One job of every kind of exchange: open, a page write, a write in three
// chunks, a combined read over several frames, a plain read, an address
// that no one acknowledges, the slave settings, close. The EEPROM has no
// write cycle, so that no answer depends on how soon the host asks.
void Job() {
    I2CLinkParams p = TestLinkParams(Record, LogPath().c_str(), 4);
    ASSERT_EQ(Await([&] { return I2COpen(nullptr, 0, &p); }), I2C_OPEN_COMPLETE);
    Bytes page = {0x10, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Await([&] { return I2CMasterTx(EEPROM, page.data(), 9, 1); }), I2C_MASTER_TX_COMPLETE);
    Bytes longer(40);
    for (size_t i = 0; i < longer.size(); i++)
        longer[i] = static_cast<uint8_t>(0x5B + i);  // frame characters among them: stuffed
    EXPECT_EQ(Await([&] { return I2CMasterTx(EEPROM, longer.data(), 40, 1); }), I2C_MASTER_TX_COMPLETE);
    const uint8_t from = 0;
    EXPECT_EQ(Await([&] { return I2CMasterTxRx(EEPROM, &from, 1, 64, 1); }), I2C_MASTER_RX_COMPLETE);
    Bytes got(64);
    EXPECT_EQ(I2CGetMasterRxMsg(64, got.data()), 64u);
    EXPECT_EQ(Await([] { return I2CMasterRx(EEPROM, 20, 1); }), I2C_MASTER_RX_COMPLETE);
    EXPECT_EQ(I2CGetMasterRxMsg(64, got.data()), 20u);
    EXPECT_EQ(Await([&] { return I2CMasterTx(ABSENT, page.data(), 2, 1); }), I2C_SLAVE_NACK);
    EXPECT_EQ(Await([] { return I2CChangeSlaveAddress(0x42); }), I2C_SLAVE_ADDR_CHANGED);
    EXPECT_EQ(Await([] { return I2CChangeSlaveGCEnable(1); }), I2C_SLAVE_GC_CHANGED);
    EXPECT_EQ(I2CClose(), 0u);
}

TEST_F(WireEndToEnd, SameCallsAndAnswersPutTheSameBytesOnTheLineInBothModes) {
    std::vector<std::string> written[2];
    for (uint32_t mode : {I2C_RX_TICK, I2C_RX_WIRE}) {
        SCOPED_TRACE(mode);
        vantiksim::Options o;
        o.pace = false;
        o.writeCycleMs = 0;
        StartSim(o);
        Events.clear();
        ASSERT_EQ(I2CSetReceiveMode(mode), 0u);
        Job();
        written[mode] = WrittenBytes();
        sim->stop();
        std::remove(LogPath().c_str());
    }
    EXPECT_GT(written[I2C_RX_TICK].size(), 100u);  // the job ran
    EXPECT_EQ(written[I2C_RX_WIRE], written[I2C_RX_TICK]);
}

TEST_F(WireEndToEnd, AdapterVanishingMidSendIsReportedWithoutSpinningOnThePort) {
    vantiksim::Options o;
    StartSim(o);
    ASSERT_EQ(I2CSetReceiveMode(I2C_RX_WIRE), 0u);
    I2CLinkParams p = TestLinkParams(Record, LogPath().c_str(), 2);
    ASSERT_EQ(Await([&] { return I2COpen(nullptr, 0, &p); }), I2C_OPEN_COMPLETE);
    WatchItems = 0;
    sim->stop();  // the pseudo-terminal's master side closes: the port hangs up
    const Bytes page = {0x00, 1, 2, 3};
    EXPECT_EQ(Await([&] { return I2CMasterTx(EEPROM, page.data(), 4, 1); }), I2C_NOT_RESPONDING);
    EXPECT_LT(WatchItems, 10);
}

}  // namespace
