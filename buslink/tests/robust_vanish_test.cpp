// The adapter vanishing under the library: the emulator stopped, or the
// vantik-sim program killed, during the open, a transmit and a receive, and
// while the link idles. The pseudo-terminal's master side closes with it, as
// a USB serial adapter disappears: the library's writes then fail. The
// library's time runs on the manual clock, in 50 ms ticks, so that the
// protocol's promises (an open gives up 10 s after I2COpen, a send 9 s
// after its frame went out) are checked to the tick; the emulator runs in
// real time and gets a moment after every tick to answer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "buslink.h"
#include "clock.h"
#include "datalink_state.h"
#include "msgqueue.h"
#include "vantiksim.h"

extern char **environ;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t EEPROM = 0xAE;
constexpr uint64_t TICK_MS = 50;
constexpr uint64_t OPEN_GIVES_UP_MS = 10000;  // after I2COpen
constexpr uint64_t SEND_GIVES_UP_MS = 9000;   // after the frame went out

struct Event {
    uint32_t code;
    uint64_t atMs;
};
std::vector<Event> Events;
void Record(uint32_t code) { Events.push_back({code, CLKNowMs()}); }

const std::string &LogPath() {
    static const std::string path = ::testing::TempDir() + "robust_vanish_" + std::to_string(getpid()) + ".log";
    return path;
}

