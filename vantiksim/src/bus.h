// The simulated I2C bus: the chips on it, which master holds it, and one
// master's view of a transfer (start, bytes, stop).
#ifndef VANTIKSIM_BUS_H
#define VANTIKSIM_BUS_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "chip.h"

namespace vantiksim {

enum class BusOwner { None, Adapter, External };

class Bus {
public:
    // A chip that answers several device addresses (deviceAddresses()) takes
    // them from addr8 on, one block each. False when addr8 is odd, 0x00, not
    // a multiple of the span of those addresses, or one of them is taken.
    bool addChip(uint8_t addr8, const ChipType &type, uint64_t writeCycleUs);
    Chip *device(uint8_t addr8);  // nullptr: no device answers addr8
    const Chip *device(uint8_t addr8) const;
    // Which of its chip's device addresses addr8 is (0 for the first);
    // 0 where no device answers.
    uint32_t block(uint8_t addr8) const;

    BusOwner owner = BusOwner::None;  // the master between its start and its stop

private:
    struct Answer {
        Chip *chip;      // the device that acknowledges the address
        uint32_t block;  // which of its addresses it is
    };
    std::vector<std::unique_ptr<Chip>> chips;  // the devices, in the order added
    std::map<uint8_t, Answer> answers;         // by 8-bit write address
};

// A master on the bus. It owns the bus from an acknowledged start until its
// stop; a start while it owns the bus is a repeated start.
class BusMaster {
public:
    BusMaster(Bus &bus, BusOwner who) : bus(bus), who(who) {}

    // Start (or repeated start) and address phase; false when nobody
    // acknowledged, which also ends the transfer with a stop.
    bool start(uint8_t addr8, bool read, uint64_t nowUs);
    void write(uint8_t b);
    uint8_t read();
    void stop(uint64_t nowUs);
    // Lets go of the bus without a stop (a reset): nothing is written.
    void abandon();

    bool holding() const { return target != nullptr; }
    bool reading() const { return holding() && isRead; }

private:
    Bus &bus;
    BusOwner who;
    Chip *target = nullptr;  // the device addressed by this transfer
    bool isRead = false;
    void letGo();  // no device addressed, the bus free if this master held it
};

}  // namespace vantiksim

#endif
