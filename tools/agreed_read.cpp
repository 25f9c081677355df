// Reads kept when two copies agree.
#include "agreed_read.h"

#include <algorithm>

namespace tools {

namespace {

// The copies of one block so far, until two agree or one equals what the
// block should hold.
struct BlockReads {
    size_t length;                      // bytes of the block
    const uint8_t *expected = nullptr;  // length bytes, or null
    std::vector<std::vector<uint8_t>> copies;

    // The settled content after a new copy, or null while unsettled. A copy
    // of another length says nothing about the block.
    const std::vector<uint8_t> *settle(std::vector<uint8_t> copy) {
        if (copy.size() != length)
            return nullptr;
        copies.push_back(std::move(copy));
        const std::vector<uint8_t> &last = copies.back();
        if (expected && std::equal(last.begin(), last.end(), expected))
            return &last;
        for (size_t i = 0; i + 1 < copies.size(); ++i)
            if (copies[i] == last)
                return &last;
        return nullptr;
    }
};

// Where copy (0 = the first) of an n-byte block is split: the first copy is
// one read, every later one two parts at a point of its own.
uint32_t splitPoint(unsigned copy, uint32_t n) {
    if (copy == 0 || n < 2)
        return 0;
    return 1 + (n - 1) * copy / MAX_BLOCK_READS;
}

}  // namespace

AgreedRead readAgreed(uint32_t length, const uint8_t *expected, bool split, const PartReader &read,
                      std::vector<uint8_t> &out) {
    AgreedRead agreed;
    BlockReads reads{length, expected, {}};
    for (unsigned i = 0; i < MAX_BLOCK_READS; ++i) {
        agreed.copies = i + 1;
        const uint32_t at = split ? splitPoint(i, length) : 0;
        std::vector<uint8_t> head, tail;
        if (at) {
            if (agreed.result = read(at, length - at, tail); !agreed.result.ok())
                return agreed;
        }
        if (agreed.result = read(0, at ? at : length, head); !agreed.result.ok())
            return agreed;
        head.insert(head.end(), tail.begin(), tail.end());
        if (const std::vector<uint8_t> *settled = reads.settle(std::move(head))) {
            out.insert(out.end(), settled->begin(), settled->end());
            return agreed;
        }
    }
    agreed.result = {link::Outcome::Failed, 0};
    agreed.unsettled = true;
    return agreed;
}

}  // namespace tools
