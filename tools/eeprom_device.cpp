// The address and page arithmetic of the 24Cxx chips.
#include "eeprom_device.h"

#include <algorithm>
#include <set>

#include "format.h"

namespace tools {

// For memory 0x2A5 on a one-address-byte chip, 0x2A5 >> 8 is 2, shifted left to 4, so base 0xA0
// becomes 0xA4. The sum sets just those bits only if they are clear in base8, which
// checkEepromAddress tests.
uint8_t deviceAddress8(const EepromType &type, uint8_t base8, uint32_t memAddr) {
    if (type.addressBytes != 1)
        return base8;
    return static_cast<uint8_t>(base8 + ((memAddr >> 8) << 1));
}

// With count 1 the bits above the low byte are dropped: 0x2A5 becomes 0xA5, and the 2 reaches the
// chip through deviceAddress8.
std::vector<uint8_t> registerBytes(uint32_t reg, uint8_t count) {
    if (count == 1)
        return {static_cast<uint8_t>(reg)};
    return {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
}

std::vector<uint8_t> memoryAddressBytes(const EepromType &type, uint32_t memAddr) {
    return registerBytes(memAddr, type.addressBytes);
}

// With unit 32, address 0x1C leaves 4 bytes to the boundary, so 10 remaining bytes give 4. An
// address on a boundary gives a whole unit, not 0, so loops that advance by the result make
// progress while bytes remain. unit must not be 0.
uint32_t bytesToBoundary(uint32_t memAddr, uint32_t remaining, uint32_t unit) {
    return std::min(remaining, unit - memAddr % unit);
}

std::vector<uint32_t> differingPages(const EepromType &type, uint32_t offset, const std::vector<uint8_t> &read,
                                     const std::vector<uint8_t> &expected) {
    std::vector<uint32_t> pages;
    for (size_t i = 0; i < read.size() && i < expected.size(); ++i) {
        const uint32_t page = (offset + static_cast<uint32_t>(i)) / type.pageSize * type.pageSize;
        // Addresses only rise here, so comparing with the last page stored is enough to keep the
        // list ascending and without duplicates.
        if (read[i] != expected[i] && (pages.empty() || pages.back() != page))
            pages.push_back(page);
    }
    return pages;
}

Parsed<EepromRange> eepromRange(const EepromType &type, const std::optional<std::string> &offsetText,
                                const std::optional<std::string> &lengthText, std::optional<uint64_t> fileSize,
                                const std::string &fileName) {
    using Result = Parsed<EepromRange>;
    EepromRange range{0, 0};
    if (offsetText) {
        // The upper limit of size - 1 leaves room at 1 or more, so the range for --len below is
        // never empty.
        const Parsed<uint32_t> n = parseNumber(*offsetText, "--offset", 0, type.size - 1);
        if (!n)
            return Result::fail(n.error);
        range.offset = *n;
    }
    const uint32_t room = type.size - range.offset;
    if (lengthText) {
        const Parsed<uint32_t> n = parseNumber(*lengthText, "--len", 1, room);
        if (!n)
            return Result::fail(n.error);
        if (fileSize && *n > *fileSize)
            return Result::fail("Error: --len " + *lengthText + " is more than the " + std::to_string(*fileSize) +
                                " bytes of '" + fileName + "'");
        range.length = *n;
    } else if (fileSize) {
        // Needed only without --len: with it, the least length of 1 already exceeds an empty
        // file's size.
        if (*fileSize == 0)
            return Result::fail("Error: '" + fileName + "' is empty");
        if (*fileSize > room)
            return Result::fail("Error: '" + fileName + "' has " + std::to_string(*fileSize) +
                                " bytes, more than the " + std::to_string(room) + " bytes of a " + type.name +
                                " from offset " + hex(range.offset, 4) + "; give --len to use part of it");
        // The comparison with room was made in 64 bits, so this narrowing cannot cut the size.
        range.length = static_cast<uint32_t>(*fileSize);
    } else {
        range.length = room;
    }
    return Result::ok(range);
}

EepromRange pageInRange(const EepromType &type, uint32_t page, const EepromRange &range) {
    const uint32_t from = std::max(page, range.offset);
    const uint32_t to = std::min(page + type.pageSize, range.offset + range.length);
    // A page that misses the range gives length 0 instead of an unsigned wrap.
    return {from, to > from ? to - from : 0};
}

// Example with two address bytes, 64-byte pages and 32768 bytes of memory: for 0x0040 the message
// 00 40 D0 D1 loses its 00 and becomes 40 D0 D1. The chip then takes 0x40D0 as the address and D1
// as data, so the page returned is 0x40C0.
std::optional<uint32_t> strayPage(const EepromType &type, uint32_t memAddr, const std::vector<uint8_t> &message) {
    const auto end = message.begin() + std::min<size_t>(type.addressBytes, message.size());
    // The first zero stands for both when two address bytes are 0x00, since dropping either leaves
    // the same message.
    const auto zero = std::find(message.begin(), end, 0x00);
    // Two bytes beyond the address are needed: one moves up into the address, and one must remain
    // as data.
    if (zero == end || message.size() < type.addressBytes + 2u)
        return std::nullopt;
    std::vector<uint8_t> shortened(message.begin(), zero);
    shortened.insert(shortened.end(), zero + 1, message.end());
    uint32_t address = 0;
    for (uint8_t i = 0; i < type.addressBytes; ++i)
        address = address << 8 | shortened[i];
    // One address byte: the high bits travel in the device address, which is intact.
    if (type.addressBytes == 1)
        address |= memAddr & ~0xFFu;
    // Drops address bits beyond the memory, as the chip wraps round; the mask relies on size being
    // a power of two.
    address &= type.size - 1;
    return address / type.pageSize * type.pageSize;
}

std::vector<EepromRange> strayRanges(const EepromType &type, const EepromRange &range,
                                     const std::vector<uint8_t> &data) {
    // Several writes can stray into one page; the set keeps it once and gives the address order of
    // the result.
    std::set<uint32_t> pages;
    for (uint32_t done = 0; done < range.length && done < data.size();) {
        const uint32_t mem = range.offset + done;
        // The same split as eepromWrite makes, so each message built here matches one that it
        // sends.
        const uint32_t n = bytesToBoundary(mem, range.length - done, type.pageSize);
        std::vector<uint8_t> message = memoryAddressBytes(type, mem);
        message.insert(message.end(), data.begin() + done, data.begin() + done + n);
        if (const std::optional<uint32_t> page = strayPage(type, mem, message))
            pages.insert(*page);
        done += n;
    }
    // What the range does not cover of each page: before it, after it.
    std::vector<EepromRange> outside;
    const uint32_t rangeEnd = range.offset + range.length;
    for (const uint32_t page : pages) {
        const uint32_t pageEnd = page + type.pageSize;
        // Both parts can apply to one page: with page 0x40 of 64 bytes and range 0x50..0x5F, this
        // adds 16 bytes from 0x40 and the next step 32 bytes from 0x60. A page wholly inside the
        // range adds nothing.
        if (page < range.offset)
            outside.push_back({page, std::min(pageEnd, range.offset) - page});
        if (pageEnd > rangeEnd) {
            const uint32_t from = std::max(page, rangeEnd);
            outside.push_back({from, pageEnd - from});
        }
    }
    return outside;
}

std::vector<EepromRange> joinRanges(std::vector<EepromRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const EepromRange &a, const EepromRange &b) { return a.offset < b.offset; });
    std::vector<EepromRange> joined;
    for (const EepromRange &r : ranges) {
        if (r.length == 0)
            continue;
        // Sorting by offset means only the last joined range can meet r. The <= also joins ranges
        // that merely touch: 0..15 and 16..31 become one of 32 bytes.
        if (!joined.empty() && r.offset <= joined.back().offset + joined.back().length) {
            // The larger end is kept because r may lie wholly inside the joined range.
            const uint32_t end = std::max(joined.back().offset + joined.back().length, r.offset + r.length);
            joined.back().length = end - joined.back().offset;
        } else {
            joined.push_back(r);
        }
    }
    return joined;
}

