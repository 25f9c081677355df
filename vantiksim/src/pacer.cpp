#include "pacer.h"

#include <algorithm>
#include <limits>

namespace vantiksim {

void LinePacer::hostWrote(uint8_t b, uint64_t nowNs) { st.rx.push_back(Arrival{b, nowNs}); }

// The stop bit of the front byte: it starts when it was written or when the
// byte before it is in, whichever is later.
uint64_t LinePacer::rxDueNs() const { return std::max(st.rx.front().seenNs, st.rxFreeNs) + byteNs; }

bool LinePacer::received(uint64_t nowNs, uint8_t *b, uint64_t *atNs) {
    if (st.rx.empty() || rxDueNs() > nowNs)
        return false;
    st.rxFreeNs = rxDueNs();
    *b = st.rx.front().byte;
    *atNs = st.rxFreeNs;
    st.rx.pop_front();
    return true;
}

void LinePacer::send(uint8_t b, uint64_t fromNs) {
    st.txByte = b;
    st.txDoneNs = std::max(fromNs, st.txDoneNs) + byteNs;
    st.txBusy = true;
}

bool LinePacer::sent(uint64_t nowNs, uint8_t *b, uint64_t *atNs) {
    if (!st.txBusy || st.txDoneNs > nowNs)
        return false;
    st.txBusy = false;
    *b = st.txByte;
    *atNs = st.txDoneNs;
    return true;
}

uint64_t LinePacer::nextDueNs() const {
    uint64_t t = std::numeric_limits<uint64_t>::max();
    if (!st.rx.empty())
        t = rxDueNs();
    if (st.txBusy)
        t = std::min(t, st.txDoneNs);
    return t;
}

}  // namespace vantiksim
