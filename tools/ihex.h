// EEPROM images as files: raw binary or Intel HEX. An Intel HEX file may
// leave gaps, so an image is a list of runs of bytes at memory addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "args.h"

namespace tools {

// Bytes at consecutive memory addresses from offset.
struct ImageRun {
    uint32_t offset = 0;
    std::vector<uint8_t> bytes;
    // In 64 bits: a run that ends at 0xFFFFFFFF ends at 0x100000000, not 0.
    uint64_t end() const { return uint64_t{offset} + bytes.size(); }
};

// Runs sorted by offset, not touching or overlapping each other.
using SparseImage = std::vector<ImageRun>;

enum class ImageFormat { Binary, IntelHex };

// The format from --format (bin or ihex) when given, else from the file's
// extension: .hex, .ihex and .ihx (any case) are Intel HEX, the rest binary.
Parsed<ImageFormat> imageFormat(const std::optional<std::string> &option, const std::string &path);

// Reads Intel HEX text: data records (00), end of file (01), extended
// segment (02) and linear (04) addresses; start addresses (03, 05) are
// accepted and ignored. Every record's checksum is checked. Errors name the
// file and line: "Error: image.hex line 3: ...". A byte given twice with
// different values is an error; runs that meet are joined.
Parsed<SparseImage> parseIntelHex(const std::string &text, const std::string &name);

// The parts of image inside offset..offset+length-1, for --offset and
// --len on a sparse image.
SparseImage clipImage(const SparseImage &image, uint32_t offset, uint32_t length);

// Bytes in image at all.
uint64_t imageBytes(const SparseImage &image);

// Intel HEX text of image: 16 data bytes a record, an extended linear
// address record before data above 64 KiB, the end-of-file record; lines
// end in CR LF, as most tools write them.
std::string intelHexText(const SparseImage &image);

}  // namespace tools
