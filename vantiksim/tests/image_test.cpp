// Device images: what is loaded, what is refused, and how a save replaces
// the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image.h"

namespace vantiksim {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Checks loading and saving against real files in a temporary folder. Each test gets a fresh
// folder before it runs, and the folder is removed with all its contents afterwards, so tests
// cannot see each other's files. Test files are written through put, in binary mode so that the
// bytes arrive unchanged, and it returns the path that the image functions take.
struct Images : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/vantiksim-image-XXXXXX";
        dir = mkdtemp(name);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string put(const char *name, const std::string &content) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
};

TEST_F(Images, LoadTakesAFileUpToTheDeviceSize) {
    struct Case {
        const char *name;
        std::string content;  // "-": no file at all
        bool ok;
        Bytes start;  // the first bytes of the memory afterwards
    };
    // The device has 8 bytes, preset to 0xFF. A missing file is no error and changes nothing, and
    // a short one leaves the rest at 0xFF. With 9 bytes the load is refused, and the first byte
    // must still be 0xFF, not 0x07.
    const Case cases[] = {
        {"missing", "-", true, {0xFF, 0xFF}},
        {"shorter", "\x01\x02", true, {0x01, 0x02, 0xFF}},
        {"exact", std::string(8, '\x07'), true, Bytes(8, 0x07)},
        {"one byte too many", std::string(9, '\x07'), false, {0xFF}},
    };
    for (const Case &c : cases) {
        const std::string path = c.content == "-" ? (dir / c.name).string() : put(c.name, c.content);
        Bytes mem(8, 0xFF);
        std::string error;
        EXPECT_EQ(loadImage(path, &mem, &error), c.ok) << c.name;
        EXPECT_EQ(Bytes(mem.begin(), mem.begin() + static_cast<long>(c.start.size())), c.start) << c.name;
        if (!c.ok) {
            EXPECT_EQ(error, "image '" + path + "' is larger than the 8 bytes of its device");
        }
    }
    Bytes mem(8, 0xFF);
    std::string error;
    EXPECT_FALSE(loadImage(dir.string(), &mem, &error));
    EXPECT_EQ(error,
              "image '" + dir.string() + "' is not a regular file (expected a raw binary file of at most 8 bytes)");
}

TEST_F(Images, SaveReplacesTheFileWholeKeepingItsModeAndLink) {
    const std::string real = put("real.bin", "old");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    const fs::path link = dir / "link.bin";
    fs::create_symlink(real, link);
    std::string error;
    // Saving goes through the link, yet the bytes and the mode 0640 are checked on the file it
    // points to.
    ASSERT_TRUE(saveImage(link.string(), Bytes{1, 2, 3, 4}, &error)) << error;
    EXPECT_TRUE(fs::is_symlink(link));
    std::ifstream in(real, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "\x01\x02\x03\x04");
    struct stat st {};
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The two entries are real.bin and link.bin.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // no temporary left

    const std::string nowhere = (dir / "no-such-folder" / "ee.bin").string();
    EXPECT_FALSE(saveImage(nowhere, Bytes{1}, &error));
    EXPECT_EQ(error, "cannot save image '" + nowhere + "': No such file or directory");
}

}  // namespace
}  // namespace vantiksim
