// Output formatting: i2c-tools layouts, progress texts and JSON.
#include "format.h"

#include <algorithm>
#include <cstdio>

namespace tools {

namespace {

// Characters between the brackets of the progress bar.
constexpr int BAR_WIDTH = 24;

// fmt must hold exactly one conversion, and that for an unsigned int. Text beyond 31 characters is
// cut.
std::string format(const char *fmt, unsigned a) {
    char text[32];
    std::snprintf(text, sizeof text, fmt, a);
    return text;
}

// Each heading is three characters wide, like a "%02x " cell. Callers pass one less than the width
// of their row label, which puts the digit over the second digit of its cell: after "00: " the
// first byte fills columns 4 and 5, and the heading "0" stands in column 5.
std::string columnHeader(size_t labelWidth) {
    std::string header(labelWidth, ' ');
    for (unsigned col = 0; col < 16; ++col)
        header += format("%3x", col);
    return header;
}

char printable(uint8_t b) {
    // 0x00 and 0xFF get a dot of their own, apart from the question mark for other bytes outside
    // printable ASCII.
    if (b == 0x00 || b == 0xFF)
        return '.';
    if (b < 0x20 || b >= 0x7F)
        return '?';
    return static_cast<char>(b);
}

// 125 gives "2:05" and 3725 gives "1:02:05"; hours appear only from 3600 seconds on.
std::string duration(uint64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60),
                      static_cast<unsigned long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    return text;
}

void writeString(const std::string &s, std::string &out) {
    out += '"';
    for (const char ch : s) {
        // Where char is signed, a byte of 0x80 or more would be negative and pass the test for
        // control characters below. As unsigned it is copied unchanged, which keeps UTF-8 text
        // whole.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20) {
            out += format("\\u%04x", c);
        } else {
            out += ch;
        }
    }
    out += '"';
}

}  // namespace

std::string detectGrid(const std::vector<uint8_t> &found, uint8_t first, uint8_t last) {
    std::string grid = columnHeader(3) + "\n";
    for (unsigned row = 0; row < 0x80; row += 16) {
        grid += format("%02x: ", row);
        for (unsigned addr = row; addr < row + 16; ++addr) {
            // Blank means outside the range first to last, while "--" means within it but not in
            // found.
            if (addr < first || addr > last)
                grid += "   ";
            else if (std::find(found.begin(), found.end(), addr) != found.end())
                grid += format("%02x ", addr);
            else
                grid += "-- ";
        }
        grid += "\n";
    }
    return grid;
}

std::string dumpTable(uint32_t start, const std::vector<uint8_t> &bytes) {
    const uint32_t end = start + static_cast<uint32_t>(bytes.size());
    // end is one past the last address, so a dump that ends at 0xFF still has two-digit labels.
    // The choice is made once for the whole table to keep its rows aligned.
    const bool wide = end > 0x100;
    std::string table = columnHeader(wide ? 5 : 3) + "    0123456789abcdef\n";
    // Rows begin at multiples of 16. Four bytes from 0x13 give the row 0x10, with blanks for 0x10
    // to 0x12 and from 0x17 on.
    for (uint32_t row = start & ~0xFu; row < end; row += 16) {
        std::string hex = format(wide ? "%04x: " : "%02x: ", row);
        std::string chars;
        for (uint32_t addr = row; addr < row + 16; ++addr) {
            if (addr < start || addr >= end) {
                hex += "   ";
                chars += ' ';
            } else {
                const uint8_t b = bytes[addr - start];
                hex += format("%02x ", b);
                chars += printable(b);
            }
        }
        // Three spaces here and four in the heading line up the character column, because the row
        // label is one wider than the heading's indent.
        table += hex + "   " + chars + "\n";
    }
    return table;
}

std::string wordTable(uint32_t start, const std::vector<uint16_t> &words) {
    const uint32_t end = start + static_cast<uint32_t>(words.size());
    const bool wide = end > 0x100;
    // A row holds eight registers, so each heading names two possible last digits: "3,b" is
    // register 0x03 in row 00 and 0x0b in row 08.
    std::string table = std::string(wide ? 7 : 5, ' ') + "0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f\n";
    for (uint32_t row = start & ~0x7u; row < end; row += 8) {
        std::string line = format(wide ? "%04x: " : "%02x: ", row);
        for (uint32_t reg = row; reg < row + 8; ++reg)
            line += reg < start || reg >= end ? "     " : format("%04x ", words[reg - start]);
        // Drops the space that ends the last cell.
        table += line.substr(0, line.size() - 1) + "\n";
    }
    return table;
}

