// The buslink program's Windows parts: --port in Windows' names, output
// files replaced whole, input files refused when they are not files, and
// the terminal test that NUL must not pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "args.h"
#include "codes.h"
#include "files.h"
#include "platform.h"

namespace tools {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The library's rule on Windows' terms, with the program's messages.
TEST(ParsePortWin32, ComNamesNumbersAndDeviceNames) {
    // Start of the refused rows' messages; only this much and the quoted port are compared, plus
    // the range hint in one row.
    const std::string invalid = "Error: invalid port '";
    // Set before the first parsePort call, because the row for "3" depends on it: comNo stays 3
    // while the device becomes COM12. The variable belongs to the whole process, so it is removed
    // again after the loop.
    _putenv_s("BUSLINK_COM3", "\\\\.\\COM12");
    const struct {
        // No value stands for a run without --port, which gives COM1.
        std::optional<std::string> text;
        // 0 when the port is known only by its device name: "12" opens \\.\COM12 and has no
        // number, while "com2" keeps 2.
        uint8_t comNo;
        std::string device;
        std::string shown;  // portText, or the error's start
    } cases[] = {
        {std::nullopt, 1, "COM1", "COM1"},
        {"com2", 2, "COM2", "COM2"},
        {"3", 3, "\\\\.\\COM12", "\\\\.\\COM12 (COM3)"},   // BUSLINK_COM3 says what COM3 is
        {"\\\\.\\COM3", 0, "\\\\.\\COM3", "\\\\.\\COM3"},  // a device name opens as it is
        {"COM12", 0, "\\\\.\\COM12", "\\\\.\\COM12"},
        {"12", 0, "\\\\.\\COM12", "\\\\.\\COM12"},
        {"CNCA0", 0, "\\\\.\\CNCA0", "\\\\.\\CNCA0"},
        {"0", 0, "", invalid + "0' (expected COM1..COM255"},
        {"COM256", 0, "", invalid + "COM256'"},
        {"COM0", 0, "", invalid + "COM0'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        const Parsed<PortChoice> p = parsePort(c.text);
        // An empty device marks a row that must be refused; its shown text is then matched as a
        // prefix of the error.
        if (c.device.empty()) {
            EXPECT_FALSE(p);
            EXPECT_EQ(p.error.rfind(c.shown, 0), 0u) << p.error;
            continue;
        }
        ASSERT_TRUE(p) << p.error;
        EXPECT_EQ(p->comNo, c.comNo);
        EXPECT_EQ(p->device, c.device);
        EXPECT_EQ(portText(*p), c.shown);
    }
    // An empty value deletes the variable in the Windows runtime, so later tests in this process
    // see COM3 without a redirection.
    _putenv_s("BUSLINK_COM3", "");
}

// A stop check that never asks to stop, so the file operations below run to their end.
const StopCheck NEVER = [] { return false; };

// Gives each test an empty directory of its own, which lets entries() reveal a temporary file left
// behind. The process id in the name keeps parallel runs apart.
class FilesWin32 : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("buslink_files_" + std::to_string(GetCurrentProcessId()));
        // Clears what an earlier process with the same id may have left; a missing directory is no
        // error here.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string file(const std::string &name) const { return (dir / name).string(); }
    void put(const std::string &name, const std::string &text) const {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // and no longer held open when the test goes on. Binary mode keeps line ends as given.
        std::ofstream(file(name), std::ios::binary) << text;
    }
    std::string text(const std::string &name) const {
        // In text mode Windows would turn CR LF into LF and stop at 0x1a, hiding the very bytes
        // the first test writes. A missing file reads as an empty string.
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }
    fs::path dir;
};

TEST_F(FilesWin32, OutputReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
    // Longer than the new data on purpose: overwriting in place without truncating would leave a
    // tail of the old text.
    put("image.bin", "old contents, longer than the new");
    OutputFile out(NEVER);
    ASSERT_EQ(out.open(file("image.bin")).message, "");
    EXPECT_EQ(text("image.bin"), "old contents, longer than the new");  // untouched until the commit
    // The explicit length of 7 is needed because the literal contains a NUL, where the plain
    // constructor would stop after "new".
    const std::string data("new\0\r\n\x1a", 7);                         // binary: no CR LF, no end of file
    ASSERT_EQ(out.commit(std::vector<uint8_t>(data.begin(), data.end())).message, "");
    EXPECT_EQ(text("image.bin"), data);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesWin32, AnOutputNotCommittedOrNotReplacedKeepsTheOldFile) {
    put("image.bin", "old");
    {
        // Leaving this block destroys the object without a commit, which must discard the
        // temporary file and leave the target alone.
        OutputFile out(NEVER);
        ASSERT_EQ(out.open(file("image.bin")).message, "");
    }
    EXPECT_EQ(text("image.bin"), "old");
    EXPECT_EQ(entries(), 1u);

    // A target that another program holds open without sharing its
    // deletion is not replaced: an error naming it, the temporary file gone.
    const HANDLE held = CreateFileA(file("image.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    OutputFile out(NEVER);
    // Opening succeeds although the target is held, since the target is not replaced before the
    // commit; the failure therefore shows up only there.
    ASSERT_EQ(out.open(file("image.bin")).message, "");
    const Failure f = out.commit({1, 2, 3});
    // Released before the checks, as TearDown could not delete the file while this handle is open.
    CloseHandle(held);
    EXPECT_EQ(f.exitStatus, EXIT_FILE);
    EXPECT_THAT(f.message, HasSubstr("cannot replace '" + file("image.bin") + "'"));
    EXPECT_EQ(text("image.bin"), "old");
    // The object is still alive here, so the failed commit itself has removed the temporary file,
    // not the destructor.
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesWin32, NewFilesAreMadeAndFoldersRefused) {
    OutputFile out(NEVER);
    ASSERT_EQ(out.open(file("new.bin")).message, "");
    ASSERT_EQ(out.commit({7}).message, "");
    EXPECT_EQ(text("new.bin"), "\x07");

    // Both bad targets are refused by open(), before any data is handed over; a missing parent
    // folder is not created.
    const Failure folder = OutputFile(NEVER).open(dir.string());
    EXPECT_EQ(folder.exitStatus, EXIT_FILE);
    const Failure missing = OutputFile(NEVER).open(file("no/such/folder.bin"));
    EXPECT_EQ(missing.exitStatus, EXIT_FILE);
}

TEST_F(FilesWin32, InputIsBoundedAndOnlyFromFiles) {
    // 300 bytes against a limit of 256: the content is cut to 256, while size still reports 300,
    // so a caller can tell that the file is longer.
    put("image.bin", std::string(300, 'x'));
    Failure f;
    const std::optional<InputFile> in = readInputFile(file("image.bin"), 256, false, NEVER, f);
    ASSERT_TRUE(in) << f.message;
    EXPECT_EQ(in->bytes.size(), 256u);
    EXPECT_EQ(in->size, 300u);

    EXPECT_FALSE(readInputFile(dir.string(), 256, true, NEVER, f));
    // A bad input path counts as a usage error, unlike a bad output path, which gives EXIT_FILE.
    EXPECT_EQ(f.exitStatus, EXIT_USAGE);
    EXPECT_THAT(f.message, HasSubstr("it is a directory, not a regular file"));
    EXPECT_FALSE(readInputFile(file("missing.bin"), 256, false, NEVER, f));
    EXPECT_EQ(f.exitStatus, EXIT_USAGE);
}

TEST(TerminalWin32, NulAndFilesAreNoTerminal) {
    // The runtime's _isatty answers yes for any character device, NUL included, so a check resting
    // on that alone would fail here.
    const int nul = _open("NUL", _O_WRONLY);
    ASSERT_GE(nul, 0);
    EXPECT_FALSE(platform::isTerminal(nul));
    _close(nul);
    // A descriptor that is not open must give a plain no.
    EXPECT_FALSE(platform::isTerminal(-1));
}

}  // namespace
}  // namespace tools
