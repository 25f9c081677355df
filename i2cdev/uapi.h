// The i2c-dev interface as programs see it on Linux: ioctl numbers, flags
// and the layouts that cross the ioctl boundary. Written out here, with the
// values and layouts of the kernel's interface, so that the preload serves
// exactly what programs built against it pass.
#pragma once

#include <cstdint>

namespace i2cdev::uapi {

// ioctl requests on an i2c-dev descriptor.
constexpr unsigned long I2C_RETRIES = 0x0701;      // retries after arbitration loss
constexpr unsigned long I2C_TIMEOUT = 0x0702;      // timeout of each transfer, in 10 ms
constexpr unsigned long I2C_SLAVE = 0x0703;        // address of read, write and SMBus calls
constexpr unsigned long I2C_TENBIT = 0x0704;       // 10-bit addresses on or off
constexpr unsigned long I2C_FUNCS = 0x0705;        // what the adapter can do (unsigned long)
constexpr unsigned long I2C_SLAVE_FORCE = 0x0706;  // I2C_SLAVE even when a driver claims the address
constexpr unsigned long I2C_RDWR = 0x0707;         // messages joined by repeated starts
constexpr unsigned long I2C_PEC = 0x0708;          // SMBus packet error checking on or off
constexpr unsigned long I2C_SMBUS = 0x0720;        // one SMBus transaction

// i2c_msg.flags
constexpr uint16_t I2C_M_RD = 0x0001;
constexpr uint16_t I2C_M_TEN = 0x0010;
constexpr uint16_t I2C_M_DMA_SAFE = 0x0200;  // the kernel's own; cleared on messages from programs
constexpr uint16_t I2C_M_RECV_LEN = 0x0400;
constexpr uint16_t I2C_M_NO_RD_ACK = 0x0800;
constexpr uint16_t I2C_M_IGNORE_NAK = 0x1000;
constexpr uint16_t I2C_M_REV_DIR_ADDR = 0x2000;
constexpr uint16_t I2C_M_NOSTART = 0x4000;
constexpr uint16_t I2C_M_STOP = 0x8000;

// I2C_FUNCS bits
constexpr unsigned long I2C_FUNC_I2C = 0x00000001;
constexpr unsigned long I2C_FUNC_10BIT_ADDR = 0x00000002;
constexpr unsigned long I2C_FUNC_PROTOCOL_MANGLING = 0x00000004;
constexpr unsigned long I2C_FUNC_SMBUS_PEC = 0x00000008;
constexpr unsigned long I2C_FUNC_SMBUS_BLOCK_PROC_CALL = 0x00008000;
constexpr unsigned long I2C_FUNC_SMBUS_QUICK = 0x00010000;
constexpr unsigned long I2C_FUNC_SMBUS_READ_BYTE = 0x00020000;
constexpr unsigned long I2C_FUNC_SMBUS_WRITE_BYTE = 0x00040000;
constexpr unsigned long I2C_FUNC_SMBUS_READ_BYTE_DATA = 0x00080000;
constexpr unsigned long I2C_FUNC_SMBUS_WRITE_BYTE_DATA = 0x00100000;
constexpr unsigned long I2C_FUNC_SMBUS_READ_WORD_DATA = 0x00200000;
constexpr unsigned long I2C_FUNC_SMBUS_WRITE_WORD_DATA = 0x00400000;
constexpr unsigned long I2C_FUNC_SMBUS_PROC_CALL = 0x00800000;
constexpr unsigned long I2C_FUNC_SMBUS_READ_BLOCK_DATA = 0x01000000;
constexpr unsigned long I2C_FUNC_SMBUS_WRITE_BLOCK_DATA = 0x02000000;
constexpr unsigned long I2C_FUNC_SMBUS_READ_I2C_BLOCK = 0x04000000;
constexpr unsigned long I2C_FUNC_SMBUS_WRITE_I2C_BLOCK = 0x08000000;

// i2c_smbus_ioctl_data.read_write
constexpr uint8_t I2C_SMBUS_WRITE = 0;
constexpr uint8_t I2C_SMBUS_READ = 1;

// i2c_smbus_ioctl_data.size: the transaction
constexpr uint32_t I2C_SMBUS_QUICK = 0;
constexpr uint32_t I2C_SMBUS_BYTE = 1;
constexpr uint32_t I2C_SMBUS_BYTE_DATA = 2;
constexpr uint32_t I2C_SMBUS_WORD_DATA = 3;
constexpr uint32_t I2C_SMBUS_PROC_CALL = 4;
constexpr uint32_t I2C_SMBUS_BLOCK_DATA = 5;
constexpr uint32_t I2C_SMBUS_I2C_BLOCK_BROKEN = 6;
constexpr uint32_t I2C_SMBUS_BLOCK_PROC_CALL = 7;
constexpr uint32_t I2C_SMBUS_I2C_BLOCK_DATA = 8;

// The longest SMBus block.
constexpr uint32_t I2C_SMBUS_BLOCK_MAX = 32;
// The most messages one I2C_RDWR takes, and the longest message.
constexpr uint32_t I2C_RDWR_IOCTL_MAX_MSGS = 42;
constexpr uint32_t I2C_MSG_MAX_LEN = 8192;
// The most bytes one read() or write() moves; the rest of a longer count is left.
constexpr uint32_t I2C_RW_MAX = 8192;

struct i2c_msg {
    uint16_t addr;
    uint16_t flags;
    uint16_t len;
    uint8_t *buf;
};

struct i2c_rdwr_ioctl_data {
    i2c_msg *msgs;
    uint32_t nmsgs;
};

union i2c_smbus_data {
    uint8_t byte;
    uint16_t word;
    uint8_t block[I2C_SMBUS_BLOCK_MAX + 2];  // block[0] is the length
};

struct i2c_smbus_ioctl_data {
    uint8_t read_write;
    uint8_t command;
    uint32_t size;
    i2c_smbus_data *data;
};

}  // namespace i2cdev::uapi
