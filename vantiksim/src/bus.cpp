#include "bus.h"

namespace vantiksim {

bool Bus::addChip(uint8_t addr8, const ChipType &type, uint64_t writeCycleUs) {
    const uint32_t span = 2 * deviceAddresses(type);  // in 8-bit addresses, which step by 2
    if ((addr8 & 1) != 0 || addr8 == 0 || addr8 % span != 0)
        return false;
    for (uint32_t a = addr8; a < addr8 + span; a += 2)
        if (answers.count(static_cast<uint8_t>(a)) != 0)
            return false;
    chips.push_back(std::make_unique<Chip>(type, writeCycleUs));
    for (uint32_t a = addr8; a < addr8 + span; a += 2)
        answers[static_cast<uint8_t>(a)] = Answer{chips.back().get(), (a - addr8) / 2};
    return true;
}

Chip *Bus::device(uint8_t addr8) {
    auto it = answers.find(addr8);
    return it == answers.end() ? nullptr : it->second.chip;
}

const Chip *Bus::device(uint8_t addr8) const {
    auto it = answers.find(addr8);
    return it == answers.end() ? nullptr : it->second.chip;
}

uint32_t Bus::block(uint8_t addr8) const {
    auto it = answers.find(addr8);
    return it == answers.end() ? 0 : it->second.block;
}

bool BusMaster::start(uint8_t addr8, bool read, uint64_t nowUs) {
    const uint8_t writeAddr = static_cast<uint8_t>(addr8 & 0xFE);
    Chip *dev = bus.device(writeAddr);
    if (target != nullptr && target != dev)
        target->release();  // a repeated start to another device ends no write
    // Nobody answers a general call read, and the chips ignore general calls.
    if (dev == nullptr || !dev->start(read, nowUs, bus.block(writeAddr))) {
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
