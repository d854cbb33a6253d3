#pragma once
// SipHash-1-3 (one compression round per 8-byte block, three finalisation rounds, 64-bit
// output): the stable keyed hash behind content ids and pool keys.
#include <cstdint>
#include <span>
#include <string_view>

namespace vestral {

class SipHash13 {
public:
    explicit SipHash13(uint64_t k0 = 0, uint64_t k1 = 0);
    void write(std::span<const uint8_t> bytes);
    void write(std::string_view bytes);
    void write_u8(uint8_t v) { write(std::span<const uint8_t>(&v, 1)); }
    void write_u64(uint64_t v);  // little-endian
    uint64_t finish() const;

private:
    void compress(uint64_t m);
    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;
    unsigned tail_bytes_ = 0;
    uint64_t length_ = 0;
};

}  // namespace vestral
