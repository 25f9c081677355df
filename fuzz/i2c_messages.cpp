// Fuzz target: the I2C link's handling of adapter messages, over the
// recording data link. Arbitrary messages of 1 to 18 bytes arrive in
// arbitrary link states (opening, open, master transmit or receive
// outstanding, a slave message present, a slave message loaded), mixed with
// the exported calls, data link events and refusals, and with an
// application that calls back into the library from its notification.
// After every step the counts must stay inside their buffers and every
// position must point into its buffer; the buffers are heap blocks of their
// exact size, so AddressSanitizer reports any access outside them. The
// command frame the data link holds must stay as it was accepted.
//
// Input: one set-up byte, then a script of operations (see Run).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_datalink.h"
#include "i2clink.h"
#include "invariant.h"
#include "link_params.h"
#include "log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every adapter-to-host type, and a few that are none.
constexpr uint8_t TYPES[] = {
    HA_OPEN_RSP,
    HA_MASTER_TX_REQ,
    HA_MASTER_TX_DONE,
    HA_MASTER_RX_DATA,
    HA_SLAVE_RX_DATA,
    HA_SLAVE_RX_LAST,
    HA_SLAVE_TX_START,
    HA_SLAVE_TX_MORE,
    HA_SLAVE_ADDR_DONE,
    HA_GC_ENABLE_DONE,
    HA_BUSY,
    HA_SLAVE_NACK,
    HA_ARB_LOSS,
    HA_BUS_ERROR,
    HA_BUS_TIMEOUT,
    HA_LOG,
    0x03,
    CMD_MASTER_TX,
};
constexpr size_t TYPE_COUNT = sizeof TYPES;

// The codes the application may be told, and the values MasterStatus may hold.
bool IsNotified(uint32_t c) {
    return (c >= I2C_OPEN_COMPLETE && c <= I2C_MASTER_RX_COMPLETE) ||
           (c >= I2C_SLAVE_RX_MSG && c <= I2C_SLAVE_GC_CHANGED) || c == I2C_ERR_NOT_ACCEPTED;
}
bool IsMasterStatus(uint32_t c) {
    return c == I2C_MASTER_IDLE || c == I2C_MASTER_BUSY || (c >= I2C_OPEN_COMPLETE && c <= I2C_MASTER_RX_COMPLETE) ||
           c == I2C_ERR_NOT_ACCEPTED;
}

// What the application does when it is told a code.
enum Reaction : uint8_t { Nothing, Collect, CloseOnEvent, ReopenOnEvent, StartTransfer };

struct Harness {
    Reaction reaction = Nothing;
    bool connected = false;  // the data link has raised DL_EV_CONNECTED since its open
    uint32_t slaveRxSize = 1;
    bool log = false;
    int depth = 0;  // notifications inside notifications
};

Harness H;

// What the application transmits (more than any buffer takes).
const Bytes TX_DATA = [] {
    Bytes b(800);
    for (size_t k = 0; k < b.size(); k++)
        b[k] = static_cast<uint8_t>(k * 7 + 3);
    return b;
}();

const std::string &LogPath() {
    static const std::string path = "/tmp/fuzz_i2c_messages_" + std::to_string(getpid()) + ".log";
    return path;
}

void Notify(uint32_t code);

void Open() {
    I2CLinkParams p = TestLinkParams(Notify, H.log ? LogPath().c_str() : nullptr, 4);
    p.LogRewindLines = 20;
    p.SlaveRxBufSize = H.slaveRxSize;
    if (I2COpen(nullptr, 0, &p) == 0)
        H.connected = false;
}

// Copies out into a heap block of exactly the room offered.
void CollectMaster(uint32_t room) {
    uint8_t *dest = new uint8_t[room];
    const uint32_t n = I2CGetMasterRxMsg(room, room ? dest : nullptr);
    EXPECT(n <= room);
    delete[] dest;
}

void CollectSlave(uint32_t room) {
    uint8_t *dest = new uint8_t[room];
    const uint32_t n = I2CGetSlaveRxMsg(room, room ? dest : nullptr);
    EXPECT(n <= room);
    delete[] dest;
}

// A transmit from a heap block of exactly its length.
uint32_t MasterTx(uint8_t addr, uint32_t len, uint8_t stop) {
    uint8_t *bytes = new uint8_t[len];
    std::memcpy(bytes, TX_DATA.data(), len);
    const uint32_t rc = I2CMasterTx(addr, bytes, len, stop);
    delete[] bytes;  // copied at the call: the library must not read it later
    return rc;
}

