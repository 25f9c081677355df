// The adapter behind the mapped bus: one link of the blocking layer for the
// whole process, opened on the first open of the bus's path, shared by
// every descriptor and thread. It stays open while the program runs, as a
// kernel's bus does between opens; the blocking layer closes it at exit.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>

#include "device.h"
#include "mapping.h"

namespace i2cdev {

class Link : public Transport {
public:
    explicit Link(Mapping mapping);
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Opens the link unless it is open: 0, or the errno an open of the
    // device fails with (ENODEV for an adapter that is absent or silent,
    // EACCES, EBUSY), the reason said once on standard error. A link whose
    // adapter stopped answering is opened again (a new handshake), as a
    // replugged adapter is a new bus that programs open again.
    int open();
    // BusTransfer on the link; I2C_NOT_RESPONDING (said once on standard
    // error) when the adapter is gone, or in a child process after fork(),
    // whose copy of the link has no service thread behind it.
    uint32_t transfer(BusMessage *messages, uint32_t count, int32_t timeoutMs) override;

    const Mapping &mapping() const { return map; }

private:
    void say(const std::string &text) const;

    Mapping map;
    std::mutex opening;                        // one open at a time
    std::atomic<BusHandle *> handle{nullptr};  // while open
    pid_t owner = 0;                           // the process that opened it
    std::atomic<bool> lost{false};             // the adapter stopped answering
    std::atomic<bool> goneSaid{false};         // the adapter's loss has been reported
};

}  // namespace i2cdev
