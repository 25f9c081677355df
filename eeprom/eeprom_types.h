// The 24Cxx EEPROMs that the buslink program, the soak and the benchmarks
// work with, as one table of data: each of them takes a chip's size, address
// bytes and page size from here, so that they cannot disagree. The emulator
// keeps a table of its own on purpose: as the independent peer on the line
// it has to catch a wrong entry here, not repeat it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace eeprom {

struct Type {
    const char *name;      // "24c64", as given to --device
    uint32_t size;         // bytes of memory
    uint8_t addressBytes;  // memory address bytes sent before the data (1 or 2)
    uint32_t pageSize;     // a write must stay inside one page of this size
};

// The common parts, smallest first. The chips up to 24c16 take one address
// byte; the 24c04, 24c08 and 24c16 put memory address bits 8..10 into the
// device address, so that one chip answers at 2, 4 or 8 device addresses.
inline constexpr std::array<Type, 10> TYPES = {{
    {"24c01", 128, 1, 8},
    {"24c02", 256, 1, 8},
    {"24c04", 512, 1, 16},
    {"24c08", 1024, 1, 16},
    {"24c16", 2048, 1, 16},
    {"24c32", 4096, 2, 32},
    {"24c64", 8192, 2, 32},
    {"24c128", 16384, 2, 64},
    {"24c256", 32768, 2, 64},
    {"24c512", 65536, 2, 128},
}};

// The type called name, in any case ("24C64" too); nullptr for an unknown name.
constexpr const Type *findType(std::string_view name) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const Type &type : TYPES) {
        const std::string_view known = type.name;
        bool same = known.size() == name.size();
        for (size_t i = 0; same && i < name.size(); ++i)
            same = lower(name[i]) == known[i];
        if (same)
            return &type;
    }
    return nullptr;
}

// Memory address bits above the address bytes that a chip takes from the
// device address (24c04: 1, 24c16: 3, all others 0).
constexpr uint8_t deviceAddressBits(const Type &type) {
    uint8_t bits = 0;
    const uint32_t addressed = 1u << (8 * type.addressBytes);
    while ((addressed << bits) < type.size)
        ++bits;
    return bits;
}

}  // namespace eeprom
