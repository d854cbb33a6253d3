#pragma once
// The framing of hashed backend records: integers as unsigned 64-bit little-endian values and
// texts behind their byte length in that form.
#include <array>
#include <cstdint>
#include <string_view>

#include "common/sha256.h"

namespace vestral::backend {

inline void feed_le64(Sha256& h, uint64_t v) {
    std::array<unsigned char, 8> le{};
    for (size_t i = 0; i < le.size(); ++i) le[i] = static_cast<unsigned char>(v >> (8 * i));
    h.update(le);
}

inline void feed_length_prefixed(Sha256& h, std::string_view text) {
    feed_le64(h, text.size());
    h.update(text);
}

}  // namespace vestral::backend
