// Intel HEX records.
#include "ihex.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "format.h"

namespace tools {

namespace {

// The unscoped enum converts to uint8_t by itself, so these names serve both as case labels for
// the type byte in parseIntelHex and as the type argument of record.
enum RecordType : uint8_t {
    DATA = 0x00,
    END_OF_FILE = 0x01,
    EXTENDED_SEGMENT = 0x02,
    START_SEGMENT = 0x03,
    EXTENDED_LINEAR = 0x04,
    START_LINEAR = 0x05,
};

constexpr size_t BYTES_PER_RECORD = 16;

// One past the last memory address: extended linear records give 32 bits.
constexpr uint64_t MEMORY_END = uint64_t{1} << 32;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F may have.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Returns 0 to 15, or -1 for anything else, which recordBytes tests before it joins two digits.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The bytes of one record's hex digits after the ':', or an error text.
std::optional<std::vector<uint8_t>> recordBytes(const std::string &digits, std::string &error) {
    // An even count lets the loop below read digits[i + 1] without running past the end.
    if (digits.size() % 2 != 0) {
        error = "odd number of hex digits";
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hexDigit(digits[i]), lo = hexDigit(digits[i + 1]);
        if (hi < 0 || lo < 0) {
            // Names the first bad digit of the pair: both "G1" and "1G" report 'G'.
            error = "'" + digits.substr(hexDigit(digits[i]) < 0 ? i : i + 1, 1) + "' is not a hex digit";
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

// One record: count, address, type, data, checksum (the two's complement
// of the sum of all the bytes before it).
std::string record(uint8_t type, uint16_t address, const uint8_t *data, size_t length) {
    // The count is one byte, so length must not exceed 255; intelHexText passes at most
    // BYTES_PER_RECORD. The address goes high byte first.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(length), static_cast<uint8_t>(address >> 8),
                                  static_cast<uint8_t>(address), type};
    bytes.insert(bytes.end(), data, data + length);
    unsigned sum = 0;
    for (const uint8_t b : bytes)
        sum += b;
    // For the end-of-file record the sum is 0x01, giving 0xFF. When the low byte of the sum is 0,
    // the cast turns 0x100 into 0x00.
    bytes.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
    std::string line = ":";
    for (const uint8_t b : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    return line + "\r\n";
}

}  // namespace

Parsed<ImageFormat> imageFormat(const std::optional<std::string> &option, const std::string &path) {
    // A given option wins over the extension and must match exactly: "BIN" is an error, while the
    // extension below may be in any case.
    if (option) {
        if (*option == "bin")
            return Parsed<ImageFormat>::ok(ImageFormat::Binary);
        if (*option == "ihex")
            return Parsed<ImageFormat>::ok(ImageFormat::IntelHex);
        return Parsed<ImageFormat>::fail("Error: unknown --format '" + *option + "' (expected bin or ihex)");
    }
    // Searching for either character keeps a dot in a directory name from counting: "a.hex/image"
    // finds the slash, so it has no extension and is binary.
    const size_t dot = path.find_last_of("./");
    const std::string extension = dot != std::string::npos && path[dot] == '.' ? lower(path.substr(dot)) : "";
    const bool hex = extension == ".hex" || extension == ".ihex" || extension == ".ihx";
    return Parsed<ImageFormat>::ok(hex ? ImageFormat::IntelHex : ImageFormat::Binary);
}

Parsed<SparseImage> parseIntelHex(const std::string &text, const std::string &name) {
    using Result = Parsed<SparseImage>;
    // Keyed by address, so data records may come in any order, repeated addresses are noticed, and
    // the walk at the end meets the bytes in ascending order.
    std::map<uint32_t, uint8_t> bytes;
    // Added to each data record's 16-bit address; it stays in force until the next extended
    // address record replaces it.
    uint32_t base = 0;
    bool ended = false;
    size_t lineNo = 0;
    for (size_t at = 0; at < text.size();) {
        // A last line without a newline gives npos, which min turns into the text's end; at then
        // passes the size and the loop stops.
        const size_t eol = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, eol - at);
        at = eol + 1;
        ++lineNo;
        const auto fail = [&](const std::string &what) {
            return Result::fail("Error: " + name + " line " + std::to_string(lineNo) + ": " + what);
        };
        // Also removes the CR of CR LF line ends. Blank lines are skipped but still counted in
        // lineNo.
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        if (line.empty())
            continue;
        if (ended)
            return fail("record after the end-of-file record");
        if (line[0] != ':')
            return fail("a record starts with ':' (is this an Intel HEX file? --format bin reads it as binary)");
        std::string error;
        const std::optional<std::vector<uint8_t>> r = recordBytes(line.substr(1), error);
        if (!r)
            return fail(error);
        if (r->size() < 5 || r->size() != 5u + (*r)[0])
            return fail("the record's length does not match its byte count " + hex((*r)[0], 2));
        unsigned sum = 0;
        for (const uint8_t b : *r)
            sum += b;
        // The checksum makes the sum of all bytes 0 modulo 256, so it is included in the sum here
        // and subtracted again to compute the expected value. The outer mask there turns 0x100
        // into 0.
        if ((sum & 0xFF) != 0) {
            const unsigned computed = (0x100 - ((sum - r->back()) & 0xFF)) & 0xFF;
            return fail("the record's checksum " + hex(r->back(), 2) + " does not match " + hex(computed, 2) +
                        ", the checksum of its bytes");
        }
        const uint8_t length = (*r)[0], type = (*r)[3];
        const uint32_t address = (*r)[1] << 8 | (*r)[2];
        const uint8_t *data = r->data() + 4;
        // Reads two data bytes, so it may be called only after the length check in the extended
        // address case.
        const auto value16 = [&] { return static_cast<uint32_t>(data[0] << 8 | data[1]); };
        switch (type) {
        case DATA:
            // In 64 bits: 0xFFFF0000 + 0xFFF8 + 8 must not wrap to 0x0000.
            if (uint64_t{base} + address + length > MEMORY_END)
                return fail("data from memory address " + hex(base + address, 8) +
                            " runs past 0xffffffff, the last address of 32 bits");
            for (uint32_t i = 0; i < length; ++i) {
                const uint32_t where = base + address + i;
                // emplace leaves an existing byte alone, so a repeat with the same value passes
                // and only a differing one fails.
                const auto [it, added] = bytes.emplace(where, data[i]);
                if (!added && it->second != data[i])
                    return fail("memory address " + hex(where, 4) + " given twice with different bytes");
            }
            break;
        // Reading goes on after this record, so that a later line that isn't blank is reported.
        case END_OF_FILE:
            ended = true;
            break;
        case EXTENDED_SEGMENT:
        case EXTENDED_LINEAR:
            if (length != 2)
                return fail("an extended address record carries 2 bytes, not " + std::to_string(length));
            // Segment value 0x1000 and linear value 0x0001 both give base 0x10000.
            base = type == EXTENDED_SEGMENT ? value16() << 4 : value16() << 16;
            break;
        case START_SEGMENT:
        case START_LINEAR:
            break;  // where a processor would start: nothing to store
        default:
            return fail("unknown record type " + hex(type, 2));
        }
    }
    if (!ended)
        return Result::fail("Error: " + name + ": no end-of-file record (:00000001FF): the file may be cut short");
    SparseImage image;
    // Starts a new run wherever an address doesn't continue the last one: bytes at 0, 1, 2 and
    // 0x10 give a run of three at 0 and a run of one at 0x10. A file with no data gives an empty
    // image, not an error.
    for (const auto &[where, value] : bytes) {
        if (image.empty() || image.back().end() != where)
            image.push_back({where, {}});
        image.back().bytes.push_back(value);
    }
    return Result::ok(image);
}

SparseImage clipImage(const SparseImage &image, uint32_t offset, uint32_t length) {
    // In 64 bits, so that offset 0xFFFFFFF0 with length 0x20 ends at 0x100000010 and not at 0x10.
    const uint64_t end = uint64_t{offset} + length;
    SparseImage clipped;
    for (const ImageRun &run : image) {
        // Overlap of the run with the window: a run at 0x10 of 16 bytes, clipped to offset 0x18
        // and length 4, keeps its bytes 8 to 11 as a run at 0x18. Offsets stay memory addresses,
        // and a run outside the window has from >= to and is dropped.
        const uint64_t from = std::max<uint64_t>(run.offset, offset), to = std::min<uint64_t>(run.end(), end);
        if (from < to)
            clipped.push_back({static_cast<uint32_t>(from),
                               {run.bytes.begin() + (from - run.offset), run.bytes.begin() + (to - run.offset)}});
    }
    return clipped;
}

// Gaps between runs don't count.
uint64_t imageBytes(const SparseImage &image) {
    uint64_t n = 0;
    for (const ImageRun &run : image)
        n += run.bytes.size();
    return n;
}

std::string intelHexText(const SparseImage &image) {
    std::string text;
    // Starts at 0, the base a reader assumes, so an image below 64 KiB gets no linear record. It
    // carries over from run to run.
    uint32_t upper = 0;  // the address bits above 16 of the last linear record
    for (const ImageRun &run : image) {
        // A run of 20 bytes at 0xFFF8 gives 8 bytes at FFF8, a linear record with 0001, then 12
        // bytes at 0000.
        for (size_t i = 0; i < run.bytes.size();) {
            const uint32_t where = run.offset + static_cast<uint32_t>(i);
            if (where >> 16 != upper) {
                upper = where >> 16;
                const uint8_t value[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
                text += record(EXTENDED_LINEAR, 0, value, 2);
            }
            // A record stops at the end of its 64 KiB block.
            const size_t length =
                std::min({BYTES_PER_RECORD, run.bytes.size() - i, static_cast<size_t>(0x10000 - (where & 0xFFFF))});
            // The cast keeps the low 16 bits of the address; the linear record in force supplies
            // the rest.
            text += record(DATA, static_cast<uint16_t>(where), run.bytes.data() + i, length);
            i += length;
        }
    }
    // Written even for an empty image, as parseIntelHex refuses text without it.
    return text + record(END_OF_FILE, 0, nullptr, 0);
}

}  // namespace tools
