// Program entry on Windows: the application object runs the dialog, then
// the program ends. memverify takes no command-line arguments here.
#include <windows.h>

#include "memverifyDlg_win32.h"

namespace {

class CMemverifyApp {
public:
    explicit CMemverifyApp(HINSTANCE hInstance) : m_hInstance(hInstance) {}

    // Runs the dialog; false: no message loop of the application's own follows.
    bool InitInstance() {
        CMemverifyDlg dlg(m_hInstance);
        dlg.DoModal();  // OK or Cancel alike end the program
        return false;
    }

private:
    HINSTANCE m_hInstance;
};

}  // namespace

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int) {
    CMemverifyApp theApp(hInstance);
    theApp.InitInstance();
    return 0;
}
