// The blocking layer end to end: the whole library over a pseudo-terminal
// against the adapter emulator, in real time without line pacing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vantiksim.h"
#include <buslink/bus.h>

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t EEPROM = 0xAE;  // the emulator's default 24C02
constexpr uint8_t BIG = 0xA0;     // a 24C256: 64-byte pages, two address bytes
constexpr uint8_t OWN = 0x84;     // the adapter's own slave address in these tests

Bytes Seq(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(first + 3 * i);
    return b;
}

class BusEndToEnd : public ::testing::Test {
protected:
    std::unique_ptr<vantiksim::Simulator> sim;
    BusHandle *h = nullptr;

    virtual uint32_t ReceiveMode() const { return I2C_RX_TICK; }

    void SetUp() override {
        vantiksim::Options o;
        o.eeproms = {{EEPROM, "24c02", ""}, {BIG, "24c256", ""}};
        o.pace = false;
        sim = std::make_unique<vantiksim::Simulator>(o);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        BusOptions opts;
        BusOptionsInit(&opts);
        opts.OwnAddress = OWN;
        opts.ReceiveMode = ReceiveMode();
        ASSERT_EQ(BusOpenDevice(sim->devicePath().c_str(), &opts, &h), BUS_OK);
    }

    void TearDown() override {
        if (h != nullptr) {
            EXPECT_EQ(BusClose(h), BUS_OK);
        }
        sim->stop();
    }

    // An EEPROM busy with its write cycle does not acknowledge: ask again, a few times.
    uint32_t ReadBack(uint8_t addr, const Bytes &at, Bytes &out) {
        uint32_t rc = 0;
        for (int attempt = 0; attempt < 10; ++attempt) {
            rc = BusWriteRead(h, addr, at.data(), static_cast<uint32_t>(at.size()), out.data(),
                              static_cast<uint32_t>(out.size()), BUS_TIMEOUT_DEFAULT);
            if (rc != I2C_SLAVE_NACK)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return rc;
    }
};

// BusCancel from another thread ends an open that a silent adapter would
// hold for 10 s, and the open after it works (the time is printed only).
TEST(BusCancel, EndsAnOpenOnASilentAdapterFromAnotherThread) {
    vantiksim::Options o;
    o.pace = false;
    vantiksim::Simulator sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    sim.setSilent(true);
    BusHandle *h = nullptr;
    uint32_t rc = 0;
    std::thread opener([&] { rc = BusOpenDevice(sim.devicePath().c_str(), nullptr, &h); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto cancelled = std::chrono::steady_clock::now();
    BusCancel();
    opener.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelled).count();
    std::printf("[ cancel ] the open returned %.3f s after BusCancel\n", took);
    EXPECT_EQ(rc, BUS_ERR_CANCELLED);
    EXPECT_EQ(h, nullptr);
    EXPECT_LT(took, 5.0);  // far below the open's own 10 s
    sim.setSilent(false);
    ASSERT_EQ(BusOpenDevice(sim.devicePath().c_str(), nullptr, &h), BUS_OK);
    EXPECT_EQ(BusClose(h), BUS_OK);
    sim.stop();
}

TEST_F(BusEndToEnd, WritesAndReadsEeproms) {
    uint32_t fw = 0;
    ASSERT_EQ(BusFirmwareVersion(h, &fw), BUS_OK);
    EXPECT_EQ(fw, 200u);

    Bytes page = {0x10};
    const Bytes data = Seq(8, 0x40);
    page.insert(page.end(), data.begin(), data.end());
    ASSERT_EQ(BusWrite(h, EEPROM, page.data(), 9, BUS_TIMEOUT_DEFAULT), BUS_OK);
    Bytes got(8);
    ASSERT_EQ(ReadBack(EEPROM, {0x10}, got), BUS_OK);
    EXPECT_EQ(got, data);

    // 40 bytes in one message (three chunks), read back across two frames.
    Bytes big = {0x01, 0x00};
    const Bytes bigData = Seq(38, 0x07);
    big.insert(big.end(), bigData.begin(), bigData.end());
    ASSERT_EQ(BusWrite(h, BIG, big.data(), 40, BUS_TIMEOUT_DEFAULT), BUS_OK);
    got.resize(38);
    ASSERT_EQ(ReadBack(BIG, {0x01, 0x00}, got), BUS_OK);
    EXPECT_EQ(got, bigData);
    const Bytes memory = sim->eepromContents(BIG);
    EXPECT_EQ(Bytes(memory.begin() + 0x100, memory.begin() + 0x100 + 38), bigData);

    // The same as one transfer of two messages.
    Bytes at = {0x01, 0x04};
    Bytes four(4);
    BusMessage m[2] = {{at.data(), 2, 0, BIG}, {four.data(), 4, BUS_MSG_READ, BIG}};
    ASSERT_EQ(BusTransfer(h, m, 2, BUS_TIMEOUT_DEFAULT, nullptr), BUS_OK);
    EXPECT_EQ(four, Bytes(bigData.begin() + 4, bigData.begin() + 8));
}

TEST_F(BusEndToEnd, FailuresComeBackAsTheLibrarysCodes) {
    Bytes one(1);
    uint32_t failed = 9;
    BusMessage m[1] = {{one.data(), 1, BUS_MSG_READ, 0x20}};
    EXPECT_EQ(BusTransfer(h, m, 1, BUS_TIMEOUT_DEFAULT, &failed), I2C_SLAVE_NACK);  // nobody at 0x20 (7-bit 0x10)
    EXPECT_EQ(failed, 0u);
    ASSERT_TRUE(sim->injectNextMasterFault(vantiksim::HA_BUS_ERROR));
    EXPECT_EQ(BusRead(h, EEPROM, one.data(), 1, BUS_TIMEOUT_DEFAULT), I2C_BUS_ERROR);
    EXPECT_EQ(BusRead(h, EEPROM, one.data(), 1, BUS_TIMEOUT_DEFAULT), BUS_OK);  // and on it goes
}

TEST_F(BusEndToEnd, ServesAnotherMaster) {
    const Bytes written = Seq(20, 0x30);
    ASSERT_TRUE(sim->externalWrite(OWN, written));
    Bytes data(64);
    BusSlaveEvent e;
    ASSERT_EQ(BusSlaveWait(h, data.data(), 64, &e, 5000), BUS_OK);
    EXPECT_EQ(e.Event, I2C_SLAVE_RX_MSG);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + e.Length), written);

