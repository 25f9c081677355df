// The i2c-dev character device as the kernel presents it, served over the
// blocking layer: what each ioctl, read and write on an open /dev/i2c-N does,
// with the kernel's checks, in its order, and its error numbers. Pure of the
// process's descriptors: the preload hands each call here with the open
// file it belongs to.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "buslink/bus.h"

namespace i2cdev {

// Moves bytes between the calling program's memory and ours. False where
// the program's range cannot be read or written, which the kernel reports
// as EFAULT.
class UserMemory {
public:
    virtual ~UserMemory() = default;
    virtual bool copyIn(void *to, const void *from, size_t n) const = 0;
    virtual bool copyOut(void *to, const void *from, size_t n) const = 0;
};

// Runs messages as one transfer (BusTransfer): BUS_OK or the code of its outcome.
class Transport {
public:
    virtual ~Transport() = default;
    virtual uint32_t transfer(BusMessage *messages, uint32_t count, int32_t timeoutMs) = 0;
};

// What the kernel keeps per adapter, and so is shared by every open file of the bus.
struct BusSettings {
    std::atomic<int32_t> timeoutMs{BUS_TIMEOUT_DEFAULT};  // I2C_TIMEOUT, in ms; the layer's own by default
    std::atomic<uint32_t> retries{0};                     // I2C_RETRIES: tries again after arbitration loss
};

// What the kernel keeps per open file (its dups share it).
struct OpenFile {
    std::atomic<uint16_t> address{0};  // 7-bit address of read, write and SMBus calls (I2C_SLAVE)
    bool readable = true;              // opened for reading (O_RDONLY or O_RDWR)
    bool writable = true;              // opened for writing
};

// What one served call needs.
struct Call {
    OpenFile &file;
    BusSettings &settings;
    Transport &transport;
    const UserMemory &memory;
};

// The functionality I2C_FUNCS reports: plain I2C and every SMBus transaction
// but PEC and host notify.
unsigned long functionality();

// The errno of a code of the blocking layer's code space (ENXIO for an
// address not acknowledged, EIO for a bus error, EAGAIN for arbitration
// loss, ETIMEDOUT for a timeout; EIO for anything else).
int errnoOf(uint32_t code);

// Serves ioctl(fd, request, arg): the ioctl's result (0, or the message
// count of I2C_RDWR), or minus an errno. Requests that are no i2c-dev
// ioctl give -ENOTTY, except those the system serves for every file
// (isSystemIoctl), which the caller passes on.
long serveIoctl(const Call &call, unsigned long request, unsigned long arg);
bool isSystemIoctl(unsigned long request);

// Serves read(fd, buf, count) and write(fd, buf, count): a plain read or
// write of count bytes (at most 8192) at the set address. The count done,
// or minus an errno.
ssize_t serveRead(const Call &call, void *buf, size_t count);
ssize_t serveWrite(const Call &call, const void *buf, size_t count);

}  // namespace i2cdev
