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
        uint32_t addresses;  // device addresses the chip answers
    };
    const Case cases[] = {
        {"24c01", 128, 1, 8, 1},      {"24c02", 256, 1, 8, 1},     {"24c04", 512, 1, 16, 2},
        {"24C08", 1024, 1, 16, 4},    {"24c16", 2048, 1, 16, 8},   {"24c32", 4096, 2, 32, 1},
        {"24C64", 8192, 2, 32, 1},    {"24c128", 16384, 2, 64, 1}, {"24c256", 32768, 2, 64, 1},
        {"24c512", 65536, 2, 128, 1},
    };
    for (const Case &c : cases) {
        const ChipType *chip = findEeprom(c.name);
        ASSERT_NE(chip, nullptr) << c.name;
        EXPECT_EQ(chip->size, c.size) << c.name;
        EXPECT_EQ(chip->addrBytes, c.addrBytes) << c.name;
        EXPECT_EQ(chip->pageSize, c.pageSize) << c.name;
        EXPECT_EQ(deviceAddresses(*chip), c.addresses) << c.name;
    }
    EXPECT_EQ(findEeprom("24c1024"), nullptr);
    EXPECT_EQ(findEeprom("24c0"), nullptr);
    EXPECT_EQ(findEeprom("regs"), nullptr);  // a register file is no EEPROM type
    EXPECT_FALSE(registerFile().pageWrite);
    EXPECT_EQ(registerFile().size, 256u);
    EXPECT_EQ(deviceAddresses(registerFile()), 1u);
    EXPECT_EQ(eepromNames(), "24c01, 24c02, 24c04, 24c08, 24c16, 24c32, 24c64, 24c128, 24c256 or 24c512");
}

TEST(EepromArithmetic, MemoryAddressFromBlockAndAddressBytes) {
    const ChipType &c01 = *findEeprom("24c01"), &c16 = *findEeprom("24c16"), &c32 = *findEeprom("24c32");
    EXPECT_EQ(memoryAddress(c16, 0, 0x12), 0x012u);
    EXPECT_EQ(memoryAddress(c16, 7, 0xFF), 0x7FFu);
    EXPECT_EQ(memoryAddress(c16, 3, 0x10), 0x310u);
    EXPECT_EQ(memoryAddress(c01, 0, 0x85), 0x05u);      // bit 7 of its address byte is not used
    EXPECT_EQ(memoryAddress(c32, 0, 0xF123), 0x0123u);  // nor the top 4 bits of the 24C32's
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

// The memory address addr of a chip at 0xA0 as a master sends it: the
// device address (with the block bits on a 24C04..24C16), then the address bytes.
struct Addressed {
    uint8_t addr8;
    Bytes bytes;
};
Addressed addressOf(const ChipType &type, uint32_t addr) {
    const uint32_t low = type.addrBytes == 1 ? addr & 0xFF : addr & 0xFFFF;
    const uint8_t dev = static_cast<uint8_t>(0xA0 + 2 * (addr >> (8 * type.addrBytes)));
    if (type.addrBytes == 1)
        return {dev, {static_cast<uint8_t>(low)}};
    return {dev, {static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low)}};
}

// Each type in turn: the last page of the memory written past its end rolls
// over to the page's start, and a read from the last byte rolls over to the
// first byte of the memory (on a 24C04..24C16 across its blocks).
TEST(ChipTypes, PageWriteWrapsInsideThePageAndReadsRollOverAtTheEnd) {
    for (const char *name :
         {"24c01", "24c02", "24c04", "24c08", "24c16", "24c32", "24c64", "24c128", "24c256", "24c512"}) {
        SCOPED_TRACE(name);
        const ChipType &type = *findEeprom(name);
        Bus bus;
        BusMaster m{bus, BusOwner::Adapter};
        ASSERT_TRUE(bus.addChip(0xA0, type, 0));
        const uint32_t lastPage = type.size - type.pageSize;
        const Addressed at = addressOf(type, type.size - 2);
        ASSERT_TRUE(m.start(at.addr8, false, 0));
        for (uint8_t b : at.bytes)
            m.write(b);
        for (uint8_t b : {1, 2, 3, 4})
            m.write(b);
        m.stop(0);
        Bytes expected(type.size, 0xFF);
        expected[type.size - 2] = 1;
        expected[type.size - 1] = 2;
        expected[lastPage] = 3;
        expected[lastPage + 1] = 4;
        EXPECT_EQ(bus.device(0xA0)->memory(), expected);

        const Addressed last = addressOf(type, type.size - 1);
        ASSERT_TRUE(m.start(last.addr8, false, 0));
        for (uint8_t b : last.bytes)
            m.write(b);
        ASSERT_TRUE(m.start(last.addr8, true, 0));
        EXPECT_EQ(m.read(), 2);
        EXPECT_EQ(m.read(), 0xFF);  // memory address 0
        m.stop(0);
    }
}

