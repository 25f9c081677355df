/*
 * Builds the byte sequence of an adapter's data frame and loads whole files into strings for the
 * tests.
 */
#include "adapter_frame.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

constexpr uint8_t RESERVED[] = {0x11, 0x13, 0x1B, '$', '+', '-', '0', '1', 'I', 'N', 'R', '[', ']'};

}  // namespace

std::vector<uint8_t> AdapterFrame(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> line{'['};
    auto put = [&line](uint8_t b) {
        // The reserved values all lie below 0x80, so their complements cannot be mistaken for a
        // frame mark.
        if (std::find(std::begin(RESERVED), std::end(RESERVED), b) != std::end(RESERVED))
            line.insert(line.end(), {'$', static_cast<uint8_t>(~b)});
        else
            line.push_back(b);
    };
    uint8_t sum = 0;
    for (uint8_t b : data) {
        sum = static_cast<uint8_t>(sum + b);
        put(b);
    }
    // Makes data plus checksum add up to 0 modulo 256. It can be reserved itself: data 0xD0 gives
    // 0x30, '0', which goes out as '$' 0xCF.
    put(static_cast<uint8_t>(-sum));
    line.push_back(']');
    return line;
}

std::string FileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
