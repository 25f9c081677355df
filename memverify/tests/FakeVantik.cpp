// Link-time stand-in for the parts of Vantik.cpp that the dialog calls, with
// no library behind them.
#include "FakeVantik.h"

#include <algorithm>
#include <cstring>

#include "VantikQt.h"

namespace fake {

// Replaces the adapter class with functions that note their arguments in one global Script and
// return the results set there. Open, MasterTx and MasterTxRx go through Answer, which takes the
// next scripted result or the call's own success code. Close and GetMasterRxMsg bypass it, so they
// neither use up a result nor run DuringCall.
VantikScript Script;

void Reset() { Script = VantikScript{}; }

namespace {

uint32_t Answer(Call call, uint32_t success) {
    if (Script.DuringCall)
        Script.DuringCall();
    call.Result = success;
    if (!Script.Results.empty()) {
        call.Result = Script.Results.front();
        Script.Results.pop_front();
    }
    // Taken after DuringCall has run, so the time spent in the hook is not counted in a pause
    // measured from At.
    call.At = std::chrono::steady_clock::now();
    Script.Calls.push_back(call);
    return call.Result;
}

Call MakeCall(Op kind, uint8_t slaveAddr = 0, std::vector<uint8_t> tx = {}, uint32_t length = 0, uint8_t stop = 0) {
    return Call{kind, slaveAddr, std::move(tx), length, stop, 0, {}};
}

std::vector<uint8_t> Bytes(const void *data, uint32_t length) {
    const auto *p = static_cast<const uint8_t *>(data);
    return std::vector<uint8_t>(p, p + length);
}

}  // namespace
}  // namespace fake

MSGWnd VantikAttach(QObject *) { return nullptr; }

CVantik::~CVantik() = default;

uint32_t CVantik::Open(MSGWnd, uintptr_t, I2CLinkParams params) {
    fake::Script.OpenParams = params;
    return fake::Answer(fake::MakeCall(fake::Op::Open), I2C_OPEN_COMPLETE);
}

uint32_t CVantik::Close() {
    fake::Script.Calls.push_back(fake::MakeCall(fake::Op::Close));
    // Fixed answer, even after a successful Open.
    return I2C_ERR_NOT_OPEN;
}

uint32_t CVantik::MasterTx(uint8_t SlaveAddr, const void *lpvTxData, uint32_t TxLength, uint8_t Stop) {
    return fake::Answer(fake::MakeCall(fake::Op::MasterTx, SlaveAddr, fake::Bytes(lpvTxData, TxLength), 0, Stop),
                        I2C_MASTER_TX_COMPLETE);
}

uint32_t CVantik::MasterTxRx(uint8_t SlaveAddr, const void *lpvTxData, uint32_t TxLength, uint32_t RxLength,
                             uint8_t Stop) {
    return fake::Answer(
        fake::MakeCall(fake::Op::MasterTxRx, SlaveAddr, fake::Bytes(lpvTxData, TxLength), RxLength, Stop),
        I2C_MASTER_RX_COMPLETE);
}

uint32_t CVantik::GetMasterRxMsg(uint32_t MaxLength, void *lpvDest) {
    // RxData is not used up, so a repeated read delivers the same bytes. Fewer bytes than
    // MaxLength imitate a short read.
    const auto n = static_cast<uint32_t>(std::min<size_t>(MaxLength, fake::Script.RxData.size()));
    if (n != 0)
        std::memcpy(lpvDest, fake::Script.RxData.data(), n);
    fake::Call c = fake::MakeCall(fake::Op::GetMasterRxMsg, 0, {}, MaxLength);
    c.Result = n;
    fake::Script.Calls.push_back(c);
    return n;
}
