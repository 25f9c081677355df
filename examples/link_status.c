/*
 * link_status: opens the link to the adapter on a COM port and prints the
 * firmware version, from C, built with pkg-config.
 */
#include <buslink/buslink.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint32_t last_event; /* last code the library notified; 0 while waiting */

static void on_event(uint32_t code) { last_event = code; }

int main(int argc, char **argv) {
    I2CLinkParams params;
    MSGMessage m;
    unsigned port = 1;
    uint32_t result;
    int slice;

    if (argc > 1 && strcmp(argv[1], "--help") == 0) {
        printf("usage: %s [N]      open COM port N (default 1) and print the firmware version\n"
               "       %s --version\n",
               argv[0], argv[0]);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        /* No adapter needed: the status record exists before any open. */
        I2CGetStatus(&params);
        printf("buslink %u.%02u (interface %u)\n", (unsigned)params.DllVersion / 100, (unsigned)params.DllVersion % 100,
               (unsigned)params.ApiVersion);
        return 0;
    }
    if (argc > 1)
        port = (unsigned)strtoul(argv[1], NULL, 10);

    memset(&params, 0, sizeof params);
    params.ComPortNo = (uint8_t)port;
    params.CallBack = on_event;
    params.HostSlaveAddr = 0xFE;
    params.BusTimeOut = 1000;
    params.MasterBitRate = 2;
    result = I2COpen(NULL, 0, &params);
    if (result != 0) {
        fprintf(stderr, "Error: I2COpen refused: code 0x%03x\n", (unsigned)result);
        return 3;
    }
    /* The library runs while the queue is dispatched; it gives up after 10 s. */
    for (slice = 0; last_event == 0 && slice < 150; ++slice) {
        MSGWaitMessage(100);
        while (MSGPeekMessage(&m))
            MSGDispatchMessage(&m);
    }
    if (last_event != I2C_OPEN_COMPLETE) {
        fprintf(stderr, "Error: no link to the adapter on COM%u: code 0x%03x\n", port, (unsigned)last_event);
        I2CClose();
        return 3;
    }
    I2CGetStatus(&params);
    printf("firmware %u.%02u\n", (unsigned)params.FirmwareVersion / 100, (unsigned)params.FirmwareVersion % 100);
    I2CClose();
    return 0;
}
