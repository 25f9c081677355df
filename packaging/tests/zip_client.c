/*
 * zip_client: a Windows program built from the Windows archive alone (its
 * header and an import library), as a user builds one. It opens the link on
 * COM1, writes one 8-byte page into the 24C02 at 0xAE, reads it back in one
 * combined transaction and compares. A 32-bit build uses the interface's own
 * record layout, 99 bytes with 4-byte pointers.
 */
#include <windows.h>

#include <buslink/buslink.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#define LAYOUT(narrow, wide) (sizeof(void *) == 4 ? (narrow) : (wide))
_Static_assert(sizeof(I2CLinkParams) == LAYOUT(99, 107), "record size");
_Static_assert(offsetof(I2CLinkParams, LogLevel) == LAYOUT(21, 29), "LogLevel");
_Static_assert(offsetof(I2CLinkParams, MasterStatus) == LAYOUT(50, 58), "MasterStatus");
_Static_assert(offsetof(I2CLinkParams, FirmwareVersion) == LAYOUT(95, 103), "FirmwareVersion");

static volatile uint32_t last_event; /* last notified code; 0 while waiting */

static void on_event(uint32_t code) { last_event = code; }

/* Runs the thread's message loop, and so the library, until a code arrives
 * or 15 s have passed (the library gives up on a silent adapter after 10 s). */
static uint32_t wait_event(uint32_t result) {
    DWORD start = GetTickCount();
    MSG m;
    if (result != 0)
        return result;
    while (last_event == 0 && GetTickCount() - start < 15000) {
        MsgWaitForMultipleObjects(0, NULL, FALSE, 50, QS_ALLINPUT);
        while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
    }
    return last_event;
}

static int failed(const char *what, uint32_t code) {
    fprintf(stderr, "zip_client: %s: code 0x%03x\n", what, (unsigned)code);
    I2CClose();
    return 1;
}

int main(void) {
    const uint8_t page[9] = {0x10, 0xC3, 0x3C, 0x5A, 0xA5, 0x00, 0xFF, 0x12, 0x34}; /* address, 8 bytes */
    const uint8_t address = page[0];
    uint8_t back[8];
    I2CLinkParams p;
    uint32_t r;
    int attempt;

    memset(&p, 0, sizeof p);
    p.ComPortNo = 1;
    p.CallBack = on_event;
    p.HostSlaveAddr = 0xFE;
    p.BusTimeOut = 1000;
    p.MasterBitRate = 2;
    last_event = 0;
    if ((r = wait_event(I2COpen(NULL, 0, &p))) != I2C_OPEN_COMPLETE)
        return failed("open", r);
    /* The EEPROM refuses its address while a write cycle runs: try again. */
    for (attempt = 0; attempt < 20; ++attempt) {
        last_event = 0;
        r = wait_event(I2CMasterTx(0xAE, page, sizeof page, 1));
        if (r != I2C_SLAVE_NACK)
            break;
        Sleep(10);
    }
    if (r != I2C_MASTER_TX_COMPLETE)
        return failed("page write", r);
    for (attempt = 0; attempt < 20; ++attempt) {
        last_event = 0;
        r = wait_event(I2CMasterTxRx(0xAE, &address, 1, sizeof back, 1));
        if (r != I2C_SLAVE_NACK)
            break;
        Sleep(10);
    }
    if (r != I2C_MASTER_RX_COMPLETE)
        return failed("read-back", r);
    if (I2CGetMasterRxMsg(sizeof back, back) != sizeof back || memcmp(back, page + 1, sizeof back) != 0)
        return failed("read-back differs", 0);
    I2CGetStatus(&p);
    printf("%u-byte record, library %u.%02u: page written at 0x%02X and read back\n", (unsigned)sizeof p,
           (unsigned)p.DllVersion / 100, (unsigned)p.DllVersion % 100, address);
    I2CClose();
    return 0;
}