void Notify(uint32_t code) {
    EXPECT(IsNotified(code));
    if (++H.depth > 4)
        Fail("notifications nest without end");
    switch (H.reaction) {
    case Nothing:
        break;
    case Collect:
        if (code == I2C_MASTER_RX_COMPLETE)
            CollectMaster(300);
        else if (code == I2C_SLAVE_RX_MSG)
            CollectSlave(3);
        else if (code == I2C_SLAVE_TX_REQUEST)
            I2CSlaveTx(TX_DATA.data(), 40);
        break;
    case CloseOnEvent:
        I2CClose();
        break;
    case ReopenOnEvent:
        if (code == I2C_NOT_RESPONDING || code == I2C_OPEN_COMPLETE) {
            I2CClose();
            Open();
        }
        break;
    case StartTransfer:
        if (code == I2C_MASTER_TX_COMPLETE || code == I2C_SLAVE_NACK)
            MasterTx(0xA0, 20, 1);
        else if (code == I2C_MASTER_RX_COMPLETE)
            I2CMasterRx(0xA0, 3, 1);
        break;
    }
    --H.depth;
}

bool Within(const uint8_t *p, const uint8_t *buf, uint32_t size) { return p >= buf && p <= buf + size; }

void CheckState() {
    const I2CLinkState &s = I2CStateForTest();
    const I2CLinkParams &r = s.Record;
    EXPECT(IsMasterStatus(r.MasterStatus));
    EXPECT(!s.LinkOpen || s.DataLinkOpen);
    if (s.lpvMasterRxBuf != nullptr) {
        EXPECT(r.MasterRxCount <= r.MasterRxBufSize);
        EXPECT(s.lpMasterRxNext == nullptr || s.lpMasterRxNext == s.lpvMasterRxBuf + r.MasterRxCount);
    } else {
        EXPECT(s.lpMasterRxNext == nullptr);
    }
    if (s.lpvSlaveRxBuf != nullptr) {
        EXPECT(r.SlaveRxCount <= r.SlaveRxBufSize);
        EXPECT(s.lpSlaveRxNext == s.lpvSlaveRxBuf + r.SlaveRxCount);
    } else {
        EXPECT(s.lpSlaveRxNext == nullptr);
    }
    if (s.lpMasterTxNext != nullptr) {
        EXPECT(s.lpvMasterTxBuf != nullptr && Within(s.lpMasterTxNext, s.lpvMasterTxBuf, r.MasterTxBufSize));
        EXPECT(static_cast<uint32_t>(s.lpMasterTxNext - s.lpvMasterTxBuf) + s.MasterTxRemain <= r.MasterTxBufSize);
    }
    if (s.lpSlaveTxNext != nullptr) {
        EXPECT(s.lpvSlaveTxBuf != nullptr && Within(s.lpSlaveTxNext, s.lpvSlaveTxBuf, r.SlaveTxBufSize));
        EXPECT(static_cast<uint32_t>(s.lpSlaveTxNext - s.lpvSlaveTxBuf) + s.SlaveTxRemain <= r.SlaveTxBufSize);
    }
    // The frame the data link resends from is still the one it accepted.
    const std::vector<fakedl::TxCall> &calls = fakedl::TxCalls();
    for (size_t i = calls.size(); i-- > 0;) {
        if (calls[i].result == 0) {
            EXPECT(fakedl::Held() == calls[i].bytes);
            break;
        }
    }
    EXPECT(calls.size() < 100000);
}

// Events come only from a data link that is open; data only once it is connected.
bool LinkRunning() { return I2CStateForTest().DataLinkOpen; }

void Raise(uint32_t event) {
    if (!LinkRunning())
        return;
    if (event == DL_EV_CONNECTED) {
        if (H.connected)
            return;
        H.connected = true;
    }
    if (event == DL_EV_OPEN_TIMEOUT && H.connected)
        return;  // the open step is over
    fakedl::Raise(event);
}

// A received frame carries 1 to 18 data bytes.
void Deliver(const Bytes &message) {
    if (!message.empty() && LinkRunning() && H.connected)
        fakedl::Deliver(message);
}

constexpr uint8_t ADDRESSES[] = {0xA0, 0xFF, 0x00, 0xA1};

