// CVantik: the program's one way to reach libbuslink. It turns the library's
// accepted-then-notified operations into blocking calls that return one final
// code, while the toolkit's event loop (and so the library's tick and the
// dialog) keeps running: WaitForEvent has one form per toolkit (Vantik_qt.cpp,
// Vantik_win32.cpp). Everything here runs on the user-interface thread.
#pragma once

#include <cstdint>

#include <buslink/buslink.h>

// Last notified code of any kind; cleared by each waiting operation just
// before it calls the library.
extern uint32_t CurrentEvent;
// Last adapter event (0x111..0x119, 0x211..0x214); taken by CVantik::TakeLastEvent.
extern uint32_t LastEvent;

// The CallBack given to the library: records every notified code.
void VantikCallBack(uint32_t code);

// Keeps the library's queue and the toolkit's events flowing, sleeping in between,
// until CurrentEvent is non-zero, and returns it. A wait ends early, with
// I2C_ERR_NOT_OPEN, when CVantik::Close runs meanwhile (also from a command
// started inside the wait), and with I2C_NOT_RESPONDING when the link's status
// has not changed for VantikQuietLimitMs (a guard above the library's own
// failure times, for an adapter that accepts a command and never answers).
uint32_t WaitForEvent();

// Default of the quiet limit of a wait, and the limit in force.
constexpr int VANTIK_QUIET_LIMIT_MS = 30000;
extern int VantikQuietLimitMs;

class CVantik {
public:
    virtual ~CVantik();

    // Opens the link with params (taken by value: WmMsgNo and CallBack are
    // replaced in this copy). Refusal code, or the first notified code.
    uint32_t Open(MSGWnd hWnd, uintptr_t hInstance, I2CLinkParams params);
    // Closes the link; always I2C_ERR_NOT_OPEN so that the status reads "Link Not Open".
    uint32_t Close();

    uint32_t MasterTx(uint8_t SlaveAddr, const void *lpvTxData, uint32_t TxLength, uint8_t Stop);
    uint32_t MasterRxExt(uint8_t SlaveAddr, uint32_t RxLength, uint8_t Nack, uint8_t Stop);
    uint32_t MasterTxRx(uint8_t SlaveAddr, const void *lpvTxData, uint32_t TxLength, uint32_t RxLength, uint8_t Stop);
    uint32_t ChangeSlaveAddress(uint8_t NewSlaveAddr);
    uint32_t ChangeSlaveGCEnable(uint8_t GCEnable);
    // Returns with the next code notified for whatever reason.
    uint32_t SlaveTx(const void *lpvTxData, uint32_t TxLength);

    // Not waiting: the library's result as it is.
    uint32_t GetStatus(I2CLinkParams *lpvParams);
    uint32_t GetMasterRxMsg(uint32_t MaxLength, void *lpvDest);
    uint32_t GetSlaveRxMsg(uint32_t MaxLength, void *lpvDest);

    // How the next Open reads the serial port: I2C_RX_TICK (the library's
    // default) or I2C_RX_WIRE. The library's result (I2CSetReceiveMode).
    static uint32_t SetReceiveMode(uint32_t mode);

    // Display text of any code; "Unknown Vantik Event Code" outside the table.
    static const char *EventText(uint32_t code);
    // LastEvent, which is then cleared.
    static uint32_t TakeLastEvent();
};
