// The I2C link end to end: the real data link and serial port over a
// pseudo-terminal against the adapter emulator, in real time, with the test
// pumping its message queue as an application does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link_params.h"
#include "pump.h"
#include "vantiksim.h"
#include <buslink/buslink.h>
#include <buslink/msgqueue.h>

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t EEPROM = 0xAE;  // the emulator's default 24C02
constexpr uint8_t BIG_EEPROM = 0xA0;
constexpr uint8_t OWN = TEST_OWN_ADDR;  // the adapter's own slave address
constexpr int WAIT_MS = 5000;           // several times what any one operation takes

std::vector<uint32_t> Events;
void Record(uint32_t code) { Events.push_back(code); }

const std::string &LogPath() {
    static const std::string path = ::testing::TempDir() + "i2clink_e2e_" + std::to_string(getpid()) + ".log";
    return path;
}

std::vector<std::string> LogMessages() {
    std::ifstream file(LogPath(), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line))
        if (line.size() > 13)
            lines.push_back(line.substr(13, line.size() - 14));  // without time, level tag and CR
    return lines;
}

Bytes Seq(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(first + 7 * i);
    return b;
}

Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

I2CLinkParams Params() { return TestLinkParams(Record, LogPath().c_str(), 2); }

I2CLinkParams Status() {
    I2CLinkParams st{};
    EXPECT_EQ(I2CGetStatus(&st), 0u);
    return st;
}

// Pumps until the next notification and returns it, as a blocking wrapper does.
uint32_t NextEvent(int timeoutMs = WAIT_MS) {
    const size_t seen = Events.size();
    if (!PumpUntil([&] { return Events.size() > seen; }, timeoutMs))
        return 0;
    return Events[seen];
}

// Starts an operation and waits for its outcome; a refusal is returned as is.
uint32_t Await(const std::function<uint32_t()> &op, int timeoutMs = WAIT_MS) {
    const uint32_t rc = op();
    return rc != 0 ? rc : NextEvent(timeoutMs);
}

// An EEPROM busy with its write cycle does not acknowledge: retry as an
// application does, a bounded number of times.
uint32_t RunUntilAcknowledged(const std::function<uint32_t()> &op) {
    uint32_t code = 0;
    for (int attempt = 0; attempt < 10; attempt++) {
        code = Await(op);
        if (code != I2C_SLAVE_NACK)
            break;
        PumpUntil([] { return false; }, 100);
    }
    return code;
}

Bytes Collect(uint32_t (*collector)(uint32_t, void *), size_t room = 512) {
    Bytes got(room);
    got.resize(collector(static_cast<uint32_t>(room), got.data()));
    return got;
}

class I2CLinkEndToEnd : public ::testing::Test {
protected:
    std::unique_ptr<vantiksim::Simulator> sim;

    void StartSim(vantiksim::Options o = {}) {
        sim = std::make_unique<vantiksim::Simulator>(o);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        setenv("BUSLINK_COM1", sim->devicePath().c_str(), 1);
    }

    void OpenLink(I2CLinkParams p = Params()) {
        Events.clear();
        ASSERT_EQ(I2COpen(nullptr, 0, &p), 0u);
        ASSERT_EQ(NextEvent(), I2C_OPEN_COMPLETE);
    }

    void TearDown() override {
        I2CClose();
        if (sim)
            sim->stop();
        unsetenv("BUSLINK_COM1");
        std::remove(LogPath().c_str());
    }
};

TEST_F(I2CLinkEndToEnd, OpenReportsTheFirmwareVersion) {
    vantiksim::Options o;
    o.firmware = 205;
    StartSim(o);
    OpenLink();
    const I2CLinkParams st = Status();
    EXPECT_EQ(+st.LinkOpen, 1u);
    EXPECT_EQ(+st.MasterStatus, I2C_OPEN_COMPLETE);
    EXPECT_EQ(+st.FirmwareVersion, 205u);
}

TEST_F(I2CLinkEndToEnd, PageWriteAndCombinedReadBack) {
    StartSim();
    sim->setEepromContents(EEPROM, Seq(256, 3));
    OpenLink();
    const Bytes page = Cat({0x10}, Seq(8, 0x90));
    EXPECT_EQ(Await([&] { return I2CMasterTx(EEPROM, page.data(), 9, 1); }), I2C_MASTER_TX_COMPLETE);
    EXPECT_EQ(+Status().MasterTxCount, 9u);

    const uint8_t from = 0x00;
    EXPECT_EQ(RunUntilAcknowledged([&] { return I2CMasterTxRx(EEPROM, &from, 1, 256, 1); }), I2C_MASTER_RX_COMPLETE);
    const Bytes memory = sim->eepromContents(EEPROM);
    EXPECT_EQ(Bytes(memory.begin() + 0x10, memory.begin() + 0x18), Seq(8, 0x90));
    EXPECT_EQ(Collect(I2CGetMasterRxMsg), memory);
}

