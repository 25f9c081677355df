// The display text of every I2C link code, from the library's one table.
// Kept apart from the wrapper's library calls so that a test stand-in for the
// wrapper can use the real texts.
#include "Vantik.h"

#include <buslink/bus.h>

namespace {

const char UnknownEventText[] = "Unknown Vantik Event Code";

// The dialog shows results and events; the status values and the codes of
// the blocking layer are never the outcome of the wrapper's calls.
bool Shown(uint32_t code) {
    return code != BUS_OK && code != I2C_MASTER_IDLE && code != I2C_MASTER_BUSY && code != I2C_SLAVE_IDLE &&
           (code < BUS_ERR_FIRST || code > BUS_ERR_LAST);
}

}  // namespace

const char *CVantik::EventText(uint32_t code) { return Shown(code) ? BusCodeText(code) : UnknownEventText; }
