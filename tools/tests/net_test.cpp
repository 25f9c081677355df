// The buslink program on network ports: ser2net in front of the emulator's
// pty, reached as tcp:// (raw) and rfc2217:// (Telnet with COM port
// control), and the failures a network adds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "child.h"

namespace tools::testing {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::string BUSLINK = BUSLINK_PATH;
const std::string VANTIK_SIM = VANTIK_SIM_PATH;

constexpr int RUN_MS = 120000;
constexpr size_t C64_SIZE = 8192;

class NetPorts : public ::testing::Test {
protected:
    void SetUp() override {
        if (Ser2net::program().empty())
            GTEST_SKIP() << "ser2net is not installed (scripts/setup.sh --tests installs it)";
    }
};

std::string Hex(size_t n) { return "0x" + (std::ostringstream() << std::hex << n).str(); }

// A whole 24c64 through one form, part of it through the other: the write
// with its verify, a verify of its own, and a read compared with the image.
TEST_F(NetPorts, EepromWriteVerifyAndReadThroughEachForm) {
    const struct {
        bool rfc2217;
        size_t len;
    } forms[] = {{true, C64_SIZE}, {false, 2048}};
    for (const auto &form : forms) {
        TempDir dir;
        const std::vector<uint8_t> image = randomBytes(form.len, form.rfc2217 ? 25 : 26);
        writeBytes(dir.file("image.bin"), image);
        Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c64"});
        Ser2net server(sim.devicePath());
        const std::string url = form.rfc2217 ? server.rfc2217Url() : server.tcpUrl();
        const std::vector<std::string> common = {"--port", url, "eeprom"};
        const std::string len = Hex(form.len);
        ProgramRun r = runProgram(
            BUSLINK, {"--port", url, "eeprom", "write", dir.file("image.bin"), "--device", "24c64", "--quiet"}, RUN_MS);
        EXPECT_EQ(r.exitStatus, 0) << url << ": " << r.err;
        r = runProgram(BUSLINK,
                       {"--port", url, "eeprom", "verify", dir.file("image.bin"), "--device", "24c64", "--quiet"},
                       RUN_MS);
        EXPECT_EQ(r.exitStatus, 0) << url << ": " << r.err;
        r = runProgram(
            BUSLINK,
            {"--port", url, "eeprom", "read", dir.file("back.bin"), "--device", "24c64", "--len", len, "--quiet"},
            RUN_MS);
        EXPECT_EQ(r.exitStatus, 0) << url << ": " << r.err;
        EXPECT_EQ(readBytes(dir.file("back.bin")), image) << url;
    }
}

// 0xFF is Telnet's IAC: on an rfc2217 port it is doubled on the way out
// and undoubled on the way in. A page of it over other bytes, read back
// with its neighbours.
TEST_F(NetPorts, APageOfIacBytesGoesThroughTelnetBothWays) {
    TempDir dir;
    std::vector<uint8_t> memory = randomBytes(C64_SIZE, 3);
    for (uint8_t &b : memory)
        b &= 0x7F;  // no 0xFF before the write, so that the page's are all new
    writeBytes(dir.file("c64.bin"), memory);
    writeBytes(dir.file("page.bin"), std::vector<uint8_t>(32, 0xFF));
    Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c64:" + dir.file("c64.bin")});
    Ser2net server(sim.devicePath());
    ProgramRun r = runProgram(BUSLINK,
                              {"--port", server.rfc2217Url(), "eeprom", "write", dir.file("page.bin"), "--device",
                               "24c64", "--offset", "0x100", "--quiet"},
                              RUN_MS);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    r = runProgram(BUSLINK,
                   {"--port", server.rfc2217Url(), "eeprom", "read", dir.file("back.bin"), "--device", "24c64",
                    "--offset", "0xf0", "--len", "0x40", "--quiet"},
                   RUN_MS);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::vector<uint8_t> expected(memory.begin() + 0xF0, memory.begin() + 0x130);
    std::fill(expected.begin() + 0x10, expected.begin() + 0x30, 0xFF);
    EXPECT_EQ(readBytes(dir.file("back.bin")), expected);
}

// The server gone in the middle of a write: the program fails, within the
// data link's clocks and one attempt to open again, and never exits 0.
TEST_F(NetPorts, ServerKilledMidTransferFailsCleanly) {
    for (const bool rfc2217 : {true, false}) {
        TempDir dir;
        writeBytes(dir.file("image.bin"), randomBytes(C64_SIZE, 7));
        Sim sim(VANTIK_SIM, {"--no-pace", "--eeprom", "0x50:24c64"});
        Ser2net server(sim.devicePath());
        const std::string url = rfc2217 ? server.rfc2217Url() : server.tcpUrl();
        Child run(BUSLINK, {"--port", url, "eeprom", "write", dir.file("image.bin"), "--device", "24c64", "--quiet"});
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the open, into the pages
        server.kill();
        const auto killed = Clock::now();
        const int status = run.wait(RUN_MS);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - killed).count();
        EXPECT_NE(status, 0) << url << ": " << run.err;
        EXPECT_LT(status, 128) << url << ": ended by a signal, or did not end";
        EXPECT_THAT(run.err, HasSubstr("Error: ")) << url;
        EXPECT_LT(seconds, 60) << url;
    }
}