// The script: each operation is one byte, op = b % 8 and arg = b / 8 (0..31).
//   0  an adapter message: the next arg % 18 + 1 input bytes as they are
//   1  an adapter message of a known type TYPES[arg % 18] and the next
//      (input byte % 18) input bytes
//   2  I2CMasterTx to ADDRESSES[arg % 4], stop arg / 4 % 2, length from the next
//      two input bytes (0..699)
//   3  a receive by arg % 4: MasterRx, MasterRxExt, MasterTxRx, MasterTxRx with
//      no stop; address, flags and lengths from the next three input bytes
//   4  by arg % 8: SlaveTx, collect master, collect slave, change address,
//      change general call, get status; lengths from the next input byte
//   5  a data link event by arg % 8
//   6  the next DLTxData or DLOpen refused
//   7  by arg % 4: close, open, close and open, change the reaction to arg / 4
void Run(const uint8_t *data, size_t size) {
    size_t i = 0;
    auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
    auto take = [&](size_t n) {
        const size_t k = n < size - i ? n : size - i;
        Bytes b(data + i, data + i + k);
        i += k;
        return b;
    };
    while (i < size) {
        const uint8_t b = next();
        const unsigned op = b % 8, arg = b / 8;
        switch (op) {
        case 0: {
            const Bytes m = take(arg % 18 + 1);
            Deliver(m);
            break;
        }
        case 1: {
            Bytes m{TYPES[arg % TYPE_COUNT]};
            const Bytes rest = take(next() % 18);
            m.insert(m.end(), rest.begin(), rest.end());
            Deliver(m);
            break;
        }
        case 2: {
            const uint32_t len = (next() * 256u + next()) % 700;
            MasterTx(ADDRESSES[arg % 4], len, static_cast<uint8_t>(arg / 4 % 2));
            break;
        }
        case 3: {
            const uint8_t a = next(), l1 = next(), l2 = next();
            const uint32_t addr = ADDRESSES[a % 4];
            const uint32_t len = (a & 0x80) ? 512u + l1 : l1;  // now and then more than the buffer holds
            switch (arg % 4) {
            case 0:
                I2CMasterRx(addr, len, a & 4);
                break;
            case 1:
                I2CMasterRxExt(addr, len, a & 8, a & 4);
                break;
            case 2:
                I2CMasterTxRx(addr, TX_DATA.data(), l2 % 14, len, 1);
                break;
            case 3:
                I2CMasterTxRx(addr, TX_DATA.data(), l2 % 14, len, 0);
                break;
            }
            break;
        }
        case 4: {
            const uint8_t l = next();
            switch (arg % 8) {
            case 0:
                I2CSlaveTx(TX_DATA.data(), l * 3u);
                break;
            case 1:
                CollectMaster(l * 2u);
                break;
            case 2:
                CollectSlave(l % 20);
                break;
            case 3:
                I2CChangeSlaveAddress(l);
                break;
            case 4:
                I2CChangeSlaveGCEnable(l & 1);
                break;
            default: {
                I2CLinkParams st;
                EXPECT(I2CGetStatus(&st) == 0);
                break;
            }
            }
            break;
        }
        case 5: {
            static constexpr uint32_t EVENTS[] = {DL_EV_CONNECTED,
                                                  DL_EV_OPEN_TIMEOUT,
                                                  DL_EV_NOT_RESPONDING,
                                                  DL_EV_TX_COMPLETE,
                                                  DL_EV_TX_NOT_ACKED,
                                                  DL_EV_RX_DATA,
                                                  0x109,
                                                  DL_EV_TX_COMPLETE};
            Raise(EVENTS[arg % 8]);
            break;
        }
        case 6:
            if (arg % 4 == 3)
                fakedl::FailNextOpen(DL_ERR_PORT_OPEN);
            else
                fakedl::FailNextTxData(arg % 2 ? DL_ERR_IN_PROGRESS : DL_ERR_NOT_CONNECTED);
            break;
        case 7:
            switch (arg % 4) {
            case 0:
                I2CClose();
                break;
            case 1:
                Open();
                break;
            case 2:
                I2CClose();
                Open();
                break;
            case 3:
                H.reaction = static_cast<Reaction>(arg / 4 % 5);
                break;
            }
            break;
        }
        CheckState();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    static constexpr uint32_t SLAVE_RX_SIZES[] = {0, 1, 5, 64};
    fakedl::Reset();
    H = Harness{};
    H.slaveRxSize = SLAVE_RX_SIZES[data[0] % 4];
    H.reaction = static_cast<Reaction>(data[0] / 4 % 5);
    H.log = (data[0] & 0x80) != 0;
    Open();
    CheckState();
    Run(data + 1, size - 1);
    H.reaction = Nothing;
    I2CClose();
    CheckState();
    EXPECT(!I2CStateForTest().DataLinkOpen);
    std::remove(LogPath().c_str());
    return 0;
}
