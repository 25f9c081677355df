#include "chip.h"

#include <algorithm>
#include <cctype>

namespace vantiksim {

namespace {

// The emulator's own table, from the parts' datasheets, kept apart from the
// one the host programs use: as the peer on the line it has to show up a
// wrong entry there, not repeat it. The 24C04, 24C08 and 24C16 take one
// address byte and memory address bits 8..10 from the device address.
const std::vector<ChipType> CHIPS = {
    {"24c01", 128, 1, 8, true, 0xFF},
    {"24c02", 256, 1, 8, true, 0xFF},
    {"24c04", 512, 1, 16, true, 0xFF},
    {"24c08", 1024, 1, 16, true, 0xFF},
    {"24c16", 2048, 1, 16, true, 0xFF},
    {"24c32", 4096, 2, 32, true, 0xFF},
    {"24c64", 8192, 2, 32, true, 0xFF},
    {"24c128", 16384, 2, 64, true, 0xFF},
    {"24c256", 32768, 2, 64, true, 0xFF},
    {"24c512", 65536, 2, 128, true, 0xFF},
    // One page of the whole size: the pointer wraps from 0xFF to 0x00 in
    // writes and reads alike. Registers come up as 0x00.
    {"regs", 256, 1, 256, false, 0x00},
};

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

const ChipType *findEeprom(std::string_view name) {
    for (const ChipType &c : CHIPS)
        if (c.pageWrite && sameName(c.name, name))
            return &c;
    return nullptr;
}

std::string eepromNames() {
    std::vector<const char *> names;
    for (const ChipType &c : CHIPS)
        if (c.pageWrite)
            names.push_back(c.name);
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += std::string(i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

const ChipType &registerFile() {
    static const ChipType &regs =
        *std::find_if(CHIPS.begin(), CHIPS.end(), [](const ChipType &c) { return !c.pageWrite; });
    return regs;
}

Chip::Chip(const ChipType &type, uint64_t writeCycleUs) : kind(type), cycleUs(type.pageWrite ? writeCycleUs : 0) {
    st.mem.assign(type.size, type.erased);
    if (type.pageWrite) {
        st.page.assign(type.pageSize, type.erased);
        st.pageUsed.assign(type.pageSize, false);
    }
}

void Chip::abandonWrite() {
    std::fill(st.pageUsed.begin(), st.pageUsed.end(), false);
    st.dataCount = 0;
    st.addrSeen = 0;
}

bool Chip::start(bool read, uint64_t nowUs, uint32_t block) {
    if (nowUs < st.busyUntilUs)
        return false;
    abandonWrite();
    st.active = true;
    st.writing = !read;
    st.block = block;
    return true;
}

void Chip::write(uint8_t b) {
    if (!st.active || !st.writing)
        return;
    if (st.addrSeen < kind.addrBytes) {
        st.addrLatch = (st.addrSeen == 0 ? 0 : st.addrLatch << 8) | b;
        if (++st.addrSeen == kind.addrBytes) {
            st.counter = memoryAddress(kind, st.block, st.addrLatch);
            st.pageBase = pageStart(st.counter, kind.pageSize);
        }
        return;
    }
    if (!kind.pageWrite) {
        st.mem[st.counter] = b;
        st.counter = nextWriteAddr(st.counter, kind.pageSize);
        return;
    }
    st.page[st.counter - st.pageBase] = b;
    st.pageUsed[st.counter - st.pageBase] = true;
    st.counter = nextWriteAddr(st.counter, kind.pageSize);
    ++st.dataCount;
}

uint8_t Chip::read() {
    const uint8_t b = st.mem[st.counter];
    st.counter = nextReadAddr(st.counter, kind.size);
    return b;
}

void Chip::release() {
    abandonWrite();
    st.active = false;
}

void Chip::stop(uint64_t nowUs) {
    if (kind.pageWrite && st.active && st.writing && st.dataCount > 0) {
        for (uint32_t i = 0; i < kind.pageSize; ++i)
            if (st.pageUsed[i])
                st.mem[st.pageBase + i] = st.page[i];
        st.busyUntilUs = nowUs + cycleUs;
    }
    abandonWrite();
    st.active = false;
}

}  // namespace vantiksim
