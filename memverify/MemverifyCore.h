// The dialog's logic, whatever toolkit shows it: the fields the dialog
// shows, its six commands, the page-wise write and the read-back verify of
// an I2C memory device, the pattern and result buffers, and template 102 as
// data. A view (Qt's in memverifyDlg, Win32's in memverifyDlg_win32) builds
// the controls, routes the buttons to the commands and shows the fields.
#pragma once

#include <cstdint>
#include <string>

#include "Vantik.h"
#include "resource.h"

// Largest page that WriteMemory takes and largest block that VerifyMemory reads.
constexpr uint32_t MEMORY_MAX = 0x4000;

extern uint8_t DataBuffer[MEMORY_MAX];    // the pattern written and expected
extern uint8_t RxBuffer[MEMORY_MAX];      // the read-back
extern uint8_t TxBuffer[2 + MEMORY_MAX];  // one page message: address bytes, then data
extern std::string StatusText;            // result or progress of the last procedure
extern std::string VerifyStatusText;      // "PASS", "FAIL", "READ?" or empty

// Template 102 (Template102.inc) as a table, for a toolkit without templates.
enum class ControlKind { DefPushButton, PushButton, Edit, Static, GroupBox };
struct DialogItem {
    int Id;
    ControlKind Kind;
    const char *Text;
    int X, Y, Cx, Cy;  // dialog units
};
extern const DialogItem Template102[16];

// The link parameters of the program: the adapter on COM1, no log file.
I2CLinkParams AppLinkParams();

class CMemverifyCore {
public:
    virtual ~CMemverifyCore();

    // Writes Count bytes of Data from MemAddr, one page per bus transaction,
    // retrying a page on a refused address or lost arbitration. Outcome in StatusText.
    void WriteMemory(uint8_t SlaveAddr, uint8_t AddrSize, uint32_t MemAddr, const uint8_t *Data, uint32_t Count,
                     uint32_t PageSize);
    // Reads Count bytes from MemAddr in one transaction and compares them with
    // Data. Outcome in StatusText and VerifyStatusText.
    void VerifyMemory(uint8_t SlaveAddr, uint8_t AddrSize, uint32_t MemAddr, const uint8_t *Data, uint32_t Count);

    // Command handlers, one per button.
    void OnOpenLink();
    void OnFillBuffer00();
    void OnFillBuffer55();
    void OnWriteMemory();
    void OnVerifyMemory();
    void OnCloseLink();

    // Command table: a click of the button runs its handler.
    struct Command {
        int Id;
        void (CMemverifyCore::*Handler)();
    };
    static const Command CommandTable[6];

protected:
    // The dialog initialisation's own steps: the first texts shown and the
    // counting pattern.
    void InitFields();
    // Moves the two fields into the edit controls and redraws them at once.
    virtual void ShowFields() = 0;
    // What CVantik::Open is given: the dialog's window, the module instance.
    virtual MSGWnd LinkWindow() const = 0;
    virtual uintptr_t ModuleInstance() const = 0;

    CVantik m_Vantik;
    std::string m_VerifyStatus;  // shown in IDC_VERIFY_STATUS
    std::string m_Status;        // shown in IDC_STATUS

private:
    void FillBuffer(uint8_t value, const char *doneText);
};
