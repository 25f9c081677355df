// The 24Cxx table, its address arithmetic and the checks of the eeprom command.
#include <gtest/gtest.h>

#include "eeprom_device.h"

namespace tools {
namespace {

struct TypeCase {
    const char *name;
    uint32_t size;
    uint8_t addressBytes;
    uint32_t pageSize;
    uint8_t deviceBits;
};

TEST(EepromTypes, TableAndDeviceAddressBits) {
    const TypeCase cases[] = {
        {"24c01", 128, 1, 8, 0},      {"24c02", 256, 1, 8, 0},     {"24c04", 512, 1, 16, 1},
        {"24c08", 1024, 1, 16, 2},    {"24c16", 2048, 1, 16, 3},   {"24c32", 4096, 2, 32, 0},
        {"24c64", 8192, 2, 32, 0},    {"24c128", 16384, 2, 64, 0}, {"24c256", 32768, 2, 64, 0},
        {"24C512", 65536, 2, 128, 0},
    };
    for (const TypeCase &c : cases) {
        const EepromType *t = eeprom::findType(c.name);
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->size, c.size) << c.name;
        EXPECT_EQ(t->addressBytes, c.addressBytes) << c.name;
        EXPECT_EQ(t->pageSize, c.pageSize) << c.name;
        EXPECT_EQ(eeprom::deviceAddressBits(*t), c.deviceBits) << c.name;
    }
    EXPECT_EQ(eeprom::findType("24c1024"), nullptr);
    EXPECT_EQ(eeprom::findType("24c6"), nullptr);
    EXPECT_EQ(eeprom::findType(""), nullptr);
}

TEST(EepromAddressing, HighBitsGoIntoTheDeviceAddressOnOneByteChips) {
    const EepromType &c04 = *eeprom::findType("24c04");
    const EepromType &c16 = *eeprom::findType("24c16");
    const EepromType &c64 = *eeprom::findType("24c64");
    EXPECT_EQ(deviceAddress8(c04, 0xA0, 0x0FF), 0xA0);
    EXPECT_EQ(deviceAddress8(c04, 0xA0, 0x100), 0xA2);
    EXPECT_EQ(deviceAddress8(c16, 0xA0, 0x7FF), 0xAE);
    EXPECT_EQ(deviceAddress8(c64, 0xA0, 0x1FFF), 0xA0);
    EXPECT_EQ(memoryAddressBytes(c16, 0x7F3), (std::vector<uint8_t>{0xF3}));
    EXPECT_EQ(memoryAddressBytes(c64, 0x1234), (std::vector<uint8_t>{0x12, 0x34}));
}

TEST(EepromAddressing, WritesStopAtPageBoundaries) {
    const struct {
        uint32_t addr, remaining, unit, expected;
    } cases[] = {
        {0, 100, 32, 32}, {30, 100, 32, 2}, {32, 5, 32, 5}, {255, 10, 256, 1}, {0x1FE0, 32, 32, 32}, {7, 1, 8, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bytesToBoundary(c.addr, c.remaining, c.unit), c.expected) << c.addr << "+" << c.remaining;
}

TEST(EepromAddressing, PagesThatDifferAndTheirPartInTheRange) {
    const EepromType &c02 = *eeprom::findType("24c02");
    // The range 0x06..0x19 of a chip with 8-byte pages.
    std::vector<uint8_t> expected(20, 0x11);
    std::vector<uint8_t> read = expected;
    read[0] = read[1] = 0;  // 0x06, 0x07: page 0x00
    read[19] = 0;           // 0x19: page 0x18
    EXPECT_EQ(differingPages(c02, 6, read, expected), (std::vector<uint32_t>{0x00, 0x18}));
    EXPECT_EQ(differingPages(c02, 6, expected, expected), std::vector<uint32_t>{});
    const EepromRange range{6, 20};
    const struct {
        uint32_t page, offset, length;
    } parts[] = {{0x00, 0x06, 2}, {0x08, 0x08, 8}, {0x18, 0x18, 2}, {0x20, 0x20, 0}};
    for (const auto &p : parts) {
        const EepromRange part = pageInRange(c02, p.page, range);
        EXPECT_EQ(part.offset, p.offset) << p.page;
        EXPECT_EQ(part.length, p.length) << p.page;
    }
}

// A lost address byte 0x00 makes the chip take the next byte as address:
// the page that the rest of the write then lands in.
TEST(EepromAddressing, PageAMisplacedWriteHitsWhenAnAddressZeroIsLost) {
    const struct {
        const char *type;
        uint32_t mem;
        std::vector<uint8_t> message;
        std::optional<uint32_t> page;
    } cases[] = {
        {"24c64", 0x1300, {0x13, 0x00, 0x80, 0x01, 0x02}, 0x1380},  // low byte lost: 0x1380
        {"24c64", 0x0040, {0x00, 0x40, 0x12, 0x01}, 0x0000},        // high byte lost: 0x4012, 13 bits kept
        {"24c64", 0x0000, {0x00, 0x00, 0x55, 0x01}, 0x0040},        // either lost: 0x0055
        {"24c64", 0x1320, {0x13, 0x20, 0x00, 0x01}, std::nullopt},  // a data 0x00 shifts only in place
        {"24c16", 0x0300, {0x00, 0x47, 0x01}, 0x0340},              // the device address keeps block 3
        {"24c02", 0x0000, {0x00, 0xF5, 0x01}, 0x00F0},
        {"24c02", 0x0000, {0x00, 0xF5}, std::nullopt},  // an address only: nothing written
    };
    for (const auto &c : cases)
        EXPECT_EQ(strayPage(*eeprom::findType(c.type), c.mem, c.message), c.page) << c.type << " " << c.mem;
}

// The bytes a write could overwrite so are those of the pages hit, less the
// range itself, which its verify covers.
TEST(EepromAddressing, BytesBesideTheRangeThatMisplacedWritesCouldHit) {
    const EepromType &c64 = *eeprom::findType("24c64");
    std::vector<uint8_t> data(32, 0x11);
    data[0] = 0x80;  // the page at 0x1300 strays into 0x1380
    auto ranges = strayRanges(c64, {0x1300, 32}, data);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].offset, 0x1380u);
    EXPECT_EQ(ranges[0].length, 32u);

