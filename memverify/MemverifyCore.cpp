// The dialog's commands and the write and verify procedures, on CVantik.
#include "MemverifyCore.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

// The pattern that both procedures work from: a write sends its first bytes, and a verify compares
// the memory with whatever it holds at that moment. A fill between the two therefore changes what
// the verify expects.
uint8_t DataBuffer[MEMORY_MAX];
uint8_t RxBuffer[MEMORY_MAX];
// Room for the longest address, 2 bytes, followed by the largest page that WriteMemory accepts,
// MEMORY_MAX bytes.
uint8_t TxBuffer[2 + MEMORY_MAX];
// WriteMemory and VerifyMemory return nothing; they report through these two texts, which they
// clear on entry and the command handlers then copy into the displayed fields.
std::string StatusText;
std::string VerifyStatusText;

// The include expands each MEMVERIFY_CONTROL entry into one initializer, so the entries' order in
// Template102.inc is the order of this array.
const DialogItem Template102[] = {
#define MEMVERIFY_CONTROL(id, kind, text, x, y, cx, cy) {id, ControlKind::kind, text, x, y, cx, cy},
#include "Template102.inc"
#undef MEMVERIFY_CONTROL
};

const CMemverifyCore::Command CMemverifyCore::CommandTable[] = {
    {IDC_OPEN_LINK, &CMemverifyCore::OnOpenLink},         {IDC_FILL_00, &CMemverifyCore::OnFillBuffer00},
    {IDC_FILL_55, &CMemverifyCore::OnFillBuffer55},       {IDC_WRITE_MEMORY, &CMemverifyCore::OnWriteMemory},
    {IDC_VERIFY_MEMORY, &CMemverifyCore::OnVerifyMemory}, {IDC_CLOSE_LINK, &CMemverifyCore::OnCloseLink},
};

