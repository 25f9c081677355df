// vantiksim: an emulated Vantik I2C host adapter on a pseudo-terminal.
//
// A Simulator creates a pseudo-terminal and plays the adapter on its master
// side from a thread of its own: the reset sequence, the INIT handshake,
// acknowledged data frames with resends, the adapter messages, and a
// simulated I2C bus with 24C-series EEPROMs, register files and an external
// master. A host (the buslink library, a test script) opens devicePath() as
// its serial port.
//
// All public member functions are thread-safe. None of them may be called
// from inside the serving thread (there are no callbacks, so that cannot
// happen by accident).
#ifndef VANTIKSIM_VANTIKSIM_H
#define VANTIKSIM_VANTIKSIM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantiksim {

// Adapter message types (byte 0 of every data frame).
inline constexpr uint8_t CMD_OPEN = 0x01;
inline constexpr uint8_t HA_OPEN_RSP = 0x02;
inline constexpr uint8_t CMD_MASTER_TX = 0x11;
inline constexpr uint8_t CMD_MASTER_TX_MORE = 0x12;
inline constexpr uint8_t HA_MASTER_TX_REQ = 0x13;
inline constexpr uint8_t HA_MASTER_TX_DONE = 0x14;
inline constexpr uint8_t CMD_MASTER_TX_NOSTOP = 0x15;
inline constexpr uint8_t CMD_MASTER_RX = 0x21;
inline constexpr uint8_t HA_MASTER_RX_DATA = 0x22;
inline constexpr uint8_t CMD_MASTER_RX_EXT = 0x23;
inline constexpr uint8_t CMD_MASTER_TXRX_STOP = 0x24;
inline constexpr uint8_t CMD_MASTER_TXRX_NOSTOP = 0x25;
inline constexpr uint8_t HA_SLAVE_RX_DATA = 0x31;
inline constexpr uint8_t HA_SLAVE_RX_LAST = 0x32;
inline constexpr uint8_t HA_SLAVE_TX_START = 0x41;
inline constexpr uint8_t HA_SLAVE_TX_MORE = 0x42;
inline constexpr uint8_t CMD_SLAVE_TX = 0x43;
inline constexpr uint8_t CMD_CLOSE = 0x51;
inline constexpr uint8_t CMD_CHANGE_SLAVE_ADDR = 0x61;
inline constexpr uint8_t HA_SLAVE_ADDR_DONE = 0x62;
inline constexpr uint8_t CMD_CHANGE_GC_ENABLE = 0x71;
inline constexpr uint8_t HA_GC_ENABLE_DONE = 0x72;
inline constexpr uint8_t HA_BUSY = 0x81;
inline constexpr uint8_t HA_SLAVE_NACK = 0x82;
inline constexpr uint8_t HA_ARB_LOSS = 0x83;
inline constexpr uint8_t HA_BUS_ERROR = 0x84;
inline constexpr uint8_t HA_BUS_TIMEOUT = 0x85;
inline constexpr uint8_t HA_LOG = 0x86;

// One EEPROM on the simulated bus.
struct EepromSpec {
    uint8_t addr8 = 0xAE;        // 8-bit write address: even, not 0x00; a 24c04/08/16 answers 2/4/8 from it
    std::string type = "24c02";  // "24c01" | "24c02" | "24c04" | "24c08" | "24c16" | "24c32" | "24c64" |
                                 // "24c128" | "24c256" | "24c512"
    std::string imagePath;       // loaded at start() if it exists, saved at stop(); empty = none
};

// One register file on the simulated bus, the model of most sensors, I/O
// expanders and clocks: 256 registers of 8 bits behind an 8-bit register
// pointer. The first byte of a write sets the pointer and the bytes after it
// are stored from there; a read returns bytes from the pointer; the pointer
// moves on after each byte and wraps from 0xFF to 0x00. Registers start at 0.
struct RegisterFileSpec {
    uint8_t addr8 = 0x90;   // 8-bit write address: even, not 0x00
    std::string imagePath;  // loaded at start() if it exists, saved at stop(); empty = none
};

// The longest stall of the adapter that Simulator::stall() takes: 10 minutes.
inline constexpr unsigned MAX_STALL_MS = 600000;

struct Options {
    std::vector<EepromSpec> eeproms;              // both empty = one 24C02 at 0xAE
    std::vector<RegisterFileSpec> registerFiles;  // (see RegisterFileSpec)
    unsigned firmware = 200;                      // reported in HA_OPEN_RSP; below 200 refuses 0x15, 0x23-0x25
    bool silent = false;                          // answers nothing at all
    double corruptRate = 0;                       // share of line bytes corrupted, each direction (0..1)
    double dropRate = 0;                          // share of line bytes dropped, each direction (0..1)
    uint32_t seed = 1;                            // seed of the line faults: same seed, same faults
    bool pace = true;                             // output at 19200 bit/s (10 bits a byte), bus at its bit rate
    bool trace = false;                           // decoded traffic on stderr
    unsigned writeCycleMs = 5;                    // EEPROM write cycle after a stop
    std::string linkPath;  // optional symbolic link to the device (see start()); removed at stop() if still ours
};