    // The other master reads 20 bytes: asked for, served in two chunks while
    // this thread waits on.
    Bytes read;
    bool ok = false;
    std::thread reader([&] { ok = sim->externalRead(OWN, 20, &read, 5000); });
    ASSERT_EQ(BusSlaveWait(h, nullptr, 0, &e, 5000), BUS_OK);
    EXPECT_EQ(e.Event, I2C_SLAVE_TX_REQUEST);
    const Bytes reply = Seq(20, 0x90);
    EXPECT_EQ(BusSlaveReply(h, reply.data(), 20), BUS_OK);
    EXPECT_EQ(BusSlaveWait(h, nullptr, 0, &e, 1500), BUS_ERR_TIMEOUT);  // keeps the library running
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(read, reply);

    EXPECT_EQ(BusSetOwnAddress(h, 0x86, BUS_TIMEOUT_DEFAULT), BUS_OK);
    ASSERT_TRUE(sim->externalWrite(0x86, {0x01}));
    ASSERT_EQ(BusSlaveWait(h, data.data(), 64, &e, 5000), BUS_OK);
    EXPECT_THAT(Bytes(data.begin(), data.begin() + e.Length), ElementsAre(0x01));
}

class BusAtWireSpeed : public BusEndToEnd {
protected:
    uint32_t ReceiveMode() const override { return I2C_RX_WIRE; }
};

TEST_F(BusAtWireSpeed, WritesReadsAndServesAnotherMaster) {
    Bytes big = {0x02, 0x00};
    const Bytes data = Seq(60, 0x11);
    big.insert(big.end(), data.begin(), data.end());
    ASSERT_EQ(BusWrite(h, BIG, big.data(), 62, BUS_TIMEOUT_DEFAULT), BUS_OK);
    Bytes got(60);
    ASSERT_EQ(ReadBack(BIG, {0x02, 0x00}, got), BUS_OK);
    EXPECT_EQ(got, data);

    const Bytes written = Seq(20, 0x30);
    ASSERT_TRUE(sim->externalWrite(OWN, written));
    Bytes slave(64);
    BusSlaveEvent e;
    ASSERT_EQ(BusSlaveWait(h, slave.data(), 64, &e, 5000), BUS_OK);
    EXPECT_EQ(Bytes(slave.begin(), slave.begin() + e.Length), written);
}

}  // namespace