namespace {

// What the dialog writes and verifies: the first 256 bytes of a 24C02 at 0xAE.
constexpr uint8_t DEVICE_SLAVE_ADDR = 0xAE;
constexpr uint8_t DEVICE_ADDR_SIZE = 1;
constexpr uint32_t DEVICE_MEM_ADDR = 0;
constexpr uint32_t DEVICE_COUNT = 256;
// With 256 bytes from address 0, pages of 8 give 32 transfers.
constexpr uint32_t DEVICE_PAGE_SIZE = 8;

// A refused address (a memory still busy with its write cycle) or a lost
// arbitration is worth another try; everything else is final.
constexpr int MAX_ATTEMPTS = 10;
// The pause follows every refused try, the tenth included, so one transfer can spend up to 10 x
// 100 ms = 1 s asleep.
constexpr std::chrono::milliseconds RETRY_PAUSE{100};

// printf into a text; the procedures' texts are short.
std::string Format(const char *format, ...) {
    char text[160];
    va_list args;
    va_start(args, format);
    // Output beyond 159 characters is cut off, and the text stays terminated.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Bytes up to the end of the page that holds address a, at most remaining.
uint32_t PageChunk(uint32_t a, uint32_t remaining, uint32_t pageSize) {
    // With 8-byte pages, address 5 gives 8 - 5 = 3 bytes, and address 8 gives a full 8. The page
    // size must not be zero; WriteMemory checks that first.
    return std::min(remaining, pageSize - a % pageSize);
}

// Puts the memory address as 1 byte (its low 8 bits) or as 2 bytes (high
// first); returns how many.
uint32_t PutAddress(uint8_t *out, uint8_t addrSize, uint32_t a) {
    // 0x1234 goes out as 0x12, 0x34. Any size other than 2 takes the 1-byte path, so callers
    // reject sizes outside 1 and 2 beforehand.
    if (addrSize == 2) {
        out[0] = static_cast<uint8_t>(a >> 8);
        out[1] = static_cast<uint8_t>(a);
        return 2;
    }
    out[0] = static_cast<uint8_t>(a);
    return 1;
}

// Every condition and text in a list is evaluated before the first is tested, so each must be
// computable even when an earlier check fails.
struct ArgumentCheck {
    bool Failed;
    std::string Text;
};

// The text of the first failed check, if any.
template <size_t N>
std::optional<std::string> FirstFailure(const ArgumentCheck (&checks)[N]) {
    for (const ArgumentCheck &c : checks) {
        if (c.Failed)
            return c.Text;
    }
    return std::nullopt;
}

// Runs the whole transfer again on each try, so send must leave its inputs as they were. Returns
// the last result, which is still the refusal when all tries are used up.
template <typename Send>
uint32_t SendWithRetries(Send send) {
    uint32_t result = 0;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        result = send();
        if (result != I2C_SLAVE_NACK && result != I2C_ARB_LOSS)
            break;
        // Blocks the user-interface thread on purpose: no message is handled
        // during the pause, as no other command should start between tries.
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
    return result;
}

}  // namespace

I2CLinkParams AppLinkParams() {
    I2CLinkParams p{};
    p.ComPortNo = 1;
    p.WmMsgNo = 0;
    p.CallBack = nullptr;
    p.LogFilePath = "log.txt";
    p.LogLevel = 0;
    p.LogRewindLines = 1000;
    p.HostSlaveAddr = 0xFE;
    p.BusTimeOut = 1000;
    p.MasterBitRate = 2;
    p.MasterRxBufSize = 0x4000;
    p.MasterTxBufSize = 0x4001;
    p.MasterArbRetry = 0;
    p.SlaveRxGCEnable = 0;
    p.SlaveRxBufSize = 100;
    p.SlaveTxBufSize = 0;
    return p;
}

CMemverifyCore::~CMemverifyCore() = default;

void CMemverifyCore::InitFields() {
    m_VerifyStatus.clear();
    m_Status = "Vantik Link Closed";
    ShowFields();
    // A ramp that restarts every 256 bytes: DataBuffer[255] is 255 and DataBuffer[256] is 0.
    // Within the 256 bytes the dialog writes, each address gets a different value.
    for (uint32_t i = 0; i < MEMORY_MAX; ++i)
        DataBuffer[i] = static_cast<uint8_t>(i % 256);
}

void CMemverifyCore::OnOpenLink() {
    m_VerifyStatus.clear();
    m_Status = "Attempting to Open Vantik Link. Please Wait";
    ShowFields();
    const I2CLinkParams params = AppLinkParams();
    const uint32_t r = m_Vantik.Open(LinkWindow(), ModuleInstance(), params);
    // Success and failure take the same path: the result code's text becomes the status.
    m_Status = CVantik::EventText(r);
    ShowFields();
}

void CMemverifyCore::FillBuffer(uint8_t value, const char *doneText) {
    m_VerifyStatus.clear();
    m_Status.clear();
    ShowFields();
    // Fills the whole buffer, not just the part the dialog writes. The device is untouched until
    // the next write.
    std::memset(DataBuffer, value, sizeof DataBuffer);
    m_Status = doneText;
    ShowFields();
}

void CMemverifyCore::OnFillBuffer00() { FillBuffer(0x00, "Memory Buffer Fill Complete (0x00)."); }

void CMemverifyCore::OnFillBuffer55() { FillBuffer(0x55, "Memory Buffer Fill Complete (0x55)."); }

void CMemverifyCore::OnWriteMemory() {
    m_VerifyStatus.clear();
    m_Status = "Memory Write in Progress. Please Wait";
    ShowFields();
    WriteMemory(DEVICE_SLAVE_ADDR, DEVICE_ADDR_SIZE, DEVICE_MEM_ADDR, DataBuffer, DEVICE_COUNT, DEVICE_PAGE_SIZE);
    m_VerifyStatus = VerifyStatusText;
    m_Status = StatusText;
    ShowFields();
}

void CMemverifyCore::OnVerifyMemory() {
    m_VerifyStatus.clear();
    m_Status = "Memory Verify in Progress. Please Wait";
    ShowFields();
    VerifyMemory(DEVICE_SLAVE_ADDR, DEVICE_ADDR_SIZE, DEVICE_MEM_ADDR, DataBuffer, DEVICE_COUNT);
    m_VerifyStatus = VerifyStatusText;
    m_Status = StatusText;
    ShowFields();
}

void CMemverifyCore::OnCloseLink() {
    // The verify field is left as it is here, so the last verdict stays on display after closing.
    m_Status = "Attempting to Close Link. Please Wait";
    ShowFields();
    const uint32_t r = m_Vantik.Close();
    m_Status = CVantik::EventText(r);
    ShowFields();
}

void CMemverifyCore::WriteMemory(uint8_t SlaveAddr, uint8_t AddrSize, uint32_t MemAddr, const uint8_t *Data,
                                 uint32_t Count, uint32_t PageSize) {
    StatusText.clear();
    VerifyStatusText.clear();
    const ArgumentCheck checks[] = {
        {AddrSize != 1 && AddrSize != 2, "Destination Address Size OUT-OF-RANGE"},
        {AddrSize == 1 && MemAddr > 0xFF, "Destination Address OUT-OF-RANGE"},
        {PageSize == 0, "Invalid Memory Page Size Zero"},
        {PageSize > MEMORY_MAX, "Invalid Memory Page Size > MEMORY_MAX"},
        {Count == 0, "Number Of Bytes To Write = Zero"},
    };
    // The first failure in list order sets the text, and nothing is sent. The page size limit also
    // keeps the copy into TxBuffer within its bounds.
    if (const std::optional<std::string> failure = FirstFailure(checks)) {
        StatusText = *failure;
        return;
    }

    uint32_t done = 0;
    uint32_t remaining = Count;
    // This initial value is never reported: Count is nonzero here, so the loop runs at least once.
    uint32_t result = 0;
    while (remaining != 0) {
        const uint32_t a = MemAddr + done;
        // Each transfer stops at a page boundary, because a 24C02-type memory wraps within the
        // page instead of moving on to the next. Only the first and last chunks can be shorter
        // than a page.
        const uint32_t n = PageChunk(a, remaining, PageSize);
        const uint32_t h = PutAddress(TxBuffer, AddrSize, a);
        std::memcpy(TxBuffer + h, Data + done, n);
        StatusText = Format("Writing Slave Address (0x%02X) Memory Address (0x%02X...0x%02X)", SlaveAddr, a, a + n - 1);
        // Copied to the field at once so that progress shows page by page; the handler copies
        // StatusText only after the procedure returns.
        m_Status = StatusText;
        ShowFields();
        result = SendWithRetries([&] { return m_Vantik.MasterTx(SlaveAddr, TxBuffer, h + n, 1); });
        // Stops at the first page that fails; pages already sent stay written.
        if (result != I2C_MASTER_TX_COMPLETE)
            break;
        done += n;
        remaining -= n;
    }
    // Replaces the progress text with the outcome of the last transfer.
    StatusText = CVantik::EventText(result);
}

void CMemverifyCore::VerifyMemory(uint8_t SlaveAddr, uint8_t AddrSize, uint32_t MemAddr, const uint8_t *Data,
                                  uint32_t Count) {
    StatusText.clear();
    VerifyStatusText.clear();
    // Unlike the write, the count's upper bound comes before its zero test.
    const ArgumentCheck checks[] = {
        {AddrSize != 1 && AddrSize != 2, Format("AddressSize (%d) OUT-OF-RANGE", AddrSize)},
        {AddrSize == 1 && MemAddr > 0xFF, Format("Address (0x%X) OUT-OF-RANGE", MemAddr)},
        {Count > MEMORY_MAX, Format("BytesToVerify (%u) > Buffer Size", Count)},
        {Count == 0, "BytesToVerify = Zero"},
    };
    // The bound on Count matters most here, since the read below fills RxBuffer with that many
    // bytes.
    if (const std::optional<std::string> failure = FirstFailure(checks)) {
        StatusText = *failure;
        return;
    }

    uint8_t address[2];
    const uint32_t h = PutAddress(address, AddrSize, MemAddr);
    // One call sends the start address and reads all Count bytes; unlike writes, reads need no
    // split at pages.
    const uint32_t result = SendWithRetries([&] { return m_Vantik.MasterTxRx(SlaveAddr, address, h, Count, 1); });
    StatusText = CVantik::EventText(result);
    if (result != I2C_MASTER_RX_COMPLETE) {
        // Marks a verify that reached no comparison, as distinct from FAIL, where the data was
        // read and differs.
        VerifyStatusText = "READ?";
        return;
    }
    const uint32_t got = m_Vantik.GetMasterRxMsg(Count, RxBuffer);
    if (got != Count) {
        VerifyStatusText = "READ?";
        StatusText = "MasterTxRx Read Incomplete";
        return;
    }
    // Yields pointers to the first differing pair, or to both ends when all bytes match.
    const auto [read, expected] = std::mismatch(RxBuffer, RxBuffer + Count, Data);
    if (read == RxBuffer + Count) {
        VerifyStatusText = "PASS";
        StatusText = Format("Slave Address (0x%02X) Memory Address (0x%02X...0x%02X) <VERIFIED>", SlaveAddr, MemAddr,
                            MemAddr + Count - 1);
        return;
    }
    VerifyStatusText = "FAIL";
    // Only the first difference is reported, memory byte before expected byte. With MemAddr 0, a
    // 0x00 read at index 19 where 0x55 was expected gives "(13): 00 != 55".
    StatusText = Format("Slave Address (0x%02X) Memory Address (%02X): %02X != %02X <ERROR>", SlaveAddr,
                        MemAddr + static_cast<uint32_t>(read - RxBuffer), *read, *expected);
}
