// CMemverifyDlg: the program's one dialog on Windows, a thin view of
// CMemverifyCore: the dialog manager builds it from template 102
// (memverify.rc), the buttons' commands go to the core's handlers, and the
// two fields are shown in the edit controls 1005 and 1006.
#pragma once

#include <windows.h>

#include "MemverifyCore.h"

class CMemverifyDlg : public CMemverifyCore {
public:
    explicit CMemverifyDlg(HINSTANCE hInstance);

    // Runs the dialog modally (DialogBoxParam); IDOK or IDCANCEL.
    INT_PTR DoModal();

protected:
    void ShowFields() override { UpdateData(FALSE); }
    MSGWnd LinkWindow() const override { return m_hWnd; }
    uintptr_t ModuleInstance() const override { return reinterpret_cast<uintptr_t>(m_hInstance); }

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    BOOL OnInitDialog();
    void OnCommand(int id, int notification);
    BOOL OnPaint();
    // Moves the fields into the edit controls (and redraws them at once), or back.
    void UpdateData(BOOL saveAndValidate);

    HINSTANCE m_hInstance;
    HWND m_hWnd = nullptr;
    HICON m_hIcon;       // icon 128 in the system's large size
    HICON m_hSmallIcon;  // the same in the small size
};