TEST_F(I2CLinkEndToEnd, LongTransmitGoesOutInThreeChunks) {
    vantiksim::Options o;
    o.eeproms = {{BIG_EEPROM, "24c256", ""}};  // 64-byte pages: 38 data bytes stay in one
    StartSim(o);
    OpenLink();
    const Bytes data = Seq(38, 0x21);
    const Bytes message = Cat({0x00, 0x40}, data);
    const uint64_t before = sim->stats().framesReceived;
    EXPECT_EQ(Await([&] { return I2CMasterTx(BIG_EEPROM, message.data(), 40, 1); }), I2C_MASTER_TX_COMPLETE);
    EXPECT_EQ(sim->stats().framesReceived - before, 3u);
    EXPECT_EQ(+Status().MasterTxCount, 40u);
    const Bytes memory = sim->eepromContents(BIG_EEPROM);
    EXPECT_EQ(Bytes(memory.begin() + 0x40, memory.begin() + 0x40 + 38), data);
}

TEST_F(I2CLinkEndToEnd, CountPrefixedReceiveAndContinuation) {
    StartSim();
    sim->setEepromContents(EEPROM, Cat({5}, Seq(40, 0x61)));
    OpenLink();
    const uint8_t start = 0x00;
    // The first byte read counts the bytes after it.
    ASSERT_EQ(Await([&] { return I2CMasterTx(EEPROM, &start, 1, 1); }), I2C_MASTER_TX_COMPLETE);
    EXPECT_EQ(RunUntilAcknowledged([] { return I2CMasterRxExt(EEPROM, 0, 1, 1); }), I2C_MASTER_RX_COMPLETE);
    EXPECT_EQ(Collect(I2CGetMasterRxMsg), Cat({5}, Seq(5, 0x61)));

    // A read without stop, continued with 0xFF where it left off.
    ASSERT_EQ(RunUntilAcknowledged([&] { return I2CMasterTx(EEPROM, &start, 1, 1); }), I2C_MASTER_TX_COMPLETE);
    EXPECT_EQ(RunUntilAcknowledged([] { return I2CMasterRx(EEPROM, 4, 0); }), I2C_MASTER_RX_COMPLETE);
    EXPECT_EQ(Collect(I2CGetMasterRxMsg), Cat({5}, Seq(3, 0x61)));
    EXPECT_EQ(Await([] { return I2CMasterRx(I2C_CONTINUE_ADDR, 4, 1); }), I2C_MASTER_RX_COMPLETE);
    EXPECT_EQ(Collect(I2CGetMasterRxMsg), Seq(4, 0x61 + 21));
}

TEST_F(I2CLinkEndToEnd, SlaveReceiveAndTransmitWithTheExternalMaster) {
    StartSim();
    OpenLink();
    const Bytes written = Seq(20, 0x30);
    ASSERT_TRUE(sim->externalWrite(OWN, written));
    EXPECT_EQ(NextEvent(), I2C_SLAVE_RX_MSG);
    EXPECT_EQ(Collect(I2CGetSlaveRxMsg), written);

    // The external master reads 20 bytes: asked for, then served in two chunks.
    Bytes read;
    auto reader = std::async(std::launch::async, [&] { return sim->externalRead(OWN, 20, &read, WAIT_MS); });
    EXPECT_EQ(NextEvent(), I2C_SLAVE_TX_REQUEST);
    EXPECT_EQ(+Status().SlaveTxRequest, 1);
    const Bytes answer = Seq(20, 0xA0);
    EXPECT_EQ(I2CSlaveTx(answer.data(), 20), 0u);
    ASSERT_TRUE(
        PumpUntil([&] { return reader.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, WAIT_MS));
    EXPECT_TRUE(reader.get());
    EXPECT_EQ(read, answer);
}

TEST_F(I2CLinkEndToEnd, OwnAddressAndGeneralCallChange) {
    StartSim();
    OpenLink();
    EXPECT_EQ(Await([] { return I2CChangeSlaveAddress(0x72); }), I2C_SLAVE_ADDR_CHANGED);
    EXPECT_EQ(+Status().HostSlaveAddr, 0x72);
    EXPECT_FALSE(sim->externalWrite(OWN, {1}));
    ASSERT_TRUE(sim->externalWrite(0x72, {1, 2, 3}));
    EXPECT_EQ(NextEvent(), I2C_SLAVE_RX_MSG);
    EXPECT_EQ(Collect(I2CGetSlaveRxMsg), (Bytes{1, 2, 3}));

    EXPECT_FALSE(sim->externalWrite(0x00, {9}));
    EXPECT_EQ(Await([] { return I2CChangeSlaveGCEnable(1); }), I2C_SLAVE_GC_CHANGED);
    ASSERT_TRUE(sim->externalWrite(0x00, {9}));
    EXPECT_EQ(NextEvent(), I2C_SLAVE_RX_MSG);
    EXPECT_EQ(Collect(I2CGetSlaveRxMsg), Bytes{9});
}

TEST_F(I2CLinkEndToEnd, AdapterBelowFirmware200AnswersBusy) {
    StartSim();
    OpenLink();
    sim->setFirmware(199);  // the library still takes it for 2.00
    EXPECT_EQ(Await([] { return I2CMasterRxExt(EEPROM, 4, 1, 0); }), I2C_ADAPTER_BUSY);
    EXPECT_EQ(+Status().MasterStatus, I2C_ADAPTER_BUSY);
    EXPECT_EQ(RunUntilAcknowledged([] { return I2CMasterRx(EEPROM, 4, 1); }), I2C_MASTER_RX_COMPLETE);
}

TEST_F(I2CLinkEndToEnd, SilentAdapterEndsTheLinkAndItOpensAgain) {
    StartSim();
    OpenLink();
    sim->setSilent(true);
    const uint8_t byte = 0;
    // RACKs at 5 s and 7 s, given up at 9 s.
    EXPECT_EQ(Await([&] { return I2CMasterTx(EEPROM, &byte, 1, 1); }, 15000), I2C_NOT_RESPONDING);
    EXPECT_EQ(+Status().LinkOpen, 0u);
    EXPECT_EQ(I2CMasterTx(EEPROM, &byte, 1, 1), I2C_ERR_NOT_OPEN);
    const std::vector<std::string> log = LogMessages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.back(), "----- END OF LOG -----.");

    sim->setSilent(false);
    OpenLink();
    EXPECT_EQ(Await([&] { return I2CMasterTx(EEPROM, &byte, 1, 1); }), I2C_MASTER_TX_COMPLETE);
}

