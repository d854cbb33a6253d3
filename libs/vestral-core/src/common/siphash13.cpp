/*
 * A keyed 64-bit hash fed in pieces: bytes gather in a tail word, each full word is compressed
 * into the state, and finishing mixes in the leftover bytes and the length. How the input is split
 * between writes does not affect the result.
 */
#include "common/siphash13.h"

#include <bit>

namespace vestral {

namespace {

struct State {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

}  // namespace

SipHash13::SipHash13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHash13::compress(uint64_t m) {
    State s{v0_, v1_, v2_, v3_ ^ m};
    s.round();
    v0_ = s.v0 ^ m;
    v1_ = s.v1;
    v2_ = s.v2;
    v3_ = s.v3;
}

void SipHash13::write(std::span<const uint8_t> bytes) {
    length_ += bytes.size();
    for (uint8_t b : bytes) {
        // The first byte lands in the lowest position, so 01 02 gives 0x0201 on any host.
        tail_ |= static_cast<uint64_t>(b) << (8 * tail_bytes_);
        if (++tail_bytes_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_bytes_ = 0;
        }
    }
}

void SipHash13::write(std::string_view bytes) {
    write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void SipHash13::write_u64(uint64_t v) {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(v >> (8 * i));
    write(le);
}

uint64_t SipHash13::finish() const {
    // At most seven tail bytes remain, leaving the top byte free for the length modulo 256; after
    // ten bytes it holds 0x0A above two tail bytes.
    const uint64_t b = (length_ << 56) | tail_;
    // Working on a copy leaves the object unchanged, so more writes may follow.
    State s{v0_, v1_, v2_, v3_ ^ b};
    s.round();
    s.v0 ^= b;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace vestral
