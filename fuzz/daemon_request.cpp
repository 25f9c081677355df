// Fuzz target: the daemon's request decoder, fed what any local user may
// write on its socket. Input: a stream of frames as they arrive. Each frame
// whose length field is in bounds is decoded; a request that is taken must
// keep every bound, and encoding it again must give the very bytes it came
// from (the decoder reads nothing that is not there and skips nothing).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::span<const uint8_t> in(data, size);
    while (!in.empty()) {
        size_t length = 0;
        if (wire::FrameLength(in, wire::MAX_REQUEST_BODY, &length) != wire::Fault::None ||
            in.size() - wire::LENGTH_BYTES < length)
            return 0;
        const std::span<const uint8_t> body = in.subspan(wire::LENGTH_BYTES, length);
        wire::Request r;
        if (wire::DecodeRequest(body, &r) == wire::Fault::None) {
            if (r.Messages.size() > wire::MAX_MESSAGES || r.Data.size() > wire::MAX_MESSAGE_BYTES ||
                r.Room > wire::MAX_MESSAGE_BYTES)
                std::abort();
            for (const wire::Message &m : r.Messages)
                if (m.Length > wire::MAX_MESSAGE_BYTES || (m.Data.size() != m.Length && (m.Flags & 1) == 0))
                    std::abort();
            const std::vector<uint8_t> again = wire::EncodeRequest(r);
            if (again.size() != length + wire::LENGTH_BYTES ||
                !std::equal(body.begin(), body.end(), again.begin() + wire::LENGTH_BYTES))
                std::abort();
        }
        in = in.subspan(wire::LENGTH_BYTES + length);
    }
    return 0;
}
