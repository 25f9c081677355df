// The i2c-dev device's calls. Checks follow the kernel's order, so that a
// call with several faults fails with the error number the kernel gives;
// SMBus transactions become I2C messages as the kernel's emulation of SMBus
// on a plain I2C adapter makes them.
#include "device.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "uapi.h"

namespace i2cdev {

namespace {

using namespace uapi;

// The error number each outcome gives, as Linux's I2C bus drivers report
// them; anything else is EIO.
constexpr struct {
    uint32_t code;
    int error;
} ERRNO_OF[] = {
    {BUS_OK, 0},
    {I2C_SLAVE_NACK, ENXIO},         // i2cdetect shows "--" for it
    {I2C_ERR_SLAVE_ADDR, ENXIO},     // a read from the general call address: nobody answers it
    {I2C_BUS_ERROR, EIO},            //
    {I2C_ARB_LOSS, EAGAIN},          // another master won the bus
    {I2C_BUS_TIMEOUT, ETIMEDOUT},    // the adapter's bus timeout
    {BUS_ERR_TIMEOUT, ETIMEDOUT},    // the transfer's own limit (I2C_TIMEOUT)
    {I2C_ADAPTER_BUSY, EBUSY},       // the bus stayed busy
    {I2C_ERR_LENGTH, EPROTO},        // a block count above 32
    {I2C_ERR_FIRMWARE, EOPNOTSUPP},  // the adapter's firmware cannot join these messages
    {BUS_ERR_OPTION, EOPNOTSUPP},    //
    {BUS_ERR_CANCELLED, EINTR},      //
};

// What the kernel's i2c-dev takes for its transactions and a message's flags.
constexpr uint32_t SMBUS_SIZES[] = {
    I2C_SMBUS_QUICK,          I2C_SMBUS_BYTE,       I2C_SMBUS_BYTE_DATA,        I2C_SMBUS_WORD_DATA,
    I2C_SMBUS_PROC_CALL,      I2C_SMBUS_BLOCK_DATA, I2C_SMBUS_I2C_BLOCK_BROKEN, I2C_SMBUS_BLOCK_PROC_CALL,
    I2C_SMBUS_I2C_BLOCK_DATA,
};
constexpr uint16_t SERVED_FLAGS = I2C_M_RD | I2C_M_RECV_LEN | I2C_M_DMA_SAFE;
constexpr uint32_t MAX_7BIT = 0x7F;
// Room of a counted read: the count, then at most 32 bytes.
constexpr uint32_t COUNTED_ROOM = 1 + I2C_SMBUS_BLOCK_MAX;
// How long arbitration losses are tried again without a set timeout: the
// kernel's own default adapter timeout.
constexpr int32_t RETRY_WINDOW_MS = 1000;

uint8_t address8(uint16_t address7) { return static_cast<uint8_t>(address7 << 1); }

template <class T>
bool copyIn(const Call &call, T &to, unsigned long from) {
    return call.memory.copyIn(&to, reinterpret_cast<const void *>(from), sizeof to);
}

// Runs the messages, trying again after arbitration loss as often as
// I2C_RETRIES says while the timeout lasts. 0 or minus an errno.
int run(const Call &call, BusMessage *messages, uint32_t count) {
    const int32_t timeoutMs = call.settings.timeoutMs.load();
    const uint32_t retries = call.settings.retries.load();
    const auto window = std::chrono::milliseconds(timeoutMs >= 0 ? timeoutMs : RETRY_WINDOW_MS);
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint32_t> lengths(count);
    for (uint32_t i = 0; i < count; ++i)
        lengths[i] = messages[i].Length;
    for (uint32_t attempt = 0;; ++attempt) {
        const int error = errnoOf(call.transport.transfer(messages, count, timeoutMs));
        if (error != EAGAIN || attempt >= retries || std::chrono::steady_clock::now() - start >= window)
            return -error;
        for (uint32_t i = 0; i < count; ++i)
            messages[i].Length = lengths[i];  // a counted read set its length
    }
}

long serveRdwr(const Call &call, unsigned long arg) {
    i2c_rdwr_ioctl_data request;
    if (!copyIn(call, request, arg))
        return -EFAULT;
    if (request.msgs == nullptr || request.nmsgs == 0 || request.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
        return -EINVAL;
    i2c_msg msgs[I2C_RDWR_IOCTL_MAX_MSGS];
    if (!call.memory.copyIn(msgs, request.msgs, request.nmsgs * sizeof(i2c_msg)))
        return -EFAULT;
    // The kernel takes in every message's bytes first, read buffers too.
    std::vector<std::vector<uint8_t>> bytes(request.nmsgs);
    for (uint32_t i = 0; i < request.nmsgs; ++i) {
        const i2c_msg &m = msgs[i];
        if (m.len > I2C_MSG_MAX_LEN)
            return -EINVAL;
        bytes[i].resize(m.len);
        if (!call.memory.copyIn(bytes[i].data(), m.buf, m.len))
            return -EFAULT;
        // A counted read names in buf[0] the bytes that come beside the
        // data (1: the count), and must have room for the longest block.
        if ((m.flags & I2C_M_RECV_LEN) != 0 &&
            ((m.flags & I2C_M_RD) == 0 || m.len < 1 || bytes[i][0] < 1 || m.len < bytes[i][0] + I2C_SMBUS_BLOCK_MAX))
            return -EINVAL;
    }
    // What the adapter itself refuses.
    BusMessage messages[I2C_RDWR_IOCTL_MAX_MSGS];
    for (uint32_t i = 0; i < request.nmsgs; ++i) {
        const i2c_msg &m = msgs[i];
        const bool counted = (m.flags & I2C_M_RECV_LEN) != 0;
        if ((m.flags & ~SERVED_FLAGS) != 0)
            return -EOPNOTSUPP;
        if (m.addr > MAX_7BIT)
            return -EINVAL;
        if ((m.flags & I2C_M_RD) != 0 && m.len == 0)
            return -EOPNOTSUPP;  // the adapter reads at least one byte
        messages[i].Data = bytes[i].data();
        messages[i].Length = counted ? COUNTED_ROOM : m.len;
        messages[i].Flags =
            static_cast<uint16_t>(((m.flags & I2C_M_RD) ? BUS_MSG_READ : 0) | (counted ? BUS_MSG_RECV_LEN : 0));
        messages[i].Address = address8(m.addr);
    }
    if (const int error = run(call, messages, request.nmsgs))
        return error;
    for (uint32_t i = 0; i < request.nmsgs; ++i)
        if ((msgs[i].flags & I2C_M_RD) != 0 && !call.memory.copyOut(msgs[i].buf, bytes[i].data(), messages[i].Length))
            return -EFAULT;
    return request.nmsgs;
}

// One SMBus transaction as I2C messages: the command byte written, then
// for reads a repeated start and the read. data is NULL for the quick
// command and the byte write. 0 or minus an errno.
int smbusTransfer(const Call &call, uint8_t readWrite, uint8_t command, uint32_t size, i2c_smbus_data *data) {
    const uint8_t addr = address8(call.file.address.load());
    uint8_t out[I2C_SMBUS_BLOCK_MAX + 3] = {command};
    uint8_t in[I2C_SMBUS_BLOCK_MAX + 2] = {};
    BusMessage m[2] = {{out, 1, 0, addr}, {in, 0, BUS_MSG_READ, addr}};
    uint32_t count = readWrite == I2C_SMBUS_READ ? 2 : 1;
    const bool reads = readWrite == I2C_SMBUS_READ;
    switch (size) {
    case I2C_SMBUS_QUICK:
        if (reads)
            return -EOPNOTSUPP;  // a read of no bytes, which the adapter cannot do
        m[0].Length = 0;
        count = 1;
        break;
    case I2C_SMBUS_BYTE:
        if (reads) {
            m[0].Flags = BUS_MSG_READ;
            count = 1;
        }
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (reads) {
            m[1].Length = 1;
        } else {
            m[0].Length = 2;
            out[1] = data->byte;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        if (size == I2C_SMBUS_PROC_CALL || !reads) {
            m[0].Length = 3;
            out[1] = static_cast<uint8_t>(data->word & 0xFF);
            out[2] = static_cast<uint8_t>(data->word >> 8);
        }
        if (size == I2C_SMBUS_PROC_CALL || reads) {
            m[1].Length = 2;
            count = 2;
        }
        break;
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
        if (size == I2C_SMBUS_BLOCK_PROC_CALL || !reads) {
            if (data->block[0] > I2C_SMBUS_BLOCK_MAX)
                return -EINVAL;
            m[0].Length = data->block[0] + 2u;
            std::memcpy(out + 1, data->block, data->block[0] + 1u);
        }
        if (size == I2C_SMBUS_BLOCK_PROC_CALL || reads) {
            m[1].Flags |= BUS_MSG_RECV_LEN;
            m[1].Length = COUNTED_ROOM;
            count = 2;
        }
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX)
            return -EINVAL;
        if (reads) {
            if (data->block[0] == 0)
                return -EOPNOTSUPP;  // a read of no bytes
            m[1].Length = data->block[0];
        } else {
            m[0].Length = data->block[0] + 1u;
            std::memcpy(out + 1, data->block + 1, data->block[0]);
        }
        break;
    default:
        return -EOPNOTSUPP;
    }
    if (const int error = run(call, m, count))
        return error;
    if (count == 1 && !reads)
        return 0;
    switch (size) {
    case I2C_SMBUS_BYTE:
        data->byte = out[0];
        break;
    case I2C_SMBUS_BYTE_DATA:
        data->byte = in[0];
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        data->word = static_cast<uint16_t>(in[0] | in[1] << 8);
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        std::memcpy(data->block + 1, in, data->block[0]);
        break;
    default:  // the counted reads: the count, then the bytes
        std::memcpy(data->block, in, in[0] + 1u);
        break;
    }
    return 0;
}

bool knownSize(uint32_t size) {
    for (uint32_t s : SMBUS_SIZES)
        if (s == size)
            return true;
    return false;
}

long serveSmbus(const Call &call, unsigned long arg) {
    i2c_smbus_ioctl_data request;
    if (!copyIn(call, request, arg))
        return -EFAULT;
    uint32_t size = request.size;
    const uint8_t rw = request.read_write;
    if (!knownSize(size) || (rw != I2C_SMBUS_READ && rw != I2C_SMBUS_WRITE))
        return -EINVAL;
    if (size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && rw == I2C_SMBUS_WRITE))
        return smbusTransfer(call, rw, request.command, size, nullptr);
    if (request.data == nullptr)
        return -EINVAL;
    const size_t dataSize = size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA ? sizeof(uint8_t)
                            : size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL
                                ? sizeof(uint16_t)
                                : sizeof(i2c_smbus_data::block);
    const bool answers = size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL;
    i2c_smbus_data data{};
    if ((answers || size == I2C_SMBUS_I2C_BLOCK_DATA || rw == I2C_SMBUS_WRITE) &&
        !call.memory.copyIn(&data, request.data, dataSize))
        return -EFAULT;
    // The old I2C block call reads 32 bytes.
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (rw == I2C_SMBUS_READ)
            data.block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    if (const int error = smbusTransfer(call, answers ? I2C_SMBUS_READ : rw, request.command, size, &data))
        return error;
    if ((answers || rw == I2C_SMBUS_READ) && !call.memory.copyOut(request.data, &data, dataSize))
        return -EFAULT;
    return 0;
}

}  // namespace

unsigned long functionality() {
    return I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_READ_BYTE | I2C_FUNC_SMBUS_WRITE_BYTE |
           I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_WRITE_BYTE_DATA | I2C_FUNC_SMBUS_READ_WORD_DATA |
           I2C_FUNC_SMBUS_WRITE_WORD_DATA | I2C_FUNC_SMBUS_PROC_CALL | I2C_FUNC_SMBUS_READ_BLOCK_DATA |
           I2C_FUNC_SMBUS_WRITE_BLOCK_DATA | I2C_FUNC_SMBUS_BLOCK_PROC_CALL | I2C_FUNC_SMBUS_READ_I2C_BLOCK |
           I2C_FUNC_SMBUS_WRITE_I2C_BLOCK;
}

int errnoOf(uint32_t code) {
    for (const auto &e : ERRNO_OF)
        if (e.code == code)
            return e.error;
    return EIO;
}

bool isSystemIoctl(unsigned long request) {
    // Close-on-exec, non-blocking and async flags: the system serves them
    // for every descriptor before the device sees the call.
    constexpr unsigned long FIONCLEX = 0x5450, FIOCLEX = 0x5451, FIOASYNC = 0x5452, FIONBIO = 0x5421;
    return request == FIONCLEX || request == FIOCLEX || request == FIOASYNC || request == FIONBIO;
}

long serveIoctl(const Call &call, unsigned long request, unsigned long arg) {
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        if (arg > MAX_7BIT)
            return -EINVAL;
        call.file.address = static_cast<uint16_t>(arg);
        return 0;
    case I2C_TENBIT:
        return arg == 0 ? 0 : -EINVAL;
    case I2C_PEC:
        return arg == 0 ? 0 : -EOPNOTSUPP;
    case I2C_FUNCS: {
        const unsigned long funcs = functionality();
        return call.memory.copyOut(reinterpret_cast<void *>(arg), &funcs, sizeof funcs) ? 0 : -EFAULT;
    }
    case I2C_RDWR:
        return serveRdwr(call, arg);
    case I2C_SMBUS:
        return serveSmbus(call, arg);
    case I2C_RETRIES:
        if (arg > INT_MAX)
            return -EINVAL;
        call.settings.retries = static_cast<uint32_t>(arg);
        return 0;
    case I2C_TIMEOUT:
        if (arg > INT_MAX)
            return -EINVAL;
        call.settings.timeoutMs = arg > INT32_MAX / 10 ? INT32_MAX : static_cast<int32_t>(arg * 10);
        return 0;
    default:
        return -ENOTTY;
    }
}

ssize_t serveRead(const Call &call, void *buf, size_t count) {
    if (!call.file.readable)
        return -EBADF;
    if (count > I2C_RW_MAX)
        count = I2C_RW_MAX;
    if (count == 0)
        return -EOPNOTSUPP;  // a read of no bytes
    std::vector<uint8_t> bytes(count);
    BusMessage m{bytes.data(), static_cast<uint32_t>(count), BUS_MSG_READ, address8(call.file.address.load())};
    if (const int error = run(call, &m, 1))
        return error;
    if (!call.memory.copyOut(buf, bytes.data(), count))
        return -EFAULT;
    return static_cast<ssize_t>(count);
}

ssize_t serveWrite(const Call &call, const void *buf, size_t count) {
    if (!call.file.writable)
        return -EBADF;
    if (count > I2C_RW_MAX)
        count = I2C_RW_MAX;
    std::vector<uint8_t> bytes(count);
    if (!call.memory.copyIn(bytes.data(), buf, count))
        return -EFAULT;
    BusMessage m{bytes.data(), static_cast<uint32_t>(count), 0, address8(call.file.address.load())};
    if (const int error = run(call, &m, 1))
        return error;
    return static_cast<ssize_t>(count);
}

}  // namespace i2cdev
