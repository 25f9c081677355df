// Program entry: the application object runs the dialog, then the program ends.
#include "memverify.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "Vantik.h"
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

constexpr const char USAGE[] = "usage: memverify [--wire-speed] [Qt options, such as -platform offscreen]\n"
                               "Writes a pattern into the I2C EEPROM at 0xAE through the Vantik adapter on COM1\n"
                               "(the device named by BUSLINK_COM1, else /dev/ttyS0) and verifies it.\n"
                               "  --wire-speed  read the serial port as soon as bytes arrive, so that each\n"
                               "                page write takes the line's time instead of two 50 ms ticks\n"
                               "  --help        this text\n"
                               "Example: BUSLINK_COM1=/dev/ttyUSB0 memverify --wire-speed\n";

// The program's own options, taken out of argv before Qt sees the rest.
struct Options {
    bool Help = false;
    bool WireSpeed = false;
};

Options TakeOptions(int &argc, char **argv) {
    Options o;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            o.Help = true;
        else if (std::strcmp(argv[i], "--wire-speed") == 0)
            o.WireSpeed = true;
        else
            argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    argc = kept;
    return o;
}

// What Qt left of the command line: anything there is a mistake.
bool OnlyQtArguments(int argc, char **argv) {
    if (argc <= 1)
        return true;
    std::fprintf(stderr, "memverify: unknown argument '%s' (try memverify --help)\n", argv[1]);
    return false;
}

int Run(int argc, char **argv) {
    const Options options = TakeOptions(argc, argv);
    if (options.Help) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (!HaveDisplay(argc, argv)) {
        std::fprintf(stderr, "memverify: no display (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                             "Run it on a desktop, or under a virtual one: xvfb-run -a memverify\n");
        return 1;
    }
    CMemverifyApp theApp(argc, argv);
    if (!OnlyQtArguments(argc, argv))
        return 2;
    if (options.WireSpeed)
        CVantik::SetReceiveMode(I2C_RX_WIRE);
    if (!theApp.InitInstance())
        return 0;
    return theApp.exec();
}

}  // namespace

// No exception ends the program unreported; the dialog and the link close
// as the stack unwinds.
int main(int argc, char **argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "memverify: internal failure: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "memverify: internal failure\n");
    }
    return 1;
}
