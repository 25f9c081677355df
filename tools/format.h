// Text and JSON output of the buslink program: the i2cdetect grid, the
// i2cdump table, byte lists, progress lines and a small JSON writer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tools {

// The 7-bit addresses that detect probes, as i2cdetect does by default.
constexpr uint8_t FIRST_PROBED = 0x08;
constexpr uint8_t LAST_PROBED = 0x77;

// i2cdetect grid of the probed range first..last; found holds 7-bit addresses.
std::string detectGrid(const std::vector<uint8_t> &found, uint8_t first = FIRST_PROBED, uint8_t last = LAST_PROBED);

// i2cdump table of bytes read from memory address start on: hex, then the
// printable characters ('.' for 0x00 and 0xff, '?' for others). Addresses
// above 0xff get four-digit row labels.
std::string dumpTable(uint32_t start, const std::vector<uint8_t> &bytes);

// i2cdump's word table of words read at registers start on, one at each
// register: rows of 8 registers under the header "0,8  1,9 ...".
std::string wordTable(uint32_t start, const std::vector<uint16_t> &words);

// "0x1f" with at least digits hex digits
std::string hex(uint32_t value, int digits = 2);

// "0x01 0x02 0xff"
std::string byteList(const std::vector<uint8_t> &bytes);

// One progress report. terminal: a bar for redrawing in place; otherwise a
// plain line. elapsedMs is the time since the operation began.
std::string progressText(const std::string &label, uint64_t done, uint64_t total, uint64_t elapsedMs, bool terminal);

// A JSON value built up by the commands and printed once at the end.
class Json {
public:
    static Json object();
    static Json array();
    Json();  // null
    Json(const char *text);
    Json(const std::string &text);
    Json(bool flag);
    Json(int64_t number);
    Json(uint32_t number) : Json(static_cast<int64_t>(number)) {}
    Json(int number) : Json(static_cast<int64_t>(number)) {}
    Json(uint64_t number) : Json(static_cast<int64_t>(number)) {}
    Json(double number);
    static Json bytes(const std::vector<uint8_t> &data);

    // Object member (replaces one of the same key) and array item.
    Json &set(const std::string &key, Json value);
    Json &push(Json value);

    std::string dump() const;

private:
    enum class Kind { Null, Bool, Integer, Real, String, Array, Object };
    Kind kind;
    bool flag = false;
    int64_t integer = 0;
    double real = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;
    explicit Json(Kind k) : kind(k) {}
    void write(std::string &out) const;
};

}  // namespace tools
