// The emulator driven over its pseudo-terminal by a host-side script.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "hostline.h"
#include "vantiksim.h"

namespace vantiksim {
namespace {

constexpr uint8_t EE = 0xAE;       // the default 24C02
constexpr uint8_t OWN = 0x70;      // the adapter's own address after open()
constexpr uint8_t EE_W = EE;       // write address byte (bit 0 clear)
constexpr uint8_t EE_WS = EE | 1;  // with the stop bit

Options fast() {
    Options o;
    o.pace = false;
    return o;
}

struct Emulator : ::testing::Test {
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<HostLine> host;

    void start(Options o = fast()) {
        sim = std::make_unique<Simulator>(o);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        host = std::make_unique<HostLine>(sim->devicePath());
        ASSERT_TRUE(host->ok());
    }
    void connect(Options o = fast(), uint8_t logLevel = 0) {
        start(o);
        ASSERT_TRUE(host->handshake());
        const auto rsp = host->open(logLevel);
        ASSERT_TRUE(rsp);
        ASSERT_EQ((*rsp)[0], HA_OPEN_RSP);
    }
    void expectQuiet(int ms) { EXPECT_EQ(describe(host->next(ms)), "nothing"); }
    // Sends a command and returns the data of the adapter's answer.
    Bytes ask(const Bytes &cmd) {
        const auto r = host->transact(cmd);
        return r ? *r : Bytes{0xEE, 0xEE};  // a value no answer has
    }
};

TEST_F(Emulator, HandshakeAndOpen) {
    start();
    // After a reset the adapter's ACK character is '-', and data frames are
    // not taken before an INIT.
    host->send({0x1B, 0x1B, 0x1B, RACK});
    EXPECT_EQ(host->next(), ack('-'));
    host->sendFrame({CMD_OPEN, OWN, 0, 0, 1, 0, 0, 0, 1});
    expectQuiet(200);

    ASSERT_TRUE(host->handshake());
    ASSERT_TRUE(host->command({CMD_OPEN, OWN, 0x03, 0xE8, 0x01, 0x00, 0x01, 0x02, 0x00}));
    EXPECT_EQ(host->adapterAck, '0');
    EXPECT_EQ(host->reply(), (Bytes{HA_OPEN_RSP, 0x00, 0xC8}));
    // With LogLevel 1 a log text follows.
    const Bytes text = {'L', 'i', 'n', 'k', ' ', 'O', 'p', 'e', 'n', ' ', 'F', 'W', '2', '.', '0', '0'};
    Bytes log = {HA_LOG};
    log.insert(log.end(), text.begin(), text.end());
    EXPECT_EQ(host->reply(), log);
    // RACK repeats the current character; the next frame is acknowledged with '1'.
    host->send({RACK});
    EXPECT_EQ(host->next(), ack('0'));
    EXPECT_TRUE(host->command({CMD_CHANGE_GC_ENABLE, 0}));
    EXPECT_EQ(host->adapterAck, '1');
    EXPECT_EQ(host->reply(), Bytes{HA_GC_ENABLE_DONE});
    expectQuiet(100);
}

TEST_F(Emulator, FirmwareVersionIsReportedAndSettable) {
    Options o = fast();
    o.firmware = 0x1234;
    start(o);
    ASSERT_TRUE(host->handshake());
    EXPECT_EQ(host->open(), (Bytes{HA_OPEN_RSP, 0x12, 0x34}));
    sim->setFirmware(199);
    EXPECT_EQ(host->open(), (Bytes{HA_OPEN_RSP, 0x00, 199}));
}

TEST_F(Emulator, PageWriteRollsOverAndReadsBack) {
    connect();
    // Six bytes from 0x06 in 8-byte pages: 06 07, then 00..03 of the same page.
    EXPECT_EQ(ask({CMD_MASTER_TX, EE_WS, 0x06, 1, 2, 3, 4, 5, 6}), (Bytes{HA_MASTER_TX_DONE, 7}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the 5 ms write cycle
    EXPECT_EQ(ask({CMD_MASTER_TXRX_STOP, EE_WS, 0x00, 0x09, 0x00}),
              (Bytes{HA_MASTER_RX_DATA, 3, 4, 5, 6, 0xFF, 0xFF, 1, 2, 0xFF}));
    const Bytes mem = sim->eepromContents(EE);
    EXPECT_EQ(Bytes(mem.begin(), mem.begin() + 8), (Bytes{3, 4, 5, 6, 0xFF, 0xFF, 1, 2}));
}

TEST_F(Emulator, WriteCycleRefusesTheAddressUntilItEnds) {
    Options o = fast();
    o.writeCycleMs = 400;
    connect(o);
    EXPECT_EQ(ask({CMD_MASTER_TX, EE_WS, 0x10, 0xAA}), (Bytes{HA_MASTER_TX_DONE, 2}));
    EXPECT_EQ(ask({CMD_MASTER_TX, EE_WS, 0x10}), Bytes{HA_SLAVE_NACK});
    EXPECT_EQ(ask({CMD_MASTER_RX, EE_W, 0x00, 0x01, 0x01}), Bytes{HA_SLAVE_NACK});
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(ask({CMD_MASTER_TX, EE_WS, 0x10}), (Bytes{HA_MASTER_TX_DONE, 1}));
    EXPECT_EQ(ask({CMD_MASTER_RX, EE_W, 0x00, 0x01, 0x01}), (Bytes{HA_MASTER_RX_DATA, 0xAA}));
    // An address-only write starts no write cycle.
    EXPECT_EQ(ask({CMD_MASTER_TX, EE_WS, 0x10}), (Bytes{HA_MASTER_TX_DONE, 1}));
}

// Reads of every kind, from an EEPROM whose byte at 0x20 is a count of 19.
TEST_F(Emulator, ReadsInMessagesOfAtMostSeventeenBytes) {
    connect();
    Bytes mem(256);
    for (size_t i = 0; i < mem.size(); ++i)
        mem[i] = static_cast<uint8_t>(i);
    mem[0x20] = 19;
    ASSERT_TRUE(sim->setEepromContents(EE, mem));
    auto data = [&](size_t from, size_t n) {
        Bytes b(mem.begin() + static_cast<long>(from), mem.begin() + static_cast<long>(from + n));
        b.insert(b.begin(), HA_MASTER_RX_DATA);
        return b;
    };
    struct Case {
        const char *name;
        Bytes cmd;
        std::vector<Bytes> answers;
    };
    const Case cases[] = {
        {"count-prefixed combined read: 1 + 19 bytes",
         {CMD_MASTER_TXRX_STOP, EE_WS, 0, 0, 0x20},
         {data(0x20, 17), data(0x31, 3)}},
        {"fixed length of 40",
         {CMD_MASTER_TXRX_STOP, EE_WS, 0, 40, 0x40},
         {data(0x40, 17), data(0x51, 17), data(0x62, 6)}},
        {"current address read continues at 0x68", {CMD_MASTER_RX, EE_W, 0, 2, 1}, {data(0x68, 2)}},
        {"count-prefixed extended read", {CMD_MASTER_TXRX_NOSTOP, EE_W, 0, 1, 0x20}, {data(0x20, 1)}},
        {"continued without stop", {CMD_MASTER_RX_EXT, 0xFF, 0, 2, 0, 0}, {data(0x21, 2)}},
        {"continued with stop", {CMD_MASTER_RX, 0xFF, 0, 18, 1}, {data(0x23, 17), data(0x34, 1)}},
        {"nothing left to continue", {CMD_MASTER_RX, 0xFF, 0, 1, 1}, {Bytes{HA_BUS_ERROR}}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(host->command(c.cmd)) << c.name;
        for (const Bytes &a : c.answers)
            EXPECT_EQ(describe(frame(host->reply().value_or(Bytes{}))), describe(frame(a))) << c.name;
    }
}

TEST_F(Emulator, WritesInChunksAndContinuations) {
    connect();
    struct Step {
        Bytes cmd;
        Bytes answer;
    };
    const Step steps[] = {
        // Address 0x00 and 16 data bytes: 15 without the stop bit, then one with it.
        {{CMD_MASTER_TX, EE_W, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {HA_MASTER_TX_REQ, 0}},
        {{CMD_MASTER_TX_MORE, 1, 16}, {HA_MASTER_TX_DONE, 1}},
        // A message without stop, continued later.
        {{CMD_MASTER_TX_NOSTOP, EE_W, 0x40, 0xC1}, {HA_MASTER_TX_REQ, 0}},
        {{CMD_MASTER_TX_MORE, 1, 0xC2}, {HA_MASTER_TX_DONE, 1}},
        {{CMD_MASTER_TX_MORE, 1, 0xC3}, {HA_BUS_ERROR}},     // nothing held to continue
        {{CMD_MASTER_TX, 0xA2 | 1, 0x00}, {HA_SLAVE_NACK}},  // no device at 0xA2
        {{CMD_MASTER_TX, 0x00 | 1, 0x00}, {HA_SLAVE_NACK}},  // general call: EEPROMs ignore it
    };
    for (const Step &s : steps) {
        EXPECT_EQ(ask(s.cmd), s.answer) << describe(frame(s.cmd));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // write cycle
    }
    const Bytes mem = sim->eepromContents(EE);
    // 16 bytes into an 8-byte page: the second eight overwrite the first.
    EXPECT_EQ(Bytes(mem.begin(), mem.begin() + 9), (Bytes{9, 10, 11, 12, 13, 14, 15, 16, 0xFF}));
    EXPECT_EQ(Bytes(mem.begin() + 0x40, mem.begin() + 0x43), (Bytes{0xC1, 0xC2, 0xFF}));
}

TEST_F(Emulator, FirmwareBelow200RefusesTheNewerCommands) {
    Options o = fast();
    o.firmware = 199;
    connect(o);
    const Bytes refused[] = {
        {CMD_MASTER_TX_NOSTOP, EE_W, 0x00},
        {CMD_MASTER_RX_EXT, EE_W, 0, 1, 1, 1},
        {CMD_MASTER_TXRX_STOP, EE_WS, 0, 1, 0x00},
        {CMD_MASTER_TXRX_NOSTOP, EE_W, 0, 1, 0x00},
    };
    for (const Bytes &cmd : refused)
        EXPECT_EQ(ask(cmd), Bytes{HA_BUSY}) << int(cmd[0]);
    EXPECT_EQ(ask({CMD_MASTER_RX, EE_W, 0, 1, 1}), (Bytes{HA_MASTER_RX_DATA, 0xFF}));
}

TEST_F(Emulator, InjectedFaultsAnswerTheNextMasterCommandOnly) {
    connect(fast(), 1);
    ASSERT_TRUE(host->reply());  // the open log text
    for (uint8_t fault : {HA_BUS_ERROR, HA_ARB_LOSS, HA_BUS_TIMEOUT, HA_BUSY}) {
        ASSERT_TRUE(sim->injectNextMasterFault(fault));
        EXPECT_EQ(ask({CMD_MASTER_RX, EE_W, 0, 1, 1}), Bytes{fault});
        if (fault == HA_BUS_ERROR) {
            EXPECT_EQ(host->reply(), (Bytes{HA_LOG, 'S', 'i', 'm', ' ', 'B', 'u', 's', ' ', 'E', 'r', 'r', 'o', 'r'}));
        }
        EXPECT_EQ(ask({CMD_MASTER_RX, EE_W, 0, 1, 1}), (Bytes{HA_MASTER_RX_DATA, 0xFF}));
    }
    EXPECT_FALSE(sim->injectNextMasterFault(HA_SLAVE_NACK));
}

TEST_F(Emulator, ResendsAfterNackOldAckAndSilence) {
    connect();
    ASSERT_TRUE(host->command({CMD_CHANGE_SLAVE_ADDR, 0x72}));
    const LineItem done = frame({HA_SLAVE_ADDR_DONE});
    EXPECT_EQ(host->next(), done);
    host->send({NACK});
    EXPECT_EQ(host->next(), done);
    host->send({host->hostAck});  // the old character: not an acknowledgement
    EXPECT_EQ(host->next(), done);
    // Silence: a RACK about a second later; the old character brings the frame again.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host->next(3000), single(LineEvent::Rack));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(700));
    host->send({host->hostAck});
    EXPECT_EQ(host->next(), done);
    host->ackFrame();
    host->send({RACK});  // asks for the adapter's character: unchanged
    EXPECT_EQ(host->next(), ack(host->adapterAck));
    expectQuiet(1300);  // acknowledged: no RACK any more
    const Simulator::Stats s = sim->stats();
    EXPECT_EQ(s.resends, 3u);
    EXPECT_EQ(s.racksSent, 1u);
}

TEST_F(Emulator, SlaveMessageLeftUnacknowledgedArrivesAgain) {
    connect();
    Bytes bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(0x30 + i);  // reserved values among them
    ASSERT_TRUE(sim->externalWrite(OWN, bytes));
    Bytes first = {HA_SLAVE_RX_DATA, 0x00};
    first.insert(first.end(), bytes.begin(), bytes.begin() + 16);
    const LineItem last = frame({HA_SLAVE_RX_LAST, 0x00, 0x40, 0x41, 0x42, 0x43});
    EXPECT_EQ(host->reply(), first);
    // The host leaves the last part unacknowledged (its buffer is still full).
    EXPECT_EQ(host->next(), last);
    EXPECT_EQ(host->next(3000), single(LineEvent::Rack));
    host->send({host->hostAck});
    EXPECT_EQ(host->next(), last);
    host->ackFrame();
    expectQuiet(1300);
}

TEST_F(Emulator, GeneralCallReachesTheHostOnlyWhenEnabled) {
    connect();
    EXPECT_FALSE(sim->externalWrite(0x00, {0x01}));
    EXPECT_FALSE(sim->externalWrite(0x72, {0x01}));  // not the adapter's address
    EXPECT_EQ(ask({CMD_CHANGE_GC_ENABLE, 1}), Bytes{HA_GC_ENABLE_DONE});
    ASSERT_TRUE(sim->externalWrite(0x00, {0x01, 0x02}));
    EXPECT_EQ(host->reply(), (Bytes{HA_SLAVE_RX_LAST, 0x01, 0x01, 0x02}));
    EXPECT_EQ(ask({CMD_CHANGE_SLAVE_ADDR, 0x72}), Bytes{HA_SLAVE_ADDR_DONE});
    ASSERT_TRUE(sim->externalWrite(0x72, {}));
    EXPECT_EQ(host->reply(), (Bytes{HA_SLAVE_RX_LAST, 0x00}));
}

TEST_F(Emulator, ExternalReadIsServedByTheHostAndHoldsTheBus) {
    connect();
    auto reader = std::async(std::launch::async, [&] {
        Bytes got;
        const bool ok = sim->externalRead(OWN, 20, &got, 5000);
        return ok ? got : Bytes{};
    });
    EXPECT_EQ(host->reply(), Bytes{HA_SLAVE_TX_START});
    // While the external master holds the bus, master commands are refused.
    EXPECT_EQ(ask({CMD_MASTER_RX, EE_W, 0, 1, 1}), Bytes{HA_BUSY});
    Bytes chunk = {CMD_SLAVE_TX};
    for (uint8_t i = 0; i < 16; ++i)
        chunk.push_back(i);
    EXPECT_EQ(ask(chunk), Bytes{HA_SLAVE_TX_MORE});
    ASSERT_TRUE(host->command({CMD_SLAVE_TX, 16, 17, 18, 19, 20, 21}));  // two more than needed
    EXPECT_EQ(reader.get(), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
    EXPECT_EQ(ask({CMD_MASTER_RX, EE_W, 0, 1, 1}), (Bytes{HA_MASTER_RX_DATA, 0xFF}));

    // A read the host does not serve fails and lets go of the bus.
    std::vector<uint8_t> got;
    EXPECT_FALSE(sim->externalRead(OWN, 4, &got, 300));
    EXPECT_EQ(host->reply(), Bytes{HA_SLAVE_TX_START});
    EXPECT_EQ(ask({CMD_MASTER_RX, EE_W, 0, 1, 1}), (Bytes{HA_MASTER_RX_DATA, 0xFF}));
    // External reads of an EEPROM need no host.
    ASSERT_TRUE(sim->externalWrite(EE, {0x00}));
    EXPECT_TRUE(sim->externalRead(EE, 2, &got, 100));
    EXPECT_EQ(got, (Bytes{0xFF, 0xFF}));
}

TEST_F(Emulator, ResetDropsWhatWasUnderWayInBothDirections) {
    connect();
    // Output held by XOFF: the acknowledgement and the answer wait in the adapter.
    host->send({XOFF});
    host->sendFrame({CMD_CHANGE_GC_ENABLE, 0});
    expectQuiet(200);
    // A host frame cut short by the reset is not taken.
    host->send({FRAME_SOF, CMD_CHANGE_GC_ENABLE});
    host->send({0x1B, 0x1B, 0x1B, XON});
    expectQuiet(200);
    host->send({0x00, 0x8F, FRAME_EOF});  // the rest of the cut frame
    ASSERT_TRUE(host->handshake());
    expectQuiet(1300);  // the old answer is gone, and no RACK asks about it
    EXPECT_TRUE(host->open());
    EXPECT_EQ(sim->stats().resets, 3u);  // connect(), the one above, handshake()
}

// The line's blind spot: a lost 0x00 body byte leaves the frame's sum as it
// was, so the adapter takes the shortened page write as good, writes it one
// address off and reports it done.
TEST_F(Emulator, LostZeroBodyBytePassesTheChecksumAndMisplacesTheWrite) {
    connect();
    sim->dropNextHostZero();
    // Memory address 0x00, then 1..8; without the 0x00 the write starts at 0x01 with 2..8.
    EXPECT_EQ(ask({CMD_MASTER_TX, EE_WS, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}), (Bytes{HA_MASTER_TX_DONE, 8}));
    Bytes mem = sim->eepromContents(EE);
    EXPECT_EQ(Bytes(mem.begin(), mem.begin() + 9), (Bytes{0xFF, 2, 3, 4, 5, 6, 7, 8, 0xFF}));
    Simulator::Stats s = sim->stats();
    EXPECT_EQ(s.checksumErrors, 0u);
    EXPECT_EQ(s.nacksSent, 0u);
    EXPECT_EQ(s.hostZerosDropped, 1u);

    // Once only: the next 0x00 arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the write cycle
    EXPECT_EQ(ask({CMD_MASTER_TX, EE_WS, 0x00, 0x00}), (Bytes{HA_MASTER_TX_DONE, 2}));
    mem = sim->eepromContents(EE);
    EXPECT_EQ(mem[0], 0x00);
    EXPECT_EQ(sim->stats().hostZerosDropped, 1u);
}

// A register file alone on the bus (no default EEPROM then): written and
// read over the line, and set from the side while it runs.
TEST_F(Emulator, RegisterFileOverTheLine) {
    constexpr uint8_t REGS = 0x90;
    Options o = fast();
    o.registerFiles = {RegisterFileSpec{REGS, ""}};
    connect(o);
    EXPECT_EQ(ask({CMD_MASTER_TX, REGS | 1, 0xFE, 0xA1, 0xA2, 0xA3}), (Bytes{HA_MASTER_TX_DONE, 4}));
    Bytes regs = sim->registerContents(REGS);
    ASSERT_EQ(regs.size(), 256u);
    EXPECT_EQ((Bytes{regs[0xFE], regs[0xFF], regs[0x00], regs[0x01]}), (Bytes{0xA1, 0xA2, 0xA3, 0x00}));

    ASSERT_TRUE(sim->setRegisters(REGS, 0x10, {0x12, 0x34}));
    EXPECT_EQ(ask({CMD_MASTER_TXRX_STOP, REGS | 1, 0, 2, 0x10}), (Bytes{HA_MASTER_RX_DATA, 0x12, 0x34}));
    EXPECT_EQ(ask({CMD_MASTER_RX, REGS, 0, 1, 1}), (Bytes{HA_MASTER_RX_DATA, 0x00}));  // the pointer moved on
    ASSERT_TRUE(sim->setRegisters(REGS, 0xFF, {0x55, 0x66}));                          // wraps
    EXPECT_EQ(ask({CMD_MASTER_TXRX_STOP, REGS | 1, 0, 2, 0xFF}), (Bytes{HA_MASTER_RX_DATA, 0x55, 0x66}));

    EXPECT_EQ(ask({CMD_MASTER_TX, EE_WS, 0x00}), Bytes{HA_SLAVE_NACK});
    EXPECT_FALSE(sim->setRegisters(REGS, 0, Bytes(257)));
    EXPECT_FALSE(sim->setRegisters(EE, 0, {1}));
    EXPECT_TRUE(sim->eepromContents(REGS).empty());
    EXPECT_FALSE(sim->setEepromContents(REGS, {1}));
}

// A 24C16 over the line: its upper blocks are reached through the device
// address, and any of its eight addresses names the whole chip.
TEST_F(Emulator, A24c16AnswersEightAddressesOneBlockEach) {
    Options o = fast();
    o.writeCycleMs = 0;
    o.eeproms = {EepromSpec{0xA0, "24c16", ""}};
    connect(o);
    EXPECT_EQ(ask({CMD_MASTER_TX, 0xAE | 1, 0xFF, 0x5A}), (Bytes{HA_MASTER_TX_DONE, 2}));
    EXPECT_EQ(ask({CMD_MASTER_TXRX_STOP, 0xAE | 1, 0, 1, 0xFF}), (Bytes{HA_MASTER_RX_DATA, 0x5A}));
    EXPECT_EQ(ask({CMD_MASTER_TXRX_STOP, 0xA0 | 1, 0, 1, 0xFF}), (Bytes{HA_MASTER_RX_DATA, 0xFF}));
    EXPECT_EQ(ask({CMD_MASTER_TX, 0xB0 | 1, 0x00}), Bytes{HA_SLAVE_NACK});
    const Bytes memory = sim->eepromContents(0xA6);
    ASSERT_EQ(memory.size(), 2048u);
    EXPECT_EQ(memory[0x7FF], 0x5A);
}

TEST(EmulatorStart, AChipOfSeveralAddressesNeedsThemAllFree) {
    const struct {
        std::vector<EepromSpec> eeproms;
        const char *error;  // empty: it starts
    } cases[] = {
        {{{0xA0, "24c16", ""}, {0xB0, "24c02", ""}}, ""},
        {{{0xA0, "24c16", ""}, {0xAE, "24c02", ""}}, "invalid or repeated device address 0xAE"},
        {{{0xA4, "24c02", ""}, {0xA0, "24c08", ""}},
         "invalid or taken device address 0xA0 for a 24c08, which answers 4 addresses from it (expected a multiple "
         "of 0x08 whose addresses no other device has)"},
        {{{0xA2, "24c04", ""}}, "invalid or taken device address 0xA2 for a 24c04"},
    };
    for (const auto &c : cases) {
        Options o = fast();
        o.eeproms = c.eeproms;
        Simulator sim(o);
        std::string error;
        EXPECT_EQ(sim.start(&error), *c.error == '\0') << error;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST_F(Emulator, BadChecksumIsNackedAndNullFramesDropped) {
    connect();
    host->send({FRAME_SOF, 0x61, 0x72, 0x00, FRAME_EOF});
    EXPECT_EQ(host->next(), single(LineEvent::Nack));
    host->send({FRAME_SOF, FRAME_EOF, FRAME_SOF, 0x00, FRAME_EOF, FRAME_EOF});
    expectQuiet(200);
    // An unknown type and a wrong length are acknowledged but not answered.
    EXPECT_TRUE(host->command({0x03}));
    EXPECT_TRUE(host->command({CMD_MASTER_RX, EE_W, 0, 1}));
    expectQuiet(200);
    const Simulator::Stats s = sim->stats();
    EXPECT_EQ(s.checksumErrors, 1u);
    EXPECT_EQ(s.badCommands, 2u);
}

TEST_F(Emulator, SilentAdapterAnswersNothingUntilSwitchedBack) {
    Options o = fast();
    o.silent = true;
    start(o);
    host->send({0x1B, 0x1B, 0x1B, INIT});
    expectQuiet(300);
    sim->setSilent(false);
    EXPECT_TRUE(host->handshake());
}

// A stalled adapter answers nothing, not even the RACK that comes due.
// When it goes on, that RACK goes out first, then the host's bytes that
// waited on the line are handled in order, none lost.
TEST_F(Emulator, StalledAdapterSendsItsDueRackBeforeHandlingTheWaitingBytes) {
    Options o;  // paced: the host's bytes wait on a 19200 bit/s line
    connect(o);
    ASSERT_TRUE(sim->externalWrite(OWN, {0x01}));
    EXPECT_EQ(host->next(), frame({HA_SLAVE_RX_LAST, 0, 1}));  // its RACK is due a second on
    ASSERT_TRUE(sim->stall(2500));
    host->ackFrame();
    host->sendFrame({CMD_CHANGE_GC_ENABLE, 0});
    host->sendFrame({CMD_CHANGE_SLAVE_ADDR, 0x72});
    expectQuiet(1700);
    EXPECT_EQ(host->next(3000), single(LineEvent::Rack));
    EXPECT_EQ(host->next(), ack('1'));
    EXPECT_EQ(host->next(), frame({HA_GC_ENABLE_DONE}));
    EXPECT_EQ(host->next(), ack('0'));
    host->ackFrame();
    EXPECT_EQ(host->reply(), Bytes{HA_SLAVE_ADDR_DONE});
    EXPECT_TRUE(sim->externalWrite(0x72, {}));  // the new own address
    EXPECT_EQ(host->reply(), (Bytes{HA_SLAVE_RX_LAST, 0x00}));
    const Simulator::Stats s = sim->stats();
    EXPECT_EQ(s.stalls, 1u);
    EXPECT_EQ(s.racksSent, 1u);
    EXPECT_EQ(s.framesReceived, 3u);  // the open and both commands
    EXPECT_EQ(s.resends, 0u);
}

TEST_F(Emulator, CloseClearsTheAdapter) {
    connect();
    ASSERT_TRUE(sim->externalWrite(OWN, {0x01}));
    const std::optional<LineItem> pending = host->next();  // left unacknowledged
    EXPECT_EQ(describe(pending), describe(frame({HA_SLAVE_RX_LAST, 0, 1})));
    ASSERT_TRUE(host->command({CMD_CLOSE}));
    expectQuiet(1300);                              // the slave message is no longer owed
    EXPECT_FALSE(sim->externalWrite(OWN, {0x01}));  // no own address until the next open
}

TEST_F(Emulator, PacedOutputKeepsTheLineRate) {
    Options o;  // paced
    start(o);
    ASSERT_TRUE(host->handshake());
    ASSERT_TRUE(host->open());
    ASSERT_TRUE(sim->setEepromContents(EE, Bytes(256, 0x5B)));  // every byte stuffed
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(host->command({CMD_MASTER_RX, EE_W, 0, 17, 1}));
    ASSERT_TRUE(host->reply());
    // 1 + 36 + 2 frame bytes and the ACK take 40 * 10 bits / 19200 = 20.8 ms at least.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(19));
}

// The host's bytes take their time on the line too: a burst written at once
// is received at 19200 bit/s, so the answer to its last byte comes no sooner.
// (The figures, both directions and the turnaround, come from the benchmark.)
TEST_F(Emulator, PacedInputTakesTheLineRate) {
    Options o;  // paced
    start(o);
    Bytes burst(400, 0x41);  // outside any frame: received and ignored
    burst.push_back(RACK);
    const auto t0 = std::chrono::steady_clock::now();
    host->send(burst);
    EXPECT_EQ(host->next(5000), ack('-'));
    const auto took = std::chrono::steady_clock::now() - t0;
    // 401 bytes of 520.8 us, less 2%; the upper bound only catches a hang.
    EXPECT_GE(took, std::chrono::microseconds(401 * 5208 * 98 / 1000));
    EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace vantiksim
