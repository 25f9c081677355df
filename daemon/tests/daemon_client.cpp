// A client for the daemon's tests, on bus.h as any program uses it: owns a
// region of a 24C64 at 0xA0, reads it whole, then runs mixed transfers in
// it (page writes, and address-write-then-read transfers checked against
// what it wrote), and prints the region's bytes in hexadecimal at the end.
//
//   daemon_client PORT START SIZE COUNT SEED
// Exit: 0 all right, 1 a read gave other bytes than written, 2 a call failed.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <buslink/bus.h>

namespace {

constexpr uint8_t EEPROM = 0xA0;
constexpr uint32_t PAGE = 32;

uint32_t ReadAt(BusHandle *h, uint32_t at, uint8_t *into, uint32_t n) {
    uint8_t address[2] = {static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)};
    BusMessage m[2] = {{address, 2, 0, EEPROM}, {into, n, BUS_MSG_READ, EEPROM}};
    return BusTransfer(h, m, 2, BUS_TIMEOUT_DEFAULT, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: daemon_client PORT START SIZE COUNT SEED\n");
        return 2;
    }
    const uint32_t start = std::strtoul(argv[2], nullptr, 0);
    const uint32_t size = std::strtoul(argv[3], nullptr, 0);
    const uint32_t count = std::strtoul(argv[4], nullptr, 0);
    std::mt19937 random(std::strtoul(argv[5], nullptr, 0));
    BusHandle *h = nullptr;
    if (const uint32_t rc = BusOpenDevice(argv[1], nullptr, &h)) {
        std::fprintf(stderr, "open: %s\n", BusCodeText(rc));
        return 2;
    }
    std::vector<uint8_t> model(size);
    for (uint32_t at = 0; at < size; at += 256)
        if (const uint32_t rc = ReadAt(h, start + at, model.data() + at, std::min<uint32_t>(256, size - at))) {
            std::fprintf(stderr, "first read: %s\n", BusCodeText(rc));
            return 2;
        }
    int status = 0;
    for (uint32_t i = 0; i < count && status == 0; ++i) {
        const uint32_t at = random() % size;
        if (random() % 2 == 0) {
            // A write within one page: the chip rolls over at its end.
            const uint32_t n = 1 + random() % std::min(PAGE - (start + at) % PAGE, size - at);
            std::vector<uint8_t> frame{static_cast<uint8_t>((start + at) >> 8), static_cast<uint8_t>(start + at)};
            for (uint32_t k = 0; k < n; ++k) {
                model[at + k] = static_cast<uint8_t>(random());
                frame.push_back(model[at + k]);
            }
            if (const uint32_t rc =
                    BusWrite(h, EEPROM, frame.data(), static_cast<uint32_t>(frame.size()), BUS_TIMEOUT_DEFAULT)) {
                std::fprintf(stderr, "write %u: %s\n", i, BusCodeText(rc));
                status = 2;
            }
        } else {
            const uint32_t n = 1 + random() % std::min<uint32_t>(64, size - at);
            std::vector<uint8_t> got(n);
            if (const uint32_t rc = ReadAt(h, start + at, got.data(), n)) {
                std::fprintf(stderr, "read %u: %s\n", i, BusCodeText(rc));
                status = 2;
            } else if (!std::equal(got.begin(), got.end(), model.begin() + at)) {
                std::fprintf(stderr, "read %u at %#x: other bytes than written\n", i, start + at);
                status = 1;
            }
        }
    }
    for (uint8_t b : model)
        std::printf("%02x", b);
    std::printf("\n");
    BusClose(h);
    return status;
}
