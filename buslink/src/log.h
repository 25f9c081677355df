// Diagnostic log recorder: one text file per process that every layer writes
// into, with timed, level-tagged lines and a rewind behind the header after a
// set number of lines.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens the log. Returns 1 when a log is open afterwards or none is wanted
// (empty path or level 0), 0 when the file cannot be created or what the
// path names is no regular file (a FIFO, a device, a directory; on Windows
// anything but a disk file), which is then left as it was.
int LOGOpen(const char *path, uint32_t level, uint32_t rewindLines, const char *title);

// Writes one line at level 1..4 (0 counts as 1, above 4 as 4) when a log is
// open and the level is wanted. Lines from several threads do not mix.
void LOGPrint(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes the end line and closes the log; nothing when none is open.
void LOGClose();

// Hex text of data bytes for log lines: "[%02X]" per byte while the text is
// shorter than 90 characters, then "..." if bytes remain. text needs room for
// LOG_HEX_TEXT_SIZE characters.
constexpr std::size_t LOG_HEX_TEXT_SIZE = 100;
void LOGHexText(const uint8_t *bytes, uint32_t count, char *text);