// What cannot be reached says why, and the program exits 3 as for a port
// that does not open.
TEST_F(NetPorts, UnreachableServersSayWhy) {
    const std::string refused = "127.0.0.1:" + std::to_string(freeTcpPort());
    const struct {
        std::string port;
        const char *error;
    } cases[] = {
        {"tcp://" + refused, "Connection refused"},
        {"rfc2217://" + refused, "Connection refused"},
        {"tcp://no-such-host.invalid:2000", "unknown host 'no-such-host.invalid'"},
        {"rfc2217://no-such-host.invalid:2000", "unknown host 'no-such-host.invalid'"},
        {"tcp://127.0.0.1:99999", "not a network port (expected tcp://HOST:PORT or rfc2217://HOST:PORT)"},
        {"rfc2217://127.0.0.1", "not a network port"},
    };
    for (const auto &c : cases) {
        const ProgramRun r = runProgram(BUSLINK, {"--port", c.port, "status"}, RUN_MS);
        EXPECT_EQ(r.exitStatus, 3) << c.port << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr("Error: cannot open " + c.port + ": " + c.error)) << c.port;
    }
}

// A server that takes the connection and never says a thing (a hung
// ser2net, a wrong port): the rfc2217 open gives up waiting for Telnet's
// answers, and on both forms the data link's open clock ends the link as
// for a silent adapter. Both run at once; the kernel takes the connections
// without an accept.
TEST_F(NetPorts, ASilentServerIsASilentAdapter) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    Child raw(BUSLINK, {"--port", "tcp://" + where, "status"});
    Child telnet(BUSLINK, {"--port", "rfc2217://" + where, "status"});
    for (Child *run : {&raw, &telnet}) {
        EXPECT_EQ(run->wait(RUN_MS), 3) << run->err;
        EXPECT_THAT(run->err, HasSubstr("no answer from the adapter")) << run->err;
    }
    close(listener);
}

// A COM number whose variable holds a URL opens that server's port.
TEST_F(NetPorts, AComVariableMayHoldAUrl) {
    Sim sim(VANTIK_SIM, {"--no-pace"});
    Ser2net server(sim.devicePath());
    setenv("BUSLINK_COM4", server.rfc2217Url().c_str(), 1);
    const ProgramRun r = runProgram(BUSLINK, {"--port", "COM4", "status"}, RUN_MS);
    unsetenv("BUSLINK_COM4");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("link open:       yes"));
}

}  // namespace
}  // namespace tools::testing
