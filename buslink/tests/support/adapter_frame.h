// What the tests put on the line as the adapter, written apart from the
// library's own encoder so that each checks the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The adapter's side of a data frame: SOF, the data bytes and their checksum
// with the thirteen reserved values stuffed, EOF.
std::vector<uint8_t> AdapterFrame(const std::vector<uint8_t> &data);

// A whole file's bytes (a log, say); empty when it cannot be read.
std::string FileText(const std::string &path);
