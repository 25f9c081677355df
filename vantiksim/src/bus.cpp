#include "bus.h"

namespace vantiksim {

bool Bus::addChip(uint8_t addr8, const ChipType &type, uint64_t writeCycleUs) {
    if ((addr8 & 1) != 0 || addr8 == 0 || devices.count(addr8) != 0)
        return false;
    devices[addr8] = std::make_unique<Chip>(type, writeCycleUs);
    return true;
}

Chip *Bus::device(uint8_t addr8) {
    auto it = devices.find(addr8);
    return it == devices.end() ? nullptr : it->second.get();
}

const Chip *Bus::device(uint8_t addr8) const {
    auto it = devices.find(addr8);
    return it == devices.end() ? nullptr : it->second.get();
}

bool BusMaster::start(uint8_t addr8, bool read, uint64_t nowUs) {
    Chip *dev = bus.device(static_cast<uint8_t>(addr8 & 0xFE));
    if (target != nullptr && target != dev)
        target->release();  // a repeated start to another device ends no write
    // Nobody answers a general call read, and the chips ignore general calls.
    if (dev == nullptr || !dev->start(read, nowUs)) {
        letGo();  // the master ends the transfer with a stop
        return false;
    }
    target = dev;
    isRead = read;
    bus.owner = who;
    return true;
}

void BusMaster::write(uint8_t b) {
    if (target != nullptr && !isRead)
        target->write(b);
}

uint8_t BusMaster::read() {
    // With no device driving SDA the master reads the pull-up.
    return target != nullptr && isRead ? target->read() : 0xFF;
}

void BusMaster::stop(uint64_t nowUs) {
    if (target != nullptr)
        target->stop(nowUs);
    letGo();
}

void BusMaster::abandon() {
    if (target != nullptr)
        target->release();
    letGo();
}

void BusMaster::letGo() {
    target = nullptr;
    if (bus.owner == who)
        bus.owner = BusOwner::None;
}

}  // namespace vantiksim
