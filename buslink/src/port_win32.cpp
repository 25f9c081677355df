// The serial port on the Win32 communications functions. The device is
// opened for overlapped I/O, so that the wait for received bytes
// (WaitCommEvent, for reception at wire speed) can stay pending beside
// reads and writes; every read and write is complete before it returns.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "port_sys.h"

namespace portsys {

// A serial write that ran out of its time ends with this code.
const int WRITE_STALLED = ERROR_COUNTER_TIMEOUT;

namespace {

static_assert(sizeof(DCB) == sizeof(Settings::Dcb), "Settings holds a DCB");

// How long output may stay stopped before the port resumes it. The adapter
// holds the library off with XOFF only for as long as its input buffer
// drains, a few milliseconds at 19200 bit/s; output stopped for longer was
// stopped by a line-noise byte that read as XOFF, and no XON would follow.
constexpr DWORD WRITE_STALL_MS = 1000;
// The time a write gets when the port is known to take nothing.
constexpr DWORD WRITE_NO_WAIT_MS = 1;

// The open device; one port is open at a time.
struct OpenPort {
    HANDLE Handle = INVALID_HANDLE_VALUE;
    HANDLE IoDone = nullptr;   // event of the reads and writes
    HANDLE RxEvent = nullptr;  // set while bytes wait, once the port is watched
    OVERLAPPED Wait{};         // the pending WaitCommEvent, while WaitPending
    DWORD WaitMask = 0;
    bool WaitPending = false;
    DWORD WriteMs = 0;  // the write time the port was last given
};

OpenPort Port;

HANDLE HandleOf(Device device) { return reinterpret_cast<HANDLE>(device); }

// Reads return at once with whatever is waiting, possibly nothing. A write
// may take at most writeMs in all: enough for any frame at 19200 bit/s.
bool SetTimeouts(HANDLE h, DWORD writeMs) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 0;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = writeMs;
    if (!SetCommTimeouts(h, &t))
        return false;
    Port.WriteMs = writeMs;
    return true;
}

bool IsTimeout(DWORD error) {
    return error == ERROR_TIMEOUT || error == WAIT_TIMEOUT || error == ERROR_COUNTER_TIMEOUT;
}

// One read or write, waited for. A write that ran out of its time is no
// failure here: it reports what went out.
DWORD Transfer(HANDLE h, bool write, void *bytes, DWORD count, DWORD *done) {
    OVERLAPPED ov{};
    ov.hEvent = Port.IoDone;
    ResetEvent(ov.hEvent);
    *done = 0;
    BOOL ok = write ? WriteFile(h, bytes, count, nullptr, &ov) : ReadFile(h, bytes, count, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING)
        return GetLastError();
    if (!GetOverlappedResult(h, &ov, done, TRUE) && !(write && IsTimeout(GetLastError())))
        return GetLastError();
    return 0;
}

// Makes RxEvent set while bytes wait: at once when some do, else when the
// next one arrives. The mask is set before the queue is looked at, so that
// a byte arriving between the two still ends the wait.
void ArmRxEvent(HANDLE h) {
    if (Port.WaitPending) {
        if (WaitForSingleObject(Port.RxEvent, 0) != WAIT_OBJECT_0)
            return;  // still waiting
        DWORD unused = 0;
        GetOverlappedResult(h, &Port.Wait, &unused, FALSE);
        Port.WaitPending = false;
    }
    ResetEvent(Port.RxEvent);
    SetCommMask(h, EV_RXCHAR);
    COMSTAT status{};
    DWORD errors = 0;
    if (ClearCommError(h, &errors, &status) && status.cbInQue > 0) {
        SetEvent(Port.RxEvent);
        return;
    }
    Port.Wait = OVERLAPPED{};
    Port.Wait.hEvent = Port.RxEvent;
    if (WaitCommEvent(h, &Port.WaitMask, &Port.Wait))
        SetEvent(Port.RxEvent);
    else if (GetLastError() == ERROR_IO_PENDING)
        Port.WaitPending = true;
    else
        SetEvent(Port.RxEvent);  // the read that follows finds out what is wrong
}

// Ends a pending wait; its OVERLAPPED must outlive it.
void EndRxWait(HANDLE h) {
    if (!Port.WaitPending)
        return;
    CancelIoEx(h, &Port.Wait);
    DWORD unused = 0;
    GetOverlappedResult(h, &Port.Wait, &unused, TRUE);
    Port.WaitPending = false;
}

// Restarts output held by a received XOFF: SETXON acts as if XON had come;
// Wine's does not restart it, but switching output flow control off and on
// again does, there as on Linux.
void ResumeOutput(HANDLE h) {
    EscapeCommFunction(h, SETXON);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb) || !dcb.fOutX)
        return;
    dcb.fOutX = FALSE;
    SetCommState(h, &dcb);
    dcb.fOutX = TRUE;
    SetCommState(h, &dcb);
}

// Bytes waiting in the input queue, or -1 with the error number in *error.
long Waiting(HANDLE h, int *error) {
    COMSTAT status{};
    DWORD errors = 0;
    if (!ClearCommError(h, &errors, &status)) {
        *error = static_cast<int>(GetLastError());
        return -1;
    }
    return static_cast<long>(status.cbInQue);
}

}  // namespace

const char *DefaultDevice(uint8_t portNo, char *buf, unsigned size) {
    // The port itself, in the device namespace form.
    std::snprintf(buf, size, "\\\\.\\COM%u", portNo);
    return buf;
}

