// The main dialog on Windows: the dialog procedure of template 102.
#include "memverifyDlg_win32.h"

#include <string>

namespace {

std::string ItemText(HWND dialog, int id) {
    std::string text(static_cast<size_t>(GetWindowTextLengthA(GetDlgItem(dialog, id))) + 1, '\0');
    text.resize(static_cast<size_t>(GetDlgItemTextA(dialog, id, text.data(), static_cast<int>(text.size()))));
    return text;
}

HICON LoadProgramIcon(HINSTANCE instance, int metricX, int metricY) {
    return static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(IDR_MAINFRAME), IMAGE_ICON,
                                         GetSystemMetrics(metricX), GetSystemMetrics(metricY), LR_DEFAULTCOLOR));
}

}  // namespace

CMemverifyDlg::CMemverifyDlg(HINSTANCE hInstance)
    : m_hInstance(hInstance), m_hIcon(LoadProgramIcon(hInstance, SM_CXICON, SM_CYICON)),
      m_hSmallIcon(LoadProgramIcon(hInstance, SM_CXSMICON, SM_CYSMICON)) {}

INT_PTR CMemverifyDlg::DoModal() {
    return DialogBoxParamA(m_hInstance, MAKEINTRESOURCEA(IDD_MEMVERIFY_DIALOG), nullptr, &DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CMemverifyDlg::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrA(hWnd, DWLP_USER, lParam);
        auto *dlg = reinterpret_cast<CMemverifyDlg *>(lParam);
        dlg->m_hWnd = hWnd;
        return dlg->OnInitDialog();
    }
    auto *dlg = reinterpret_cast<CMemverifyDlg *>(GetWindowLongPtrA(hWnd, DWLP_USER));
    return dlg ? dlg->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR CMemverifyDlg::OnMessage(UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return TRUE;
    case WM_PAINT:
        return OnPaint();
    case WM_QUERYDRAGICON:  // answered with the icon itself, not through DWLP_MSGRESULT
        return reinterpret_cast<INT_PTR>(m_hIcon);
    default:
        return FALSE;
    }
}

BOOL CMemverifyDlg::OnInitDialog() {
    SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon));
    InitFields();
    return TRUE;  // the dialog manager sets the focus to the first control
}

// OK takes the edit texts into the fields first; Cancel, Escape and the
// system menu's close end the dialog as they are; the six buttons run their
// handlers.
void CMemverifyDlg::OnCommand(int id, int notification) {
    if (id == IDOK) {
        UpdateData(TRUE);
        EndDialog(m_hWnd, IDOK);
        return;
    }
    if (id == IDCANCEL) {
        EndDialog(m_hWnd, IDCANCEL);
        return;
    }
    if (notification != BN_CLICKED)
        return;
    for (const Command &c : CommandTable) {
        if (c.Id == id)
            (this->*c.Handler)();
    }
}

// Minimised, the dialog draws its icon centred; otherwise the system paints.
BOOL CMemverifyDlg::OnPaint() {
    if (!IsIconic(m_hWnd))
        return FALSE;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_hWnd, &ps);
    SendMessageA(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const int cxIcon = GetSystemMetrics(SM_CXICON);
    const int cyIcon = GetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(m_hWnd, &rect);
    DrawIcon(dc, (rect.right - rect.left - cxIcon + 1) / 2, (rect.bottom - rect.top - cyIcon + 1) / 2, m_hIcon);
    EndPaint(m_hWnd, &ps);
    return TRUE;
}

void CMemverifyDlg::UpdateData(BOOL saveAndValidate) {
    if (saveAndValidate) {
        m_VerifyStatus = ItemText(m_hWnd, IDC_VERIFY_STATUS);
        m_Status = ItemText(m_hWnd, IDC_STATUS);
        return;
    }
    SetDlgItemTextA(m_hWnd, IDC_VERIFY_STATUS, m_VerifyStatus.c_str());
    SetDlgItemTextA(m_hWnd, IDC_STATUS, m_Status.c_str());
    // Shown now, not when the command returns to the message loop.
    UpdateWindow(GetDlgItem(m_hWnd, IDC_VERIFY_STATUS));
    UpdateWindow(GetDlgItem(m_hWnd, IDC_STATUS));
}