std::vector<std::pair<uint32_t, uintptr_t>> Posted;

TEST_F(I2CLinkEndToEnd, NotificationByPostedWindowMessage) {
    StartSim();
    MSGWnd wnd = MSGCreateWindow(
        [](MSGWnd, uint32_t message, uintptr_t wParam, intptr_t, void *) { Posted.emplace_back(message, wParam); },
        nullptr);
    ASSERT_NE(wnd, nullptr);
    Posted.clear();
    Events.clear();
    I2CLinkParams p = Params();
    p.WmMsgNo = 1024;
    ASSERT_EQ(I2COpen(wnd, 0, &p), 0u);
    EXPECT_TRUE(PumpUntil([] { return !Posted.empty(); }, WAIT_MS));
    const uint8_t byte = 0;
    ASSERT_EQ(I2CMasterTx(EEPROM, &byte, 1, 1), 0u);
    EXPECT_TRUE(PumpUntil([] { return Posted.size() > 1; }, WAIT_MS));
    EXPECT_THAT(Posted, ElementsAre(std::pair<uint32_t, uintptr_t>{1024, I2C_OPEN_COMPLETE},
                                    std::pair<uint32_t, uintptr_t>{1024, I2C_MASTER_TX_COMPLETE}));
    EXPECT_THAT(Events, ElementsAre());  // the callback is not used
    I2CClose();
    MSGDestroyWindow(wnd);
}

TEST_F(I2CLinkEndToEnd, CloseTellsTheAdapter) {
    StartSim();
    OpenLink();
    const uint64_t before = sim->stats().framesReceived;
    EXPECT_EQ(I2CClose(), 0u);
    EXPECT_EQ(I2CClose(), I2C_ERR_NOT_OPEN);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (sim->stats().framesReceived == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim->stats().framesReceived, before + 1);  // CMD_CLOSE
    const std::vector<std::string> log = LogMessages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "I2C Link: I2CClose() Successful.");
}

// A program that ends with the link open still closes it on its way out.
// The program is this one, started afresh (a forked copy of a process that
// runs the emulator's thread could inherit a held lock), running the
// disabled test below.
TEST_F(I2CLinkEndToEnd, ExitWithTheLinkOpenClosesIt) {
    StartSim();
    const uint64_t before = sim->stats().framesReceived;
    setenv("I2CLINK_EXIT_LOG", LogPath().c_str(), 1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl("/proc/self/exe", "i2clink_e2e_test", "--gtest_filter=I2CLinkExit.DISABLED_OpenAndExit",
              "--gtest_also_run_disabled_tests", static_cast<char *>(nullptr));
        _exit(127);
    }
    unsetenv("I2CLINK_EXIT_LOG");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child's last frame may still be on its way through the emulator.
    EXPECT_TRUE(PumpUntil([&] { return sim->stats().framesReceived >= before + 2; }, WAIT_MS));
    EXPECT_EQ(sim->stats().framesReceived, before + 2);  // CMD_OPEN and CMD_CLOSE
    const std::vector<std::string> log = LogMessages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "I2C Link: I2CClose() Successful.");
    EXPECT_EQ(log.back(), "----- END OF LOG -----.");
}

// The program of ExitWithTheLinkOpenClosesIt: opens the link and exits.
TEST(I2CLinkExit, DISABLED_OpenAndExit) {
    const char *logPath = getenv("I2CLINK_EXIT_LOG");
    if (logPath == nullptr)
        GTEST_SKIP() << "run by ExitWithTheLinkOpenClosesIt";
    I2CLinkParams p = Params();
    p.LogFilePath = logPath;
    if (I2COpen(nullptr, 0, &p) != 0 || NextEvent() != I2C_OPEN_COMPLETE)
        _exit(3);
    std::exit(0);
}

}  // namespace