int OpenDevice(const char *device, Device *out, const char **refused) {
    *refused = nullptr;  // a handle that is no communications device fails at SetCommState
    // Share mode 0: the system refuses every other open while this one lasts.
    HANDLE h =
        CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    HANDLE ioDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ioDone == nullptr) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        return static_cast<int>(error);
    }
    Port = OpenPort{};
    Port.Handle = h;
    Port.IoDone = ioDone;
    SetTimeouts(h, WRITE_STALL_MS);  // a port that refuses them still opens
    *out = reinterpret_cast<Device>(h);
    return 0;
}

int BuildSettings(Device device, const char *controlString, Settings *out) {
    // BuildCommDCB changes only what the string names: the rest is the
    // port's own set-up, DTR and RTS included.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(HandleOf(device), &dcb);
    dcb.DCBlength = sizeof dcb;
    if (!BuildCommDCBA(controlString, &dcb))
        return static_cast<int>(GetLastError());
    std::memcpy(out->Dcb, &dcb, sizeof dcb);
    return 0;
}

int ApplySettings(Device device, const Settings &settings, int32_t rxQueueSize) {
    DCB dcb;
    std::memcpy(&dcb, settings.Dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.fBinary = TRUE;
    dcb.fOutX = TRUE;  // the adapter's XOFF stops our sending
    dcb.fInX = TRUE;   // we send XOFF when our input fills
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    // XON once no more than a fifth of the receive queue waits, XOFF once
    // fewer than four fifths of it are free.
    dcb.XonLim = static_cast<WORD>(rxQueueSize * 2 / 10);
    dcb.XoffLim = static_cast<WORD>(rxQueueSize * 8 / 10);
    HANDLE h = HandleOf(device);
    if (!SetCommState(h, &dcb))
        return static_cast<int>(GetLastError());
    SetCommMask(h, 0);  // no line or character events are watched
    return 0;
}

int RequestLowLatency(Device) { return NO_LOW_LATENCY_REQUEST; }

void DropModemLines(Device device) {
    HANDLE h = HandleOf(device);
    EscapeCommFunction(h, CLRDTR);  // fails on a port without modem lines
    EscapeCommFunction(h, CLRRTS);
    SetCommMask(h, 0);
}

int CloseDevice(Device device) {
    HANDLE h = HandleOf(device);
    int error = 0;
    if (h == Port.Handle) {
        EndRxWait(h);
        error = CloseHandle(h) ? 0 : static_cast<int>(GetLastError());
        for (HANDLE event : {Port.IoDone, Port.RxEvent})
            if (event != nullptr)
                CloseHandle(event);
        Port = OpenPort{};
    } else {
        error = CloseHandle(h) ? 0 : static_cast<int>(GetLastError());
    }
    return error;
}

const bool SHORT_READ_EMPTIES = false;

int ReadBytes(Device device, uint8_t *dest, uint32_t max, int *error) {
    HANDLE h = HandleOf(device);
    // The queue is asked first: Wine lets an overlapped read wait for a byte
    // whatever the timeouts say.
    const long waiting = Waiting(h, error);
    if (waiting < 0)
        return -1;
    DWORD got = 0;
    if (waiting == 0) {
        if (Port.RxEvent != nullptr && h == Port.Handle)
            ArmRxEvent(h);  // drained: wait for the next byte
        return 0;
    }
    const DWORD ask = static_cast<unsigned long>(waiting) < max ? static_cast<DWORD>(waiting) : max;
    if (const DWORD e = Transfer(h, false, dest, ask, &got); e != 0) {
        *error = static_cast<int>(e);
        return -1;
    }
    return static_cast<int>(got);
}

PortFailure ClassifyOpenError(int error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return PortFailure::Missing;
    // Windows answers an open of a port that another program holds with
    // access denied.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return PortFailure::Busy;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
        return PortFailure::NotSerial;
    default:
        return PortFailure::Other;
    }
}

bool IsDeviceGone(int error) {
    switch (static_cast<DWORD>(error)) {
    case ERROR_BAD_COMMAND:           // a USB serial adapter pulled
    case ERROR_DEVICE_NOT_CONNECTED:  // ... or its driver gone
    case ERROR_DEVICE_REMOVED:
    case ERROR_GEN_FAILURE:
    case ERROR_OPERATION_ABORTED:
    case ERROR_ACCESS_DENIED:  // the handle of a device that has left
        return true;
    default:
        return false;
    }
}

const char *ErrorText(int error, char *buf, unsigned size) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(error), 0, buf, size, nullptr);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == '.'))
        buf[--n] = '\0';  // one line, without the system's full stop
    if (n == 0)
        std::snprintf(buf, size, "system error");
    return buf;
}

int WatchHandle(Device device) {
    HANDLE h = HandleOf(device);
    if (h != Port.Handle)
        return -1;
    if (Port.RxEvent == nullptr && (Port.RxEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr)) == nullptr)
        return -1;
    ArmRxEvent(h);
    return static_cast<int>(reinterpret_cast<intptr_t>(Port.RxEvent));
}

uint32_t WriteAll(Device device, const uint8_t *bytes, uint32_t count, bool wait, int *error) {
    HANDLE h = HandleOf(device);
    const DWORD writeMs = wait ? WRITE_STALL_MS : WRITE_NO_WAIT_MS;
    if (Port.WriteMs != writeMs)
        SetTimeouts(h, writeMs);
    uint32_t done = 0;
    bool resumed = !wait;
    while (done < count) {
        DWORD n = 0;
        if (const DWORD e = Transfer(h, true, const_cast<uint8_t *>(bytes + done), count - done, &n); e != 0) {
            *error = static_cast<int>(e);
            break;
        }
        done += n;
        if (done == count)
            break;
        // Out of time with bytes left: output is held. Resume it once, as
        // if XON had come, and give it the time again.
        if (resumed) {
            *error = WRITE_STALLED;
            break;
        }
        ResumeOutput(h);
        resumed = true;
    }
    return done;
}

}  // namespace portsys