std::vector<EepromRange> rangesOutside(const EepromType &type, const std::vector<EepromRange> &ranges) {
    std::vector<EepromRange> outside;
    uint32_t from = 0;
    // Joined ranges are sorted and disjoint, so from never passes the next offset and the
    // subtraction cannot wrap. On 4096 bytes, a range of 0x100 bytes at 0x100 leaves 0x100 bytes
    // from 0 and 0xE00 from 0x200; no ranges leave the whole chip.
    for (const EepromRange &r : joinRanges(ranges)) {
        if (r.offset > from)
            outside.push_back({from, r.offset - from});
        from = r.offset + r.length;
    }
    if (from < type.size)
        outside.push_back({from, type.size - from});
    return outside;
}

std::string checkEepromAddress(const EepromType &type, uint8_t base8) {
    const uint8_t bits = eeprom::deviceAddressBits(type);
    // Three bits give 7 << 1 = 0x0E, which passes 0xA0 and refuses 0xA2. Zero bits give an empty
    // mask, so every address passes.
    const uint8_t mask = static_cast<uint8_t>(((1u << bits) - 1u) << 1);
    if ((base8 & mask) == 0)
        return {};
    // The text speaks of 7-bit addresses, so its multiple is 1 << bits, without the extra shift of
    // the mask.
    return "Error: address " + addressText(base8) + " does not suit a " + type.name + ": it takes " +
           std::to_string(bits) + (bits == 1 ? " memory address bit" : " memory address bits") +
           " from the device address, so the address must be a multiple of " + hex(1u << bits) + " (e.g. 0x50)";
}

}  // namespace tools