// A 24C04, 24C08 or 24C16 answers 2, 4 or 8 addresses from its own, each one
// 256-byte block of its memory; the addresses around them stay free.
TEST(ChipTypes, BlocksAreSelectedByTheDeviceAddress) {
    const struct {
        const char *name;
        uint32_t blocks;
    } cases[] = {{"24c04", 2}, {"24c08", 4}, {"24c16", 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus;
        BusMaster m{bus, BusOwner::Adapter};
        ASSERT_TRUE(bus.addChip(0xB0, *findEeprom(c.name), 0));
        EXPECT_FALSE(m.start(0xAE, false, 0));
        EXPECT_FALSE(m.start(static_cast<uint8_t>(0xB0 + 2 * c.blocks), false, 0));
        for (uint32_t k = 0; k < c.blocks; ++k) {
            const uint8_t addr8 = static_cast<uint8_t>(0xB0 + 2 * k);
            EXPECT_EQ(bus.device(addr8), bus.device(0xB0));
            ASSERT_TRUE(m.start(addr8, false, 0)) << k;
            m.write(0x5A);
            m.write(static_cast<uint8_t>(0x10 + k));
            m.stop(0);
        }
        const Bytes &memory = bus.device(0xB0)->memory();
        for (uint32_t a = 0; a < memory.size(); ++a)
            EXPECT_EQ(memory[a], a % 256 == 0x5A ? 0x10 + a / 256 : 0xFF) << a;
    }
}

TEST_F(ChipBus, AReadGoesOnFromTheCounterWhateverBlockItAddresses) {
    setUp("24c16");
    mem()[0x310] = 0x77;
    ASSERT_TRUE(m.start(0xA6, false, now));  // block 3, address byte 0x10
    m.write(0x10);
    m.stop(now);
    EXPECT_EQ(read(1), Bytes{0x77});  // read() starts at 0xA0, block 0
}

TEST_F(ChipBus, ChipsOfSeveralAddressesNeedThemAllFreeAndAligned) {
    const ChipType &c02 = *findEeprom("24c02"), &c08 = *findEeprom("24c08"), &c16 = *findEeprom("24c16");
    EXPECT_FALSE(bus.addChip(0xA4, c08, CYCLE));  // 0xA4..0xAA: its address bits are not clear
    EXPECT_FALSE(bus.addChip(0xA2, c16, CYCLE));
    ASSERT_TRUE(bus.addChip(0xA6, c02, CYCLE));
    EXPECT_FALSE(bus.addChip(0xA0, c08, CYCLE));  // 0xA0..0xA6 holds the 24C02
    ASSERT_TRUE(bus.addChip(0xB0, c16, CYCLE));
    EXPECT_FALSE(bus.addChip(0xBE, c02, CYCLE));  // the 24C16's last block
    EXPECT_TRUE(bus.addChip(0xA8, c08, CYCLE));
    EXPECT_EQ(bus.device(0xAE), bus.device(0xA8));
    EXPECT_NE(bus.device(0xA6), bus.device(0xA8));
    EXPECT_EQ(bus.block(0xAE), 3u);
    EXPECT_EQ(bus.block(0xBA), 5u);
    EXPECT_EQ(bus.block(0xA6), 0u);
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
