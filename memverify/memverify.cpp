// Program entry: the application object runs the dialog, then the program ends.
#include "memverify.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memverifyDlg.h"

CMemverifyApp::CMemverifyApp(int &argc, char **argv) : QApplication(argc, argv) {}

bool CMemverifyApp::InitInstance() {
    CMemverifyDlg dlg;
    m_pMainWnd = &dlg;
    dlg.exec();  // OK or Cancel alike end the program
    m_pMainWnd = nullptr;
    return false;
}

namespace {

bool Given(const char *variable) {
    const char *v = std::getenv(variable);
    return v && *v;
}

// Qt aborts when it finds no display; say instead what to do.
bool HaveDisplay(int argc, char **argv) {
    if (Given("DISPLAY") || Given("WAYLAND_DISPLAY") || Given("QT_QPA_PLATFORM"))
        return true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (!HaveDisplay(argc, argv)) {
        std::fprintf(stderr, "memverify: no display (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                             "Run it on a desktop, or under a virtual one: xvfb-run -a memverify\n");
        return 1;
    }
    CMemverifyApp theApp(argc, argv);
    if (!theApp.InitInstance())
        return 0;
    return theApp.exec();
}
