#pragma once
// Content ids: the stable 32-hex-digit name of a resource key, the same in every process run.
// A key is fed to the hash as a stream: 64-bit numbers and choices as 8 little-endian bytes, flags
// as one byte, texts followed by 0xFF, optional values as a presence word and then the value.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/siphash13.h"
#include "memory_admission/execution_lane_key.h"

namespace vestral::execution {

class KeyStream {
public:
    explicit KeyStream(SipHash13& hash) : hash_(hash) {}
    void u64(uint64_t v) { hash_.write_u64(v); }
    void choice(uint64_t index) { hash_.write_u64(index); }
    void byte(uint8_t v) { hash_.write_u8(v); }
    void text(std::string_view s) {
        hash_.write(s);
        hash_.write_u8(0xFF);
    }
    void optional_text(const std::optional<std::string>& s) {
        u64(s ? 1 : 0);
        if (s) text(*s);
    }
    void optional_u64(const std::optional<uint64_t>& v) {
        u64(v ? 1 : 0);
        if (v) u64(*v);
    }

private:
    SipHash13& hash_;
};

// Feeds a lane key: provider ordinal, stable id, optional physical key, placement, backend.
void hash_resource_key(const ExecutionLaneKey& key, KeyStream& stream);

// Two SipHash-1-3 values with key (0, 0), over 0x00 and 0x01 each followed by the key's stream.
std::string content_id(const std::function<void(KeyStream&)>& feed);

}  // namespace vestral::execution
