/*
 * Emulates the transfers of a serial EEPROM in memory. start() opens a transfer, write() takes the
 * address bytes first and buffers the data after them, and stop() copies the buffered page into
 * memory and begins the busy time, during which start() refuses. The address counter outlives a
 * transfer, so a write of just the address sets where a later read() begins.
 */
#include "eeprom.h"

#include <algorithm>
#include <cctype>

namespace vantiksim {

namespace {

const std::vector<ChipType> CHIPS = {
    {"24c02", 256, 1, 8},
    {"24c64", 8192, 2, 32},
    {"24c256", 32768, 2, 64},
};

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

const ChipType *findChip(std::string_view name) {
    for (const ChipType &c : CHIPS)
        if (sameName(c.name, name))
            return &c;
    return nullptr;
}

Eeprom::Eeprom(const ChipType &chip, uint64_t writeCycleUs) : type(chip), cycleUs(writeCycleUs) {
    st.mem.assign(chip.size, 0xFF);
    st.page.assign(chip.pageSize, 0xFF);
    st.pageUsed.assign(chip.pageSize, false);
}

void Eeprom::abandonWrite() {
    std::fill(st.pageUsed.begin(), st.pageUsed.end(), false);
    st.dataCount = 0;
    st.addrSeen = 0;
}

bool Eeprom::start(bool read, uint64_t nowUs) {
    if (nowUs < st.busyUntilUs)
        return false;
    // A repeated start without a stop drops the data still buffered, and the next write must send
    // its address again.
    abandonWrite();
    st.active = true;
    st.writing = !read;
    return true;
}

void Eeprom::write(uint8_t b) {
    if (!st.active || !st.writing)
        return;
    if (st.addrSeen < type.addrBytes) {
        // High byte first: on a 24c64, 0x21 then 0x05 latch 0x2105, which modulo 8192 gives
        // address 0x0105.
        st.addrLatch = (st.addrSeen == 0 ? 0 : st.addrLatch << 8) | b;
        if (++st.addrSeen == type.addrBytes) {
            st.counter = st.addrLatch % type.size;
            st.pageBase = pageStart(st.counter, type.pageSize);
        }
        return;
    }
    st.page[st.counter - st.pageBase] = b;
    st.pageUsed[st.counter - st.pageBase] = true;
    st.counter = nextWriteAddr(st.counter, type.pageSize);
    ++st.dataCount;
}

uint8_t Eeprom::read() {
    const uint8_t b = st.mem[st.counter];
    st.counter = nextReadAddr(st.counter, type.size);
    return b;
}

void Eeprom::release() {
    abandonWrite();
    st.active = false;
}

void Eeprom::stop(uint64_t nowUs) {
    // An address without data starts no write cycle. Page bytes that were not sent keep their
    // value in memory.
    if (st.active && st.writing && st.dataCount > 0) {
        for (uint32_t i = 0; i < type.pageSize; ++i)
            if (st.pageUsed[i])
                st.mem[st.pageBase + i] = st.page[i];
        st.busyUntilUs = nowUs + cycleUs;
    }
    abandonWrite();
    st.active = false;
}

}  // namespace vantiksim
