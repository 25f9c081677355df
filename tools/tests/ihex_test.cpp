// Intel HEX images: records read into sparse images, errors with their line,
// and text written back that reads as the same image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ihex.h"

namespace tools {
namespace {

using ::testing::HasSubstr;

// Test data of n bytes that rise by one from the given start and wrap from 0xFF to 0x00. A lost,
// doubled or shifted byte shows up in a comparison.
std::vector<uint8_t> counting(size_t n, uint8_t from = 0) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(from + i);
    return bytes;
}

// A record's bytes, checksum included, add up to 0 modulo 256: 04+00+10+00+01+02+03+04 is 0x1E, so
// the checksum is 0xE2. A linear address record gives the upper 16 bits (0x0001 makes 0x10000), a
// segment record a base times 16 (0x1000 makes 0x10000, plus offset 1 is 0x10001).
TEST(IntelHex, RecordsBecomeRunsOfBytes) {
    const struct {
        const char *name;
        std::string text;
        // The expected runs are in ascending order of offset, even where the records are not, and
        // records that touch are joined.
        SparseImage image;
    } cases[] = {
        {"one record", ":0400100001020304E2\n:00000001FF\n", {{0x10, {1, 2, 3, 4}}}},
        {"CR LF, lower case, blank lines", ":0400100001020304e2\r\n\r\n:00000001ff\r\n\n", {{0x10, {1, 2, 3, 4}}}},
        {"records that meet are one run", ":020000000102FB\n:020002000304F5\n:00000001FF\n", {{0, {1, 2, 3, 4}}}},
        {"a gap leaves two runs; order is free",
         ":01002000AA35\n:0100000055AA\n:00000001FF\n",
         {{0x00, {0x55}}, {0x20, {0xAA}}}},
        {"extended linear address", ":020000040001F9\n:01000000AB54\n:00000001FF\n", {{0x10000, {0xAB}}}},
        {"extended segment address", ":020000021000EC\n:01000100CD31\n:00000001FF\n", {{0x10001, {0xCD}}}},
        {"start addresses are ignored", ":0400000300000000F9\n:0400000500000000F7\n:00000001FF\n", {}},
        {"the last byte of 32 bits",
         ":02000004FFFFFC\n:08FFF8000001020304050607E5\n:00000001FF\n",
         {{0xFFFFFFF8, counting(8)}}},
        {"the same byte twice is allowed", ":0100000055AA\n:0100000055AA\n:00000001FF\n", {{0, {0x55}}}},
    };
    for (const auto &c : cases) {
        const Parsed<SparseImage> image = parseIntelHex(c.text, "image.hex");
        ASSERT_TRUE(image) << c.name << ": " << image.error;
        // Must be an ASSERT: the loop indexes both images by the count of the expected one.
        ASSERT_EQ(image->size(), c.image.size()) << c.name;
        for (size_t i = 0; i < c.image.size(); ++i) {
            EXPECT_EQ((*image)[i].offset, c.image[i].offset) << c.name;
            EXPECT_EQ((*image)[i].bytes, c.image[i].bytes) << c.name;
        }
    }
}

// A repeated address is refused only when the bytes differ; the test above accepts equal ones. The
// 16 bytes from 0xfffffff8 fail because only 8 fit below the 32-bit limit. A text of good records
// is still refused without its end-of-file record.
TEST(IntelHex, BadRecordsAreNamedWithTheirLine) {
    const struct {
        std::string text;
        // Matched as a substring, so a row may leave out the start or the end of the message.
        const char *error;
    } cases[] = {
        {":0400100001020304E3\n:00000001FF\n",
         "Error: image.hex line 1: the record's checksum 0xe3 does not match 0xe2, the checksum of its bytes"},
        {":00000001FF\n:0100000055AA\n", "Error: image.hex line 2: record after the end-of-file record"},
        {":0100000055AA\n0100000055AA\n", "Error: image.hex line 2: a record starts with ':'"},
        {":0500100001020304E2\n", "line 1: the record's length does not match its byte count 0x05"},
        {":0400\n", "line 1: the record's length does not match"},
        {":04001000010203G4E2\n", "line 1: 'G' is not a hex digit"},
        {":040010000102030E2\n", "line 1: odd number of hex digits"},
        {":0100000006F9\n:00000006FA\n", "line 2: unknown record type 0x06"},
        {":03000004000100F8\n", "line 1: an extended address record carries 2 bytes, not 3"},
        {":0100000055AA\n:0100000056A9\n:00000001FF\n",
         "line 2: memory address 0x0000 given twice with different bytes"},
        {":02000004FFFFFC\n:10FFF800000102030405060708090A0B0C0D0E0F81\n:00000001FF\n",
         "line 2: data from memory address 0xfffffff8 runs past 0xffffffff"},
        {":0100000055AA\n", "Error: image.hex: no end-of-file record (:00000001FF): the file may be cut short"},
        {"", "no end-of-file record"},
    };
    for (const auto &c : cases) {
        const Parsed<SparseImage> image = parseIntelHex(c.text, "image.hex");
        EXPECT_FALSE(image) << c.text;
        EXPECT_THAT(image.error, HasSubstr(c.error)) << c.text;
    }
}

TEST(IntelHex, WrittenTextReadsBackAsTheSameImage) {
    // Written lines end in CR LF and use upper-case digits, though the parser also takes LF alone
    // and lower case.
    EXPECT_EQ(intelHexText({{0x10, {1, 2, 3, 4}}}), ":0400100001020304E2\r\n:00000001FF\r\n");
    // An empty image still gets its end-of-file record, without which the parser would refuse the
    // text.
    EXPECT_EQ(intelHexText({}), ":00000001FF\r\n");
    // Long runs split into 16-byte records, a gap, and data across 64 KiB.
    const SparseImage image = {{0x0000, counting(40)}, {0x0100, counting(3, 0xF0)}, {0xFFF8, counting(24, 0x80)}};
    // The 40 bytes become records of 16, 16 and 8. The last run covers 0xFFF8..0x1000F, so it
    // needs an extended address record after its first 8 bytes: a data record holds only the low
    // 16 bits of its address.
    const std::string text = intelHexText(image);
    EXPECT_THAT(text, HasSubstr(":10000000000102030405060708090A0B0C0D0E0F78\r\n"));
    EXPECT_THAT(text, HasSubstr(":020000040001F9\r\n"));  // before the bytes at 0x10000
    const Parsed<SparseImage> back = parseIntelHex(text, "back.hex");
    ASSERT_TRUE(back) << back.error;
    // Three runs must come back: the parser joins the split records again, and the gaps keep the
    // runs apart.
    ASSERT_EQ(back->size(), image.size());
    for (size_t i = 0; i < image.size(); ++i) {
        EXPECT_EQ((*back)[i].offset, image[i].offset);
        EXPECT_EQ((*back)[i].bytes, image[i].bytes);
    }
}

TEST(IntelHex, ClippedToAMemoryWindow) {
    // Each run starts with the value of its own offset, so every byte equals its address. The
    // comparisons below thus show which addresses were kept, not just how many.
    const SparseImage image = {{0x00, counting(8)}, {0x10, counting(8, 0x10)}, {0x40, counting(4, 0x40)}};
    // Only stored bytes count, 8+8+4, not the gaps between the runs.
    EXPECT_EQ(imageBytes(image), 20u);
    // The arguments are a start and a length. The first run loses its front (0x00..0x03), the
    // second its end (0x14..0x17), and the third lies outside. Offsets stay those of the whole
    // memory and are not made relative to the window.
    const SparseImage part = clipImage(image, 0x04, 0x10);  // 0x04..0x13
    ASSERT_EQ(part.size(), 2u);
    EXPECT_EQ(part[0].offset, 0x04u);
    EXPECT_EQ(part[0].bytes, counting(4, 0x04));
    EXPECT_EQ(part[1].offset, 0x10u);
    EXPECT_EQ(part[1].bytes, counting(4, 0x10));
    // The window 0x20..0x3f falls into the gap between the second and third run.
    EXPECT_TRUE(clipImage(image, 0x20, 0x20).empty());
    EXPECT_EQ(imageBytes(clipImage(image, 0, 0x10000)), 20u);
}

// A given option wins over the extension. Without one, the case of the extension does not matter,
// a "hex" in a folder name does not count, and a path with no known extension is taken as binary.
TEST(IntelHex, FormatFromTheOptionOrTheExtension) {
    const struct {
        std::optional<std::string> option;
        const char *path;
        ImageFormat format;
    } cases[] = {
        {std::nullopt, "image.bin", ImageFormat::Binary},
        {std::nullopt, "image.hex", ImageFormat::IntelHex},
        {std::nullopt, "a/IMAGE.IHX", ImageFormat::IntelHex},
        {std::nullopt, "x.ihex", ImageFormat::IntelHex},
        {std::nullopt, "hex.d/image", ImageFormat::Binary},
        {std::nullopt, "/dev/stdout", ImageFormat::Binary},
        {"bin", "image.hex", ImageFormat::Binary},
        {"ihex", "image.dat", ImageFormat::IntelHex},
    };
    for (const auto &c : cases) {
        const Parsed<ImageFormat> f = imageFormat(c.option, c.path);
        ASSERT_TRUE(f) << c.path;
        EXPECT_EQ(*f, c.format) << c.path;
    }
    EXPECT_EQ(imageFormat(std::string("srec"), "x").error, "Error: unknown --format 'srec' (expected bin or ihex)");
}

}  // namespace
}  // namespace tools
