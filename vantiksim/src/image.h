// Memory images of the emulated devices: raw binary files, loaded at start
// and saved at exit or on request.
#ifndef VANTIKSIM_IMAGE_H
#define VANTIKSIM_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace vantiksim {

// Loads the file at path into the start of *mem. A missing file is no error
// (the memory keeps its erased state). Refuses, with a one-line reason in
// *error, anything that is not a regular file and a file larger than *mem;
// never reads more than mem->size() + 1 bytes, and never waits for a writer.
bool loadImage(const std::string &path, std::vector<uint8_t> *mem, std::string *error);

// Saves mem to path so that path holds either the old image or the whole new
// one: written to a temporary file in the same folder, flushed, closed and
// checked, then renamed over path (a symbolic link is followed). On failure
// the temporary file is removed and *error names the path and the system's
// reason.
bool saveImage(const std::string &path, const std::vector<uint8_t> &mem, std::string *error);

}  // namespace vantiksim

#endif
