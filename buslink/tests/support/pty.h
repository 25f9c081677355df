// A pseudo-terminal pair for tests: the library opens the slave side as its
// serial port (through BUSLINK_COMn), the test plays the adapter on the master.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TestPty {
public:
    TestPty();   // opens the pair; the master side is non-blocking and raw
    ~TestPty();  // closes the master and removes the BUSLINK_COMn it set
    TestPty(const TestPty &) = delete;
    TestPty &operator=(const TestPty &) = delete;

    const std::string &slavePath() const { return slavePath_; }
    int masterFd() const { return master_; }

    // Points BUSLINK_COM<n> at the slave side.
    void exportAs(int comNo);

    // Closes the master side: the slave side is hung up, as when a USB
    // adapter is pulled. Writes and reads do nothing afterwards.
    void hangUp();

    void write(const std::vector<uint8_t> &bytes);
    // Everything the library has written so far (no wait).
    std::vector<uint8_t> readAvailable();
    // Waits up to timeoutMs for at least one byte; returns what arrived.
    std::vector<uint8_t> readFor(int timeoutMs);

private:
    int master_ = -1;
    std::string slavePath_;
    int exportedCom_ = 0;
};
