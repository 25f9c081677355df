// Fault switches of the emulator: named bus faults for the next master
// command, and seeded line faults that give the same faults for the same
// seed and the same bytes.
#ifndef VANTIKSIM_FAULTS_H
#define VANTIKSIM_FAULTS_H

#include <cstdint>
#include <string_view>

namespace vantiksim {

struct NamedFault {
    const char *name;  // as given to the control input, e.g. "bus-error"
    uint8_t haType;    // the answer to the next master command
};
// 0 for an unknown name.
uint8_t faultByName(std::string_view name);
bool isMasterFault(uint8_t haType);

// Byte faults of one line direction. Each direction has a generator of its
// own, so that what happens to one does not depend on the timing of the other.
class LineFaults {
public:
    LineFaults(double corruptRate, double dropRate, uint32_t seed, uint32_t direction);
    // False: drop the byte. Otherwise *b may have been corrupted.
    bool pass(uint8_t *b);

private:
    double corrupt, drop;
    uint64_t state;  // splitmix64: fixed across compilers and libraries
    uint64_t next();
    double uniform();
};

}  // namespace vantiksim

#endif