std::string hex(uint32_t value, int digits) {
    char text[16];
    // digits is a minimum, filled with zeros: 5 with two digits gives "0x05", while a larger value
    // is not cut.
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

std::string byteList(const std::vector<uint8_t> &bytes) {
    std::string list;
    for (const uint8_t b : bytes)
        list += (list.empty() ? "" : " ") + hex(b);
    return list;
}

// done must not exceed total, or the unsigned subtraction wraps and the bar's width goes wrong.
// For 512 of 2048 bytes after 2000 ms it shows 25%, 256 B/s, 6 of 24 marks and 0:06 left. A total
// of 0 counts as complete.
std::string progressText(const std::string &label, uint64_t done, uint64_t total, uint64_t elapsedMs, bool terminal) {
    const unsigned percent = total ? static_cast<unsigned>(done * 100 / total) : 100;
    // 0 stands for no known rate: nothing done, no time passed, or less than one byte per second.
    // The dashes it leads to below also avoid a division by zero.
    const uint64_t rate = elapsedMs && done ? done * 1000 / elapsedMs : 0;
    const std::string rateText = rate ? std::to_string(rate) + " B/s" : "-- B/s";
    // Rounds up, so that remaining bytes never show as 0:00 left.
    const std::string left = rate ? duration((total - done + rate - 1) / rate) + " left" : "--:-- left";
    const std::string counts = std::to_string(done) + "/" + std::to_string(total);
    if (!terminal)
        return label + ": " + counts + " bytes (" + std::to_string(percent) + "%), " + rateText + ", " + left;
    const int filled = total ? static_cast<int>(done * BAR_WIDTH / total) : BAR_WIDTH;
    return label + " [" + std::string(filled, '#') + std::string(BAR_WIDTH - filled, '.') + "] " +
           format("%3u%%", percent) + "  " + counts + " B  " + rateText + "  " + left;
}

Json::Json() : kind(Kind::Null) {}
// Without this overload a string literal would become a Bool, since C++ prefers the built-in
// conversion from pointer to bool over the one to std::string.
Json::Json(const char *t) : kind(Kind::String), text(t) {}
Json::Json(const std::string &t) : kind(Kind::String), text(t) {}
Json::Json(bool f) : kind(Kind::Bool), flag(f) {}
Json::Json(int64_t n) : kind(Kind::Integer), integer(n) {}
Json::Json(double n) : kind(Kind::Real), real(n) {}

Json Json::object() { return Json(Kind::Object); }

Json Json::array() { return Json(Kind::Array); }

Json Json::bytes(const std::vector<uint8_t> &data) {
    Json list = array();
    // The cast selects the int64_t constructor, so bytes are written as decimal numbers.
    for (const uint8_t b : data)
        list.push(Json(static_cast<int64_t>(b)));
    return list;
}

// A key that exists keeps its place and gets the new value, so no key appears twice; a new one
// goes to the end, and members are written in that order. The search is linear. Returning the
// object lets calls be chained.
Json &Json::set(const std::string &key, Json value) {
    for (auto &member : members)
        if (member.first == key) {
            member.second = std::move(value);
            return *this;
        }
    members.emplace_back(key, std::move(value));
    return *this;
}

Json &Json::push(Json value) {
    items.push_back(std::move(value));
    return *this;
}

std::string Json::dump() const {
    std::string out;
    write(out);
    return out;
}

// Nested values append to the same string, so no intermediate texts are built. Only the field that
// belongs to kind is written: members set on anything but an Object do not appear.
void Json::write(std::string &out) const {
    switch (kind) {
    case Kind::Null:
        out += "null";
        break;
    case Kind::Bool:
        out += flag ? "true" : "false";
        break;
    case Kind::Integer:
        out += std::to_string(integer);
        break;
    case Kind::Real: {
        char number[32];
        // One decimal place, rounded: 12.34 is written as 12.3, and 5 as 5.0.
        std::snprintf(number, sizeof number, "%.1f", real);
        out += number;
        break;
    }
    case Kind::String:
        writeString(text, out);
        break;
    case Kind::Array:
        out += '[';
        for (size_t i = 0; i < items.size(); ++i) {
            if (i)
                out += ',';
            items[i].write(out);
        }
        out += ']';
        break;
    case Kind::Object:
        out += '{';
        for (size_t i = 0; i < members.size(); ++i) {
            if (i)
                out += ',';
            writeString(members[i].first, out);
            out += ':';
            members[i].second.write(out);
        }
        out += '}';
        break;
    }
}

}  // namespace tools