class Simulator {
public:
    explicit Simulator(Options options);
    ~Simulator();  // stop()
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Checks the options, loads the images, creates the pseudo-terminal (and
    // the link) and starts serving. An existing link is replaced only when it
    // is stale: dangling, or to a device that is gone. One to a device that
    // is there (a running emulator's pty) and a file that is no link fail the
    // start. On failure returns false with a one-line
    // reason in *error (if error is not null) and leaves nothing running.
    bool start(std::string *error);
    // Stops the thread, saves the images, removes the link if it still
    // points to this emulator's device. Idempotent.
    // False when an image could not be saved (the reason in *error, if error
    // is not null); the rest of the stop is done all the same.
    bool stop(std::string *error = nullptr);
    // "/dev/pts/N", the side the host opens; empty before start().
    const std::string &devicePath() const;

    void setSilent(bool silent);
    void setFirmware(unsigned version);
    // The next master command is answered with this message type instead of
    // being run: HA_BUS_ERROR, HA_ARB_LOSS, HA_BUS_TIMEOUT or HA_BUSY.
    // Returns false (and changes nothing) for any other type.
    bool injectNextMasterFault(uint8_t haType);
    // The receiver loses the next 0x00 that arrives from the host as a body
    // byte of a data frame, once. The frame's sum does not change, so the
    // shortened frame is taken as good: a command lands misplaced (an EEPROM
    // address byte 0x00 lost moves a page write) with nothing on the line to
    // show it. With inMasterWrite, the 0x00 is the next one of a master
    // write command (CMD_MASTER_TX), where a lost address byte moves the
    // write. Stats::hostZerosDropped counts the bytes so lost. After start().
    void dropNextHostZero(bool inMasterWrite = false);
    // The adapter stalls for ms milliseconds, as a real adapter's firmware
    // that hangs: it takes none of the host's bytes (they wait, in order,
    // none lost), starts no byte of its own on the line, and its timers
    // (RACK after silence, the INIT answer wait, bus timing) stand still.
    // Afterwards the timers that came due fire first, then the host's bytes
    // that came in meanwhile are handled, at once: the UART took them in at
    // line speed during the stall. A stall during a stall extends it to the
    // later end. False (and nothing changed) for ms outside 1..MAX_STALL_MS
    // or before start().
    bool stall(unsigned ms);

    // External master on the simulated bus. A write to the adapter's own
    // slave address (or 0x00 with general call enabled) reaches the host as
    // slave receive messages; to a chip it writes the chip. Returns false
    // when no one acknowledged the address or the adapter holds the bus.
    bool externalWrite(uint8_t addr8, const std::vector<uint8_t> &bytes);
    // Reads n bytes. From the adapter's own address the host has to serve the
    // read with CMD_SLAVE_TX; false when it did not within timeoutMs (the
    // bytes got so far are in *out), or when no one acknowledged.
    bool externalRead(uint8_t addr8, size_t n, std::vector<uint8_t> *out, int timeoutMs);

    // Copies of an EEPROM's memory; empty / false for an address with no EEPROM.
    std::vector<uint8_t> eepromContents(uint8_t addr8) const;
    bool setEepromContents(uint8_t addr8, const std::vector<uint8_t> &bytes);  // from offset 0
    // A register file's 256 registers; empty for an address with none.
    std::vector<uint8_t> registerContents(uint8_t addr8) const;
    // Sets registers from reg on, wrapping from 0xFF to 0x00, without moving
    // the register pointer. False (and nothing changed) for an address with no
    // register file or more than 256 bytes.
    bool setRegisters(uint8_t addr8, uint8_t reg, const std::vector<uint8_t> &bytes);
    // Writes every device image that has a path, each replaced whole or not at all.
    // False when one failed: *error names the image and the system's reason.
    bool saveImages(std::string *error);

    struct Stats {
        uint64_t framesReceived = 0;  // good data frames from the host
        uint64_t framesSent = 0;      // data frames sent, first attempts
        uint64_t resends = 0;         // data frames sent again
        uint64_t racksSent = 0;
        uint64_t nacksSent = 0;
        uint64_t checksumErrors = 0;
        uint64_t resets = 0;            // reset sequences received
        uint64_t badCommands = 0;       // malformed or unknown host messages
        uint64_t hostZerosDropped = 0;  // host bytes lost by dropNextHostZero()
        uint64_t stalls = 0;            // stalls begun (an extension of one is not counted)
    };
    Stats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace vantiksim

#endif
