// The library as a Windows program uses it: buslink.dll on COM1, its
// notifications posted as WmMsgNo to a window of the program's own class,
// an ordinary message loop (PeekMessageA, TranslateMessage, DispatchMessageA)
// that runs the library's timer. It writes a counting pattern into the 24C02
// at 0xAE page by page, reads the 256 bytes back in one combined transfer
// and compares them; the pattern also goes to the file given, which the test
// compares with the emulator's saved image.
//
//   e2e_dll.exe PATTERN_FILE [--wire] [--log FILE]
#include <windows.h>

#include <buslink/buslink.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr UINT WM_BUSLINK = WM_APP + 1;  // the WmMsgNo of this program
constexpr uint8_t EEPROM = 0xAE;
constexpr uint32_t IMAGE_SIZE = 256;
constexpr uint32_t PAGE = 8;
constexpr int NACK_RETRIES = 10;  // the EEPROM does not acknowledge while it writes
constexpr DWORD WAIT_MS = 30000;

std::vector<uint32_t> Codes;  // notified codes not yet taken

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_BUSLINK) {
        Codes.push_back(static_cast<uint32_t>(wParam));
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

HWND MakeWindow() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "e2e_dll.Main";
    if (!RegisterClassA(&wc))
        return nullptr;
    return CreateWindowExA(0, wc.lpszClassName, "buslink end-to-end", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           320, 200, nullptr, nullptr, wc.hInstance, nullptr);
}

// Runs the message loop until a code arrives; 0 after WAIT_MS without one.
uint32_t WaitCode() {
    const DWORD start = GetTickCount();
    while (Codes.empty() && GetTickCount() - start < WAIT_MS) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
    }
    if (Codes.empty())
        return 0;
    const uint32_t code = Codes.front();
    Codes.erase(Codes.begin());
    return code;
}

bool Fail(const char *what, uint32_t code) {
    std::fprintf(stderr, "e2e_dll: %s (%#x)\n", what, static_cast<unsigned>(code));
    return false;
}

int Exit(const char *what, uint32_t code) {
    Fail(what, code);
    return 1;
}

bool Open(HWND hwnd, const char *logPath) {
    I2CLinkParams p{};
    p.ComPortNo = 1;
    p.WmMsgNo = WM_BUSLINK;
    p.LogFilePath = logPath;
    p.LogLevel = logPath != nullptr ? 3 : 0;
    p.LogRewindLines = 100000;
    p.HostSlaveAddr = 0xFE;
    p.BusTimeOut = 1000;
    p.MasterBitRate = 2;
    if (uint32_t rc = I2COpen(reinterpret_cast<MSGWnd>(hwnd), 0, &p))
        return Fail("I2COpen refused", rc);
    if (uint32_t code = WaitCode(); code != I2C_OPEN_COMPLETE)
        return Fail("the link did not open", code);
    return true;
}

bool WritePages(const std::vector<uint8_t> &pattern) {
    for (uint32_t at = 0; at < IMAGE_SIZE; at += PAGE) {
        uint8_t msg[1 + PAGE];
        msg[0] = static_cast<uint8_t>(at);
        std::memcpy(msg + 1, pattern.data() + at, PAGE);
        uint32_t code = 0;
        for (int attempt = 0; attempt < NACK_RETRIES; ++attempt) {
            if (uint32_t rc = I2CMasterTx(EEPROM, msg, sizeof msg, 1))
                return Fail("I2CMasterTx refused", rc);
            if ((code = WaitCode()) != I2C_SLAVE_NACK)
                break;
            Sleep(100);
        }
        if (code != I2C_MASTER_TX_COMPLETE)
            return Fail("a page write failed", code);
    }
    return true;
}

bool ReadBack(std::vector<uint8_t> &got) {
    const uint8_t from = 0;
    uint32_t code = 0;
    for (int attempt = 0; attempt < NACK_RETRIES; ++attempt) {
        if (uint32_t rc = I2CMasterTxRx(EEPROM, &from, 1, IMAGE_SIZE, 1))
            return Fail("I2CMasterTxRx refused", rc);
        if ((code = WaitCode()) != I2C_SLAVE_NACK)
            break;
        Sleep(100);
    }
    if (code != I2C_MASTER_RX_COMPLETE)
        return Fail("the read-back failed", code);
    got.assign(IMAGE_SIZE, 0);
    if (uint32_t n = I2CGetMasterRxMsg(IMAGE_SIZE, got.data()); n != IMAGE_SIZE)
        return Fail("the read-back is short", n);
    return true;
}

// At wire speed the data link falls back to its tick when it cannot watch
// the port, and says so in its log.
bool ReadAtWireSpeed(const char *logPath) {
    FILE *f = std::fopen(logPath, "rb");
    if (f == nullptr)
        return Fail("no log to look at", 0);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    std::fclose(f);
    if (text.find("Reading by Tick") != std::string::npos)
        return Fail("the port was read by the tick, not at wire speed", 0);
    return true;
}

bool Save(const char *path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path, "wb");
    bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr)
        ok = std::fclose(f) == 0 && ok;
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    const char *patternFile = nullptr;
    const char *logPath = nullptr;
    bool wire = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--wire") == 0)
            wire = true;
        else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc)
            logPath = argv[++i];
        else
            patternFile = argv[i];
    }
    if (patternFile == nullptr) {
        std::fprintf(stderr, "usage: e2e_dll PATTERN_FILE [--wire] [--log FILE]\n");
        return 2;
    }
    HWND hwnd = MakeWindow();
    if (hwnd == nullptr)
        return Exit("no window", GetLastError());
    if (wire && I2CSetReceiveMode(I2C_RX_WIRE) != 0)
        return Exit("no wire-speed mode", 0);

    // A counting pattern from a start of this run's own, so that an image
    // left by an earlier run cannot pass for this one's.
    std::vector<uint8_t> pattern(IMAGE_SIZE);
    const uint8_t start = static_cast<uint8_t>(GetTickCount() ^ GetCurrentProcessId());
    for (uint32_t i = 0; i < IMAGE_SIZE; ++i)
        pattern[i] = static_cast<uint8_t>(start + i);

    std::vector<uint8_t> got;
    const DWORD t0 = GetTickCount();
    const bool ok = Open(hwnd, logPath) && WritePages(pattern) && ReadBack(got);
    I2CClose();
    DestroyWindow(hwnd);
    if (!ok)
        return 1;
    for (uint32_t i = 0; i < IMAGE_SIZE; ++i)
        if (got[i] != pattern[i])
            return Exit("the read-back differs first at this address", i);
    if (wire && logPath != nullptr && !ReadAtWireSpeed(logPath))
        return 1;
    if (!Save(patternFile, pattern))
        return Exit("cannot write the pattern file", 0);
    std::printf("PASS: %u bytes written page by page and read back in %lu ms (%s)\n", static_cast<unsigned>(IMAGE_SIZE),
                static_cast<unsigned long>(GetTickCount() - t0), wire ? "wire speed" : "tick-paced");
    return 0;
}
