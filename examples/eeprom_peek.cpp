// eeprom_peek: reads the first bytes of an I2C EEPROM through libbuslink.
//
// The library's calls return at once; the outcome of an accepted call
// arrives later through the callback, which the library runs while the
// program dispatches its message queue. waitEvent() is that loop.
#include <buslink/buslink.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t LastEvent;  // last code the library notified; 0 while waiting

void onEvent(uint32_t code) { LastEvent = code; }

// Runs an asynchronous call to its outcome: the refusal code, the notified
// code, or 0 when nothing arrived within 15 s (the library itself gives up
// on a silent adapter after 10 s).
uint32_t run(uint32_t result) {
    if (result != 0)
        return result;
    for (int slice = 0; LastEvent == 0 && slice < 150; ++slice) {
        MSGWaitMessage(100);
        MSGMessage m;
        while (MSGPeekMessage(&m))
            MSGDispatchMessage(&m);
    }
    return LastEvent;
}

int usage(const char *program) {
    std::printf("usage: %s [--port N] [ADDR8 [LEN]]\n"
                "       %s --version\n"
                "Reads LEN bytes (default 16, at most 256) from memory address 0 of the\n"
                "EEPROM at the 8-bit address ADDR8 (default 0xa0) on COM port N (default 1).\n",
                program, program);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    unsigned port = 1, addr8 = 0xA0, length = 16;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help"))
            return usage(argv[0]);
        if (!std::strcmp(argv[i], "--version")) {
            // Works without an adapter: the status record exists before any open.
            I2CLinkParams p;
            I2CGetStatus(&p);
            std::printf("buslink %u.%02u (interface %u)\n", p.DllVersion / 100, p.DllVersion % 100, p.ApiVersion);
            return 0;
        }
        if (!std::strcmp(argv[i], "--port") && i + 1 < argc)
            port = std::strtoul(argv[++i], nullptr, 0);
        else if (positional == 0 && ++positional)
            addr8 = std::strtoul(argv[i], nullptr, 0);
        else
            length = std::strtoul(argv[i], nullptr, 0);
    }
    if (port < 1 || port > 9 || addr8 > 0xFE || (addr8 & 1) || length < 1 || length > 256) {
        std::fprintf(stderr, "Error: invalid arguments (see --help)\n");
        return 2;
    }

    I2CLinkParams params;
    std::memset(&params, 0, sizeof params);
    params.ComPortNo = static_cast<uint8_t>(port);
    params.CallBack = onEvent;
    params.HostSlaveAddr = 0xFE;
    params.BusTimeOut = 1000;
    params.MasterBitRate = 2;
    LastEvent = 0;
    uint32_t code = run(I2COpen(nullptr, 0, &params));
    if (code != I2C_OPEN_COMPLETE) {
        std::fprintf(stderr, "Error: opening COM%u: code 0x%03x\n", port, code);
        I2CClose();
        return 3;
    }
    const uint8_t memoryAddress = 0;
    LastEvent = 0;
    code = run(I2CMasterTxRx(addr8, &memoryAddress, 1, length, 1));
    uint8_t data[256];
    const uint32_t n = code == I2C_MASTER_RX_COMPLETE ? I2CGetMasterRxMsg(sizeof data, data) : 0;
    I2CClose();
    if (code != I2C_MASTER_RX_COMPLETE) {
        std::fprintf(stderr, "Error: reading 0x%02x: code 0x%03x\n", addr8, code);
        return code == I2C_SLAVE_NACK ? 1 : 3;
    }
    for (uint32_t i = 0; i < n; ++i)
        std::printf("%02x%c", data[i], i + 1 == n || i % 16 == 15 ? '\n' : ' ');
    return 0;
}
