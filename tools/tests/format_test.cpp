// Output layouts: the i2cdetect grid, the i2cdump table, progress and JSON.
#include <gtest/gtest.h>

#include "format.h"

namespace tools {
namespace {

// Each cell is three characters wide. An address outside the range stays blank, one probed without
// an answer shows "--", and a found one shows its own number. With the default range 0x08..0x77,
// row 00 therefore starts with eight blank cells and row 70 ends with eight.
TEST(DetectGrid, ShowsFoundAddressesInTheProbedRange) {
    const std::string grid = detectGrid({0x08, 0x50, 0x77});
    const std::string expected = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
                                 "00:                         08 -- -- -- -- -- -- -- \n"
                                 "10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                                 "20: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                                 "30: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                                 "40: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                                 "50: 50 -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                                 "60: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                                 "70: -- -- -- -- -- -- -- 77                         \n";
    EXPECT_EQ(grid, expected);
    // A range of its own (detect FIRST LAST, -a).
    const std::string high = detectGrid({0x7f}, 0x7e, 0x7f);
    // Cutting at the row label skips the header and whatever comes before. The 14 cells 0x70..0x7d
    // are blank, 0x7e was probed in vain and 0x7f was found.
    EXPECT_EQ(high.substr(high.find("70:")), "70:                                           -- 7f \n");
    const std::string all = detectGrid({0x00}, 0x00, 0x7f);
    EXPECT_EQ(all.substr(all.find("00:"), 10), "00: 00 -- ");
}

// A start of 0x0E puts the first two bytes under columns e and f and the other four into row 10.
// In the text column 0x00 and 0xFF both become '.', other unprintable bytes such as 0x0A and 0x7F
// become '?'.
TEST(DumpTable, PartialRowsAndCharacters) {
    const std::vector<uint8_t> bytes = {0x41, 0x00, 0xFF, 0x0A, 0x7F, 0x7E};
    EXPECT_EQ(dumpTable(0x0E, bytes), "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
                                      "00:                                           41 00                  A.\n"
                                      "10: ff 0a 7f 7e                                        .??~            \n");
    // Beyond 0xff the row labels take four digits.
    EXPECT_EQ(dumpTable(0x1FF0, {0x30}), "       0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
                                         "1ff0: 30                                                 0               \n");
}

// Registers count by one per word, not by two per byte: 0x06, 0x07 and 0x08 here, so the third
// word opens row 08. Each heading names the two last digits a column can stand for.
TEST(WordTable, OneWordPerRegisterInRowsOfEight) {
    EXPECT_EQ(wordTable(0x06, {0x1234, 0x00ff, 0xabcd}), "     0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f\n"
                                                         "00:                               1234 00ff\n"
                                                         "08: abcd                                   \n");
    EXPECT_EQ(wordTable(0x1ff8, {0x0001}), "       0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f\n"
                                           "1ff8: 0001                                   \n");
}

TEST(ProgressText, BarAndPlainLine) {
    // Half of the 24 bar cells are filled. 4096 bytes in 32000 ms make 128 B/s, and the 4096 bytes
    // left take 32 s at that rate.
    EXPECT_EQ(progressText("write", 4096, 8192, 32000, true),
              "write [############............]  50%  4096/8192 B  128 B/s  0:32 left");
    EXPECT_EQ(progressText("read", 8192, 8192, 24000, false), "read: 8192/8192 bytes (100%), 341 B/s, 0:00 left");
    // With no bytes and no time there is no rate yet, so rate and time left are shown as dashes.
    EXPECT_EQ(progressText("write", 0, 100, 0, false), "write: 0/100 bytes (0%), -- B/s, --:-- left");
    // 399999 bytes left at 1 B/s are 399999 s: 111 h, 6 min and 39 s. The hours appear only when
    // needed.
    EXPECT_EQ(progressText("write", 1, 400000, 1000, false), "write: 1/400000 bytes (0%), 1 B/s, 111:06:39 left");
}

TEST(Json, ValuesAndEscaping) {
    Json doc = Json::object();
    doc.set("text", "a\"b\\c\n\x01").set("n", -5).set("ok", true).set("none", Json());
    doc.set("list", Json::bytes({1, 255})).set("rate", 12.34);
    // The key keeps its place: n still comes second in the output, with the new value.
    doc.set("n", 7);  // replaces
    EXPECT_EQ(doc.dump(),
              "{\"text\":\"a\\\"b\\\\c\\n\\u0001\",\"n\":7,\"ok\":true,\"none\":null,\"list\":[1,255],\"rate\":12.3}");
}

}  // namespace
}  // namespace tools
