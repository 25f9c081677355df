// Drives memverify.exe by keyboard, as its user does, from a second Windows
// program: waits for the dialog, then for each step types its keys (Tab to
// the button, Space to press it) and waits until the status line shows the
// step's outcome: Open, Write, Verify, then "PASS" in the verify status.
// Prints each outcome and the dialog's place on the screen (for a
// screenshot). With the argument "close" it presses Escape instead, which
// ends the dialog. Exit status 0 when every step ended as expected.
#include <windows.h>

#include <cstdio>
#include <string>

#include "resource.h"

namespace {

struct Step {
    const char *Name;
    int Tabs;              // Tab presses from where the focus is to the step's button
    int Field;             // the edit control whose text ends the step
    const char *Expected;  // that text
};

// From the first control (OK): Cancel, Open; then Write and Verify follow
// one Tab each in the template's order.
const Step Steps[] = {
    {"Open", 2, IDC_STATUS, "Link Open Successful"},
    {"Write", 1, IDC_STATUS, "I2C Master Tx Complete"},
    {"Verify", 1, IDC_VERIFY_STATUS, "PASS"},
};

constexpr DWORD STEP_LIMIT_MS = 30000;

void Key(WORD vk) {
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = vk;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
    Sleep(100);
}

std::string Text(HWND dialog, int id) {
    char text[256] = "";
    SendMessageA(GetDlgItem(dialog, id), WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
    return text;
}

HWND WaitForDialog() {
    for (DWORD waited = 0; waited < STEP_LIMIT_MS; waited += 100) {
        if (HWND w = FindWindowA(nullptr, "memverify"); w && IsWindowVisible(w))
            return w;
        Sleep(100);
    }
    return nullptr;
}

bool RunStep(HWND dialog, const Step &step) {
    SetForegroundWindow(dialog);
    for (int i = 0; i < step.Tabs; ++i)
        Key(VK_TAB);
    Key(VK_SPACE);
    for (DWORD waited = 0; waited < STEP_LIMIT_MS; waited += 100) {
        if (Text(dialog, step.Field) == step.Expected)
            break;
        Sleep(100);
    }
    const std::string status = Text(dialog, IDC_STATUS);
    const std::string verify = Text(dialog, IDC_VERIFY_STATUS);
    std::printf("%s: status \"%s\", verify status \"%s\"\n", step.Name, status.c_str(), verify.c_str());
    return Text(dialog, step.Field) == step.Expected;
}

}  // namespace

int main(int argc, char **argv) {
    HWND dialog = WaitForDialog();
    if (!dialog) {
        std::fprintf(stderr, "memverify_keys: no memverify dialog appeared\n");
        return 1;
    }
    if (argc > 1 && std::string(argv[1]) == "close") {
        SetForegroundWindow(dialog);
        Key(VK_ESCAPE);
        for (DWORD waited = 0; IsWindow(dialog) && waited < STEP_LIMIT_MS; waited += 100)
            Sleep(100);
        return IsWindow(dialog) ? 1 : 0;
    }
    for (DWORD waited = 0; Text(dialog, IDC_STATUS) != "Vantik Link Closed" && waited < STEP_LIMIT_MS; waited += 100)
        Sleep(100);
    if (Text(dialog, IDC_STATUS) != "Vantik Link Closed") {
        std::fprintf(stderr, "memverify_keys: the dialog did not start with \"Vantik Link Closed\" but \"%s\"\n",
                     Text(dialog, IDC_STATUS).c_str());
        return 1;
    }
    for (const Step &step : Steps) {
        if (!RunStep(dialog, step)) {
            std::fprintf(stderr, "memverify_keys: %s did not end with \"%s\"\n", step.Name, step.Expected);
            return 1;
        }
    }
    RECT r;
    GetWindowRect(dialog, &r);
    std::printf("dialog at %ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    return 0;
}