std::string LogText() {
    std::ifstream in(LogPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

I2CLinkParams Params() {
    I2CLinkParams p{};
    p.ComPortNo = 1;
    p.CallBack = Record;
    p.LogFilePath = LogPath().c_str();
    p.LogLevel = 2;
    p.LogRewindLines = 100000;
    p.HostSlaveAddr = 0x70;
    p.BusTimeOut = 1000;
    p.MasterBitRate = 1;
    p.SlaveRxBufSize = 64;
    return p;
}

I2CLinkParams Status() {
    I2CLinkParams st{};
    I2CGetStatus(&st);
    return st;
}

// One tick of the library, then a moment of real time for the emulator.
void Tick() {
    CLKAdvanceMs(TICK_MS);
    MSGMessage m;
    while (MSGPeekMessage(&m))
        MSGDispatchMessage(&m);
    usleep(1000);
}

// Ticks until done() holds or ms of library time have passed.
bool TickUntil(const std::function<bool()> &done, uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += TICK_MS) {
        if (done())
            return true;
        Tick();
    }
    return done();
}

// The emulator in this process, or the vantik-sim program as a child.
class Adapter {
public:
    virtual ~Adapter() = default;
    virtual bool Start() = 0;
    virtual void Vanish() = 0;
};

class InProcess : public Adapter {
public:
    bool Start() override {
        vantiksim::Options o;
        o.pace = false;
        sim = std::make_unique<vantiksim::Simulator>(o);
        std::string error;
        if (!sim->start(&error))
            return false;
        setenv("BUSLINK_COM1", sim->devicePath().c_str(), 1);
        return true;
    }
    void Vanish() override { sim->stop(); }

private:
    std::unique_ptr<vantiksim::Simulator> sim;
};

class Child : public Adapter {
public:
    ~Child() override { Vanish(); }
    bool Start() override {
        int out[2];
        if (pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        char program[] = VANTIK_SIM_PATH;
        char noPace[] = "--no-pace";
        char *argv[] = {program, noPace, nullptr};
        const int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string line;
        char c = 0;
        while (rc == 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;  // the program's first line names its device
        close(out[0]);
        if (rc != 0 || line.empty())
            return false;
        setenv("BUSLINK_COM1", line.c_str(), 1);
        return true;
    }
    void Vanish() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }

private:
    pid_t pid = -1;
};

class VanishingAdapter : public ::testing::Test {
protected:
    std::unique_ptr<Adapter> adapter;

    void SetUp() override {
        CLKUseManual(true);
        Events.clear();
    }
    void TearDown() override {
        I2CClose();
        adapter.reset();
        CLKUseManual(false);
        unsetenv("BUSLINK_COM1");
        std::remove(LogPath().c_str());
    }

    void Start(std::unique_ptr<Adapter> a) {
        adapter = std::move(a);
        ASSERT_TRUE(adapter->Start());
    }

    void Open() {
        Events.clear();
        I2CLinkParams p = Params();
        ASSERT_EQ(I2COpen(nullptr, 0, &p), 0u);
        ASSERT_TRUE(TickUntil([] { return !Events.empty(); }, OPEN_GIVES_UP_MS + 1000));
        ASSERT_EQ(Events[0].code, I2C_OPEN_COMPLETE);
        Events.clear();
    }

    // After the adapter vanished at vanishedAt: I2C_NOT_RESPONDING comes
    // promiseMs later (to the tick), and the link is down with the log closed
    // behind its failure lines. Returns the log.
    std::string ExpectNotResponding(uint64_t vanishedAt, uint64_t promiseMs) {
        EXPECT_TRUE(TickUntil([] { return !Events.empty(); }, promiseMs + 5000));
        if (Events.empty())
            return {};
        EXPECT_EQ(Events[0].code, I2C_NOT_RESPONDING);
        EXPECT_LE(Events[0].atMs - vanishedAt, promiseMs);
        EXPECT_GE(Events[0].atMs - vanishedAt, promiseMs - TICK_MS);
        EXPECT_EQ(Events.size(), 1u);
        EXPECT_EQ(+Status().LinkOpen, 0u);
        const uint8_t byte = 0;
        EXPECT_EQ(I2CMasterTx(EEPROM, &byte, 1, 1), I2C_ERR_NOT_OPEN);
        const std::string log = LogText();
        EXPECT_NE(log.find("I2C Link: FAILURE - Host Adapter Not Responding."), std::string::npos);
        EXPECT_NE(log.rfind("----- END OF LOG -----."), std::string::npos);
        return log;
    }

    // A new adapter, on a new device: the link opens again and works.
    void ExpectRecovery() {
        Start(std::make_unique<InProcess>());
        Open();
        const Bytes page = {0x20, 1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(I2CMasterTx(EEPROM, page.data(), 9, 1), 0u);
        ASSERT_TRUE(TickUntil([] { return !Events.empty(); }, 5000));
        EXPECT_EQ(Events[0].code, I2C_MASTER_TX_COMPLETE);
        EXPECT_EQ(I2CClose(), 0u);
    }
};

// Each case: the adapter, whether the link is open first, what runs up to
// the moment the adapter vanishes, how long the protocol promises until the
// failure is reported, and a log line that tells what happened.
struct VanishCase {
    const char *name;
    bool child;
    bool openFirst;
    std::function<void(Adapter &)> upToTheMoment;
    uint64_t promiseMs;
    const char *logLine;
};

void StartOpen() {
    I2CLinkParams p = Params();
    ASSERT_EQ(I2COpen(nullptr, 0, &p), 0u);
}

TEST_F(VanishingAdapter, NotRespondingWithinThePromisedTimeThenANewOpenWorks) {
    const Bytes message(40, 0x3C);  // three chunks: 16, 16 and 8 bytes
    const uint8_t byte = 0;
    const std::vector<VanishCase> cases = {
        {"before the handshake", false, false, [](Adapter &) { StartOpen(); },
         OPEN_GIVES_UP_MS, "Data Link: FAILURE - Timeout, Device NOT Responding."},
        {"while the link-open message waits for its answer", false, false,
         [](Adapter &) {
             StartOpen();
             // The tick that completes the handshake also sends CMD_OPEN.
             ASSERT_TRUE(TickUntil([] { return DLStateForTest().Connected; }, 2000));
             ASSERT_EQ(+Status().LinkOpen, 0u);
         },
         SEND_GIVES_UP_MS, "Data Link: FAILURE - Device Not Responding."},
        {"in the middle of a long transmit", false, true,
         [&](Adapter &) {
             ASSERT_EQ(I2CMasterTx(EEPROM, message.data(), 40, 1), 0u);
             // The first request has come in and the second chunk went out.
             ASSERT_TRUE(TickUntil([] { return Status().MasterTxCount == 16; }, 2000));
         },
         SEND_GIVES_UP_MS, "Comm Link: FAILURE - WriteFile Error = 5."},
        {"vantik-sim killed while idle, then a transmit", true, true,
         [&](Adapter &a) {
             a.Vanish();
             ASSERT_EQ(I2CMasterTx(EEPROM, &byte, 1, 1), 0u);
         },
         SEND_GIVES_UP_MS, "Comm Link: FAILURE - WriteFile Error = 5."},
    };
    for (const VanishCase &c : cases) {
        SCOPED_TRACE(c.name);
        Events.clear();
        if (c.child)
            Start(std::make_unique<Child>());
        else
            Start(std::make_unique<InProcess>());
        if (c.openFirst)
            Open();
        c.upToTheMoment(*adapter);
        const uint64_t vanishedAt = CLKNowMs();
        adapter->Vanish();
        const std::string log = ExpectNotResponding(vanishedAt, c.promiseMs);
        EXPECT_NE(log.find(c.logLine), std::string::npos) << c.logLine;
        ExpectRecovery();
    }
}

// A receive has no frame of the library's awaiting an answer: the protocol
// has nothing that notices the adapter gone, so the receive stays
// outstanding without end and the application's own time limit applies.
// Nothing is reported as done, and the close and a new open still work.
TEST_F(VanishingAdapter, DuringAReceiveTheApplicationsTimeLimitAndCloseRecover) {
    Start(std::make_unique<InProcess>());
    Open();
    ASSERT_EQ(I2CMasterRx(EEPROM, 200, 1), 0u);  // twelve messages
    ASSERT_TRUE(TickUntil([] { return Status().MasterRxCount > 0; }, 2000));
    adapter->Vanish();
    EXPECT_FALSE(TickUntil([] { return !Events.empty(); }, 30000));
    const I2CLinkParams st = Status();
    EXPECT_EQ(+st.MasterStatus, I2C_MASTER_BUSY);
    EXPECT_EQ(+st.MasterRxMsgPresent, 0u);
    EXPECT_LT(+st.MasterRxCount, 200u);
    EXPECT_EQ(I2CMasterRx(EEPROM, 1, 1), I2C_ERR_OP_IN_PROGRESS);
    EXPECT_EQ(I2CClose(), 0u);
    const std::string log = LogText();
    EXPECT_NE(log.find("Comm Link: FAILURE - WriteFile Error = 5."), std::string::npos);  // CMD_CLOSE
    EXPECT_NE(log.rfind("----- END OF LOG -----."), std::string::npos);
    ExpectRecovery();
}

}  // namespace
