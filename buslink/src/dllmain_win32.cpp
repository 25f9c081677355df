// buslink.dll's entry point: a program that unloads the library, or ends,
// with the link still open has it closed here, so that the adapter is told
// and the port is let go.
#include <windows.h>

#include "i2clink.h"
#include "msgqueue_win32.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason != DLL_PROCESS_DETACH)
        return TRUE;
    I2CUnload();
    // At process end (reserved non-null) the class goes with the process;
    // after FreeLibrary it must go now, or a later load at another address
    // would find it pointing at code that is gone.
    if (reserved == nullptr)
        MSGReleaseWindowClass();
    return TRUE;
}
