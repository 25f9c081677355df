// The device's calls without a link: the messages each SMBus transaction
// and I2C_RDWR become, and the preload's variables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "device.h"
#include "mapping.h"
#include "uapi.h"

namespace i2cdev::testing {
namespace {

using namespace uapi;

// The program's memory, here our own.
class DirectMemory : public UserMemory {
public:
    // A plain memory copy can't fault, so a null pointer is the one bad address this class can
    // report, by returning false.
    bool copyIn(void *to, const void *from, size_t n) const override { return copy(to, from, n); }
    bool copyOut(void *to, const void *from, size_t n) const override { return copy(to, from, n); }

private:
    // Null is refused only when there are bytes to move: a copy of 0 bytes succeeds with whatever
    // pointers it is given. The second test keeps memcpy from being called with a null pointer,
    // which is undefined even for length 0.
    static bool copy(void *to, const void *from, size_t n) {
        if (n != 0 && (to == nullptr || from == nullptr))
            return false;
        if (n != 0)
            std::memcpy(to, from, n);
        return true;
    }
};

// Records each transfer as text ("w50:01,02 r50:2" = a write of 01 02 to
// 0x50, then a read of 2 bytes) and answers reads with 0xA0, 0xA1, ...;
// a counted read gets the count 2 first.
class Recorder : public Transport {
public:
    // One call adds one string, whatever its number of messages, so a write and a read passed
    // together stay in one entry ("w48:10 r48:1") while two separate calls would give two entries.
    // Reads are filled in even when answer is an error code.
    uint32_t transfer(BusMessage *messages, uint32_t count, int32_t) override {
        std::string t;
        for (uint32_t i = 0; i < count; ++i) {
            BusMessage &m = messages[i];
            char head[16];
            // Address carries the 7-bit address shifted left by one, so 0xA0 is printed as 50.
            std::snprintf(head, sizeof head, "%s%02x:", (m.Flags & BUS_MSG_READ) ? "r" : "w", m.Address >> 1);
            t += (i ? " " : "") + std::string(head);
            // This test has to come before the plain read below, because a counted read carries
            // BUS_MSG_READ as well. Length becomes 3: the count byte and the two bytes it
            // announces, so Data needs room for three.
            if (m.Flags & BUS_MSG_RECV_LEN) {
                t += "n";
                m.Data[0] = 2;
                m.Data[1] = 0xA0;
                m.Data[2] = 0xA1;
                m.Length = 3;
            } else if (m.Flags & BUS_MSG_READ) {
                // The length is decimal while addresses and data are hex: "r48:32" asks for
                // thirty-two bytes. The fill below wraps at 8 bits, so byte 96 of a long read is
                // 0x00.
                t += std::to_string(m.Length);
                for (uint32_t j = 0; j < m.Length; ++j)
                    m.Data[j] = static_cast<uint8_t>(0xA0 + j);
            } else {
                // A write of no bytes skips this loop and leaves just "w48:", which is how a quick
                // write shows up.
                for (uint32_t j = 0; j < m.Length; ++j) {
                    char b[4];
                    std::snprintf(b, sizeof b, "%s%02x", j ? "," : "", m.Data[j]);
                    t += b;
                }
            }
        }
        // Recorded before the answer is given, so failed attempts count too; the retry test relies
        // on that.
        transfers.push_back(t);
        return answer;
    }
    std::vector<std::string> transfers;
    uint32_t answer = BUS_OK;
};

// call has to stay the last member: it is built from the four above it. Tests change file and bus
// after construction and expect the next call to see the change.
struct Fixture {
    OpenFile file;
    BusSettings settings;
    Recorder bus;
    DirectMemory memory;
    Call call{file, settings, bus, memory};
};

// Passes the address of args as the ioctl's integer argument, as a program would. args lives only
// for this call. The result is 0 or more on success and a negative errno value on failure, not -1
// with errno set.
long smbus(Fixture &f, uint8_t rw, uint8_t command, uint32_t size, i2c_smbus_data *data) {
    i2c_smbus_ioctl_data args{rw, command, size, data};
    return serveIoctl(f.call, I2C_SMBUS, reinterpret_cast<unsigned long>(&args));
}

// Each SMBus transaction as the kernel's emulation on a plain I2C adapter
// makes it, and what the program gets back.
TEST(Device, SmbusTransactionsBecomeTheKernelsMessages) {
    // Each row uses address 0x48 and command 0x10. Bytes left out of back are 0, which matches the
    // zeroed data. For a byte read, {0xA0, 0xC1, 0xC2} means that one byte came back and the
    // seeded 0xC1 and 0xC2 were left alone. A word goes out low byte first: 0x34 then 0xC1.
    const struct {
        uint8_t rw;
        uint32_t size;
        uint8_t block0;  // data.block[0] before the call (the word's low byte; 0xC1, 0xC2 follow)
        const char *messages;
        uint8_t back[4];  // data.block[0..3] after (not compared when all 0)
    } cases[] = {
        {I2C_SMBUS_WRITE, I2C_SMBUS_QUICK, 0, "w48:", {}},
        {I2C_SMBUS_WRITE, I2C_SMBUS_BYTE, 0, "w48:10", {}},
        {I2C_SMBUS_READ, I2C_SMBUS_BYTE, 0, "r48:1", {0xA0, 0xC1, 0xC2}},
        {I2C_SMBUS_WRITE, I2C_SMBUS_BYTE_DATA, 0x77, "w48:10,77", {}},
        {I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, 0, "w48:10 r48:1", {0xA0, 0xC1, 0xC2}},
        {I2C_SMBUS_WRITE, I2C_SMBUS_WORD_DATA, 0x34, "w48:10,34,c1", {}},
        {I2C_SMBUS_READ, I2C_SMBUS_WORD_DATA, 0, "w48:10 r48:2", {0xA0, 0xA1, 0xC2}},
        {I2C_SMBUS_WRITE, I2C_SMBUS_PROC_CALL, 0x34, "w48:10,34,c1 r48:2", {0xA0, 0xA1, 0xC2}},
        {I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_DATA, 2, "w48:10,02,c1,c2", {}},
        {I2C_SMBUS_READ, I2C_SMBUS_BLOCK_DATA, 0, "w48:10 r48:n", {2, 0xA0, 0xA1}},
        {I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_PROC_CALL, 1, "w48:10,01,c1 r48:n", {2, 0xA0, 0xA1}},
        {I2C_SMBUS_WRITE, I2C_SMBUS_I2C_BLOCK_DATA, 2, "w48:10,c1,c2", {}},
        {I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA, 3, "w48:10 r48:3", {3, 0xA0, 0xA1, 0xA2}},
        {I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_BROKEN, 3, "w48:10 r48:32", {32, 0xA0, 0xA1, 0xA2}},
    };
    for (const auto &c : cases) {
        Fixture f;
        f.file.address = 0x48;
        i2c_smbus_data data{};
        data.block[0] = c.block0;
        data.block[1] = 0xC1;
        data.block[2] = 0xC2;
        // These two transactions carry nothing in data: quick has no bytes at all and a byte write
        // sends the command itself. Passing null shows that the pointer isn't needed for them.
        const bool noData = c.size == I2C_SMBUS_QUICK || (c.size == I2C_SMBUS_BYTE && c.rw == I2C_SMBUS_WRITE);
        EXPECT_EQ(smbus(f, c.rw, 0x10, c.size, noData ? nullptr : &data), 0) << c.messages;
        // Exactly one entry is expected, so the write and the read of a combined transaction must
        // reach the transport in a single call.
        EXPECT_THAT(f.bus.transfers, ::testing::ElementsAre(c.messages));
        // Rows that expect data have a nonzero first byte, so two bytes are enough to tell them
        // from the rows with nothing to compare.
        if (c.back[0] != 0 || c.back[1] != 0) {
            EXPECT_EQ(std::vector<uint8_t>(data.block, data.block + 4), std::vector<uint8_t>(c.back, c.back + 4))
                << c.messages;
        }
    }
}

TEST(Device, OutcomesGiveTheKernelsErrorNumbers) {
    const struct {
        uint32_t code;
        int error;
    } cases[] = {
        {I2C_SLAVE_NACK, ENXIO},      {I2C_BUS_ERROR, EIO},         {I2C_ARB_LOSS, EAGAIN},
        {I2C_BUS_TIMEOUT, ETIMEDOUT}, {BUS_ERR_TIMEOUT, ETIMEDOUT}, {I2C_ADAPTER_BUSY, EBUSY},
        {I2C_NOT_RESPONDING, EIO},    {I2C_ERR_LENGTH, EPROTO},
    };
    for (const auto &c : cases) {
        Fixture f;
        f.bus.answer = c.code;
        uint8_t byte = 0;
        // Several outcomes share one number, as both timeouts do, so the code's name is printed to
        // tell which row failed.
        EXPECT_EQ(serveRead(f.call, &byte, 1), -c.error) << BusCodeName(c.code);
    }
}

// I2C_RETRIES tries again after arbitration loss only.
TEST(Device, RetriesFollowArbitrationLoss) {
    for (const uint32_t code : {I2C_ARB_LOSS, I2C_SLAVE_NACK}) {
        Fixture f;
        f.bus.answer = code;
        // The 3 counts further attempts: one try and three repeats make the 4 transfers expected
        // for arbitration loss. The Recorder gives the same answer each time, so the call still
        // fails in the end. A NACK ends it after the first try.
        ASSERT_EQ(serveIoctl(f.call, I2C_RETRIES, 3), 0);
        uint8_t byte = 0;
        EXPECT_LT(serveWrite(f.call, &byte, 1), 0);
        EXPECT_EQ(f.bus.transfers.size(), code == I2C_ARB_LOSS ? 4u : 1u) << BusCodeName(code);
    }
}

TEST(Device, ReadAndWriteTakeAtMost8192Bytes) {
    Fixture f;
    f.file.address = 0x50;
    std::vector<uint8_t> buf(10000);
    // The request for 10000 bytes is shortened, not refused, and the return value tells the caller
    // how much was read.
    EXPECT_EQ(serveRead(f.call, buf.data(), buf.size()), 8192);
    EXPECT_EQ(f.bus.transfers.back(), "r50:8192");
    // The refusal depends on how the file was opened, so even a single byte gives EBADF.
    f.file.writable = false;
    EXPECT_EQ(serveWrite(f.call, buf.data(), 1), -EBADF);
}

TEST(Mapping, VariablesAndPaths) {
    // For refused rows bus and port are placeholders. Bus 0 is accepted but "01" is not, so each
    // number has one spelling. The port is taken as it stands, with or without a directory.
    const struct {
        const char *value;
        const char *options;
        bool ok;
        unsigned bus;
        const char *port;
    } cases[] = {
        {"1:/dev/ttyUSB0", nullptr, true, 1, "/dev/ttyUSB0"},
        {"12:COM3", "", true, 12, "COM3"},
        {"0:ttyS0", "bitrate=1,bus-timeout=500,tick-paced", true, 0, "ttyS0"},
        {"3:x", "log=/tmp/l.txt,log-level=4", true, 3, "x"},
        {"1", nullptr, false, 0, ""},
        {"1:", nullptr, false, 0, ""},
        {"01:x", nullptr, false, 0, ""},
        {"-1:x", nullptr, false, 0, ""},
        {"1048576:x", nullptr, false, 0, ""},
        {"1:x", "bitrate=3", false, 0, ""},
        {"1:x", "log-level=2", false, 0, ""},
        {"1:x", "frob", false, 0, ""},
        {nullptr, nullptr, false, 0, ""},
    };
    for (const auto &c : cases) {
        const ParsedMapping m = parseMapping(c.value, c.options);
        // Has to be an ASSERT, since the lines below read m.mapping and need it to hold a value. A
        // null value can't be streamed as text, hence "NULL".
        ASSERT_EQ(m.mapping.has_value(), c.ok) << (c.value ? c.value : "NULL") << " " << m.error;
        if (!c.ok) {
            EXPECT_FALSE(m.error.empty());
            continue;
        }
        EXPECT_EQ(m.mapping->bus, c.bus);
        EXPECT_EQ(m.mapping->port, c.port);
    }
    // The table compares just the bus and the port; this sets all the options in one string and
    // checks where each one lands.
    const ParsedMapping m = parseMapping("0:x", "bitrate=1,bus-timeout=500,tick-paced,log=/tmp/l,log-level=3");
    ASSERT_TRUE(m.mapping);
    EXPECT_EQ(m.mapping->options.BitRate, 1u);
    EXPECT_EQ(m.mapping->options.BusTimeoutMs, 500u);
    EXPECT_EQ(m.mapping->options.ReceiveMode, I2C_RX_TICK);
    EXPECT_EQ(m.mapping->options.LogLevel, 3u);
    EXPECT_EQ(m.mapping->logPath, "/tmp/l");

    // Both spellings of the path are recognised. The names below fail for a missing number, a
    // leading zero, trailing text, a missing separator or a relative path.
    EXPECT_EQ(busOfPath("/dev/i2c-1"), 1u);
    EXPECT_EQ(busOfPath("/dev/i2c/20"), 20u);
    for (const char *other : {"/dev/i2c-", "/dev/i2c-01", "/dev/i2c-1x", "/dev/i2c1", "dev/i2c-1", "/dev/tty"})
        EXPECT_EQ(busOfPath(other), std::nullopt) << other;
}

}  // namespace
}  // namespace i2cdev::testing