    data[0] = 0x10;  // into its own page: nothing beside
    EXPECT_TRUE(strayRanges(c64, {0x1300, 32}, data).empty());

    // 0x12f0..0x130f: its second write (0x1300) strays into its own page,
    // of which the range covers only the first half.
    data[0x10] = 0x08;
    ranges = strayRanges(c64, {0x12F0, 32}, data);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].offset, 0x1310u);
    EXPECT_EQ(ranges[0].length, 16u);
}

// The memory that --guard-rest reads: all the chip outside the image's
// ranges, however they lie (unsorted, overlapping, touching, at the ends).
TEST(EepromAddressing, TheRestOfTheChipOutsideRanges) {
    const EepromType &c02 = *eeprom::findType("24c02");
    const auto text = [](const std::vector<EepromRange> &ranges) {
        std::string t;
        for (const EepromRange &r : ranges)
            t += std::to_string(r.offset) + "+" + std::to_string(r.length) + " ";
        return t;
    };
    const struct {
        std::vector<EepromRange> image;
        const char *rest;
    } cases[] = {
        {{{16, 32}}, "0+16 48+208 "},    {{{0, 256}}, ""}, {{{100, 10}, {0, 8}, {104, 20}, {8, 4}}, "12+88 124+132 "},
        {{{200, 56}, {0, 1}}, "1+199 "}, {{}, "0+256 "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text(rangesOutside(c02, c.image)), c.rest) << text(c.image);
    EXPECT_EQ(text(joinRanges({{40, 8}, {0, 0}, {10, 30}, {48, 2}})), "10+40 ");
}

struct RangeCase {
    std::optional<std::string> offset, length;
    std::optional<uint64_t> fileSize;
    uint32_t expectOffset, expectLength;
    const char *error;
};

TEST(EepromRange, FromOffsetForLengthOrFileSize) {
    const EepromType &c64 = *eeprom::findType("24c64");
    const RangeCase cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, 0, 8192, ""},
        {"0x1000", std::nullopt, std::nullopt, 0x1000, 4096, ""},
        {std::nullopt, std::nullopt, 100, 0, 100, ""},
        {"8000", std::nullopt, 192, 8000, 192, ""},
        {"16", "32", 100, 16, 32, ""},
        {std::nullopt, std::nullopt, 8193, 0, 0,
         "Error: 'f.bin' has 8193 bytes, more than the 8192 bytes of a 24c64 from offset 0x0000; give --len to use "
         "part of it"},
        {"8000", std::nullopt, 193, 0, 0,
         "Error: 'f.bin' has 193 bytes, more than the 192 bytes of a 24c64 from offset 0x1f40; give --len to use part "
         "of it"},
        {std::nullopt, std::nullopt, 0, 0, 0, "Error: 'f.bin' is empty"},
        {std::nullopt, "200", 100, 0, 0, "Error: --len 200 is more than the 100 bytes of 'f.bin'"},
        {"8192", std::nullopt, std::nullopt, 0, 0, "Error: --offset 8192 is out of range (expected 0..8191)"},
        {"8000", "193", std::nullopt, 0, 0, "Error: --len 193 is out of range (expected 1..192)"},
    };
    for (const RangeCase &c : cases) {
        const Parsed<EepromRange> r = eepromRange(c64, c.offset, c.length, c.fileSize, "f.bin");
        if (*c.error) {
            EXPECT_EQ(r.error, c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error;
        EXPECT_EQ(r->offset, c.expectOffset);
        EXPECT_EQ(r->length, c.expectLength);
    }
}

TEST(EepromAddress, ChipsTakingAddressBitsNeedThemClear) {
    EXPECT_EQ(checkEepromAddress(*eeprom::findType("24c02"), 0xA2), "");
    EXPECT_EQ(checkEepromAddress(*eeprom::findType("24c16"), 0xA0), "");
    EXPECT_EQ(checkEepromAddress(*eeprom::findType("24c04"), 0xA2),
              "Error: address 0x51 (8-bit 0xa2) does not suit a 24c04: it takes 1 memory address bit from the device "
              "address, so the address must be a multiple of 0x02 (e.g. 0x50)");
    EXPECT_EQ(checkEepromAddress(*eeprom::findType("24c16"), 0xA8),
              "Error: address 0x54 (8-bit 0xa8) does not suit a 24c16: it takes 3 memory address bits from the device "
              "address, so the address must be a multiple of 0x08 (e.g. 0x50)");
}

}  // namespace
}  // namespace tools
