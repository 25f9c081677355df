#include <gtest/gtest.h>

#include <vector>

#include "bus.h"
#include "chip.h"

namespace vantiksim {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(EepromArithmetic, PagesAndRollOver) {
    struct Case {
        uint32_t addr, pageSize;
        uint32_t start, next, toEnd;
    };
    const Case cases[] = {
        {0x00, 8, 0x00, 0x01, 8},        {0x07, 8, 0x00, 0x00, 1},  // the last byte of a page rolls over to its start
        {0xFD, 8, 0xF8, 0xFE, 3},        {0xFF, 8, 0xF8, 0xF8, 1},
        {0x1FFF, 32, 0x1FE0, 0x1FE0, 1}, {0x7FC1, 64, 0x7FC0, 0x7FC2, 63},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pageStart(c.addr, c.pageSize), c.start) << c.addr;
        EXPECT_EQ(nextWriteAddr(c.addr, c.pageSize), c.next) << c.addr;
        EXPECT_EQ(bytesToPageEnd(c.addr, c.pageSize), c.toEnd) << c.addr;
    }
    EXPECT_EQ(nextReadAddr(0xFF, 256), 0u);
    EXPECT_EQ(nextReadAddr(0x7FFF, 32768), 0u);
    EXPECT_EQ(nextReadAddr(0x10, 256), 0x11u);
}

TEST(EepromArithmetic, ChipTable) {
    struct Case {
        const char *name;
        uint32_t size;
        uint8_t addrBytes;
        uint32_t pageSize;
    };
    const Case cases[] = {{"24c02", 256, 1, 8}, {"24C64", 8192, 2, 32}, {"24c256", 32768, 2, 64}};
    for (const Case &c : cases) {
        const ChipType *chip = findEeprom(c.name);
        ASSERT_NE(chip, nullptr) << c.name;
        EXPECT_EQ(chip->size, c.size);
        EXPECT_EQ(chip->addrBytes, c.addrBytes);
        EXPECT_EQ(chip->pageSize, c.pageSize);
    }
    EXPECT_EQ(findEeprom("24c512"), nullptr);
    EXPECT_EQ(findEeprom("regs"), nullptr);  // a register file is no EEPROM type
    EXPECT_FALSE(registerFile().pageWrite);
    EXPECT_EQ(registerFile().size, 256u);
}

// A bus with one chip at 0xA0 and a master to drive it; times in microseconds.
struct ChipBus : ::testing::Test {
    static constexpr uint64_t CYCLE = 5000;
    Bus bus;
    BusMaster m{bus, BusOwner::Adapter};
    uint64_t now = 1000;

    void setUp(const char *type) { ASSERT_TRUE(bus.addChip(0xA0, *findEeprom(type), CYCLE)); }
    void setUpRegisters() { ASSERT_TRUE(bus.addChip(0xA0, registerFile(), CYCLE)); }
    Bytes &mem() { return bus.device(0xA0)->memory(); }
    bool write(const Bytes &bytes) {
        if (!m.start(0xA0, false, now))
            return false;
        for (uint8_t b : bytes)
            m.write(b);
        m.stop(now);
        return true;
    }
    Bytes read(size_t n) {
        Bytes out;
        if (!m.start(0xA0, true, now))
            return out;
        while (out.size() < n)
            out.push_back(m.read());
        m.stop(now);
        return out;
    }
};

TEST_F(ChipBus, PageWriteRollsOverWithinThePage) {
    setUp("24c02");
    ASSERT_TRUE(write({0x06, 1, 2, 3, 4}));
    const Bytes &memory = mem();
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + 9), (Bytes{3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 0xFF}));
}

TEST_F(ChipBus, TwoAddressBytesSelectTheWord) {
    setUp("24c64");
    ASSERT_TRUE(write({0x12, 0x34, 0xAB}));
    EXPECT_EQ(mem()[0x1234], 0xAB);
    now += CYCLE;
    ASSERT_TRUE(write({0xFF, 0xFF, 0xCD}));  // the address bits above the memory are ignored
    EXPECT_EQ(mem()[0x1FFF], 0xCD);
}

TEST_F(ChipBus, WriteCycleRefusesTheAddressUntilItEnds) {
    setUp("24c02");
    ASSERT_TRUE(write({0x10, 0x55}));
    now += CYCLE - 1;
    EXPECT_FALSE(write({0x10}));
    EXPECT_EQ(bus.owner, BusOwner::None);
    now += 1;
    EXPECT_TRUE(write({0x10}));
    // An address-only write starts no write cycle.
    EXPECT_EQ(read(1), Bytes{0x55});
}

TEST_F(ChipBus, ReadsContinueFromTheCounterAndRollOverAtTheEnd) {
    setUp("24c02");
    mem()[0xFE] = 0x11;
    mem()[0xFF] = 0x22;
    mem()[0x00] = 0x33;
    ASSERT_TRUE(write({0xFE}));
    EXPECT_EQ(read(3), (Bytes{0x11, 0x22, 0x33}));
    EXPECT_EQ(read(1), Bytes{0xFF});  // address 0x01: erased
}

TEST_F(ChipBus, RepeatedStartAbandonsAnUnstoppedWrite) {
    setUp("24c02");
    ASSERT_TRUE(m.start(0xA0, false, now));
    m.write(0x20);
    m.write(0x99);
    ASSERT_TRUE(m.start(0xA0, true, now));  // repeated start without a stop
    m.stop(now);
    EXPECT_EQ(mem()[0x20], 0xFF);
    EXPECT_TRUE(write({0x20}));  // and no write cycle is running
}

TEST_F(ChipBus, NobodyAnswersOtherAddresses) {
    setUp("24c02");
    for (uint8_t addr : {0x00, 0xA2, 0xAE})
        EXPECT_FALSE(m.start(addr, false, now)) << int(addr);
    EXPECT_FALSE(bus.addChip(0xA0, *findEeprom("24c02"), CYCLE));
    EXPECT_FALSE(bus.addChip(0xA0, registerFile(), CYCLE));
    EXPECT_FALSE(bus.addChip(0xA3, *findEeprom("24c02"), CYCLE));
}

// The register file: pointer first, bytes stored as they come (no page
// buffer, no write cycle), reads from the pointer, 0xFF wrapping to 0x00.
TEST_F(ChipBus, RegisterFileStoresAtOnceAndWrapsThePointer) {
    setUpRegisters();
    EXPECT_EQ(mem(), Bytes(256, 0x00));
    ASSERT_TRUE(write({0xFE, 0x11, 0x22, 0x33}));
    EXPECT_EQ(mem()[0xFE], 0x11);
    EXPECT_EQ(mem()[0xFF], 0x22);
    EXPECT_EQ(mem()[0x00], 0x33);
    EXPECT_EQ(read(2), (Bytes{0x00, 0x00}));  // the pointer stands at 0x01
    ASSERT_TRUE(write({0xFF}));               // no write cycle: at once
    EXPECT_EQ(read(3), (Bytes{0x22, 0x33, 0x00}));

    // A register write needs no stop: the pointer set, then a repeated start.
    ASSERT_TRUE(m.start(0xA0, false, now));
    m.write(0x40);
    m.write(0x5A);
    ASSERT_TRUE(m.start(0xA0, false, now));
    m.write(0x40);
    ASSERT_TRUE(m.start(0xA0, true, now));
    EXPECT_EQ(m.read(), 0x5A);
    m.stop(now);
}

}  // namespace
}  // namespace vantiksim
