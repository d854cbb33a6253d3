/*
 * Builds GGUF byte strings by hand, and float data for tensors. Calls on GgufBytes append to one
 * string and return the object, so a chain writes a file front to back: header, key/value entries,
 * tensor descriptions, padding, payload. The counts in the header are not compared with what
 * follows, so a chain can produce a broken file as readily as a valid one.
 */
#pragma once
// Hand-assembled GGUF bytes for malformed files, and packs written through the pack writer.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "packs/gguf_write.h"

namespace vestral::gguf_test {

class GgufBytes {
public:
    GgufBytes& raw(std::string_view s) {
        bytes.append(s);
        return *this;
    }
    GgufBytes& u32(std::uint32_t v) { return put(v); }
    GgufBytes& u64(std::uint64_t v) { return put(v); }
    GgufBytes& str(std::string_view s) {
        u64(s.size());
        return raw(s);
    }
    GgufBytes& header(std::uint32_t version, std::uint64_t tensors, std::uint64_t kvs) {
        return raw("GGUF").u32(version).u64(tensors).u64(kvs);
    }
    // The number after the key is the GGUF value type: 4 is u32, 8 string, 6 f32 and 12 f64.
    GgufBytes& kv_u32(std::string_view key, std::uint32_t v) { return str(key).u32(4).u32(v); }
    GgufBytes& kv_str(std::string_view key, std::string_view v) { return str(key).u32(8).str(v); }
    GgufBytes& kv_f32(std::string_view key, float v) { return str(key).u32(6).put(v); }
    GgufBytes& kv_f64(std::string_view key, double v) { return str(key).u32(12).put(v); }
    // A tensor description with the given dims, ggml type and offset inside the data section.
    GgufBytes& tensor(std::string_view name, std::vector<std::uint64_t> dims, std::uint32_t type, std::uint64_t offset) {
        str(name).u32(static_cast<std::uint32_t>(dims.size()));
        for (auto d : dims) u64(d);
        return u32(type).u64(offset);
    }
    GgufBytes& pad(std::size_t alignment) {
        while (bytes.size() % alignment != 0) bytes.push_back('\0');
        return *this;
    }
    GgufBytes& zeros(std::size_t n) {
        bytes.append(n, '\0');
        return *this;
    }
    std::string bytes;

private:
    // Copies the value in host byte order, which matches the file format on a little-endian host.
    template <class T>
    GgufBytes& put(T v) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        bytes.append(b, sizeof(T));
        return *this;
    }
};

// A view, not a copy: the vector must outlive it and must not reallocate meanwhile.
inline std::span<const unsigned char> as_bytes(const std::vector<float>& v) {
    return {reinterpret_cast<const unsigned char*>(v.data()), v.size() * sizeof(float)};
}

// Repeats every 37 values, running from -18 to 18 times the scale: -4.5 to 4.5 at 0.25.
inline std::vector<float> ramp(std::size_t n, float scale = 0.25f) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = (static_cast<float>(i % 37) - 18.0f) * scale;
    return out;
}

}  // namespace vestral::gguf_test
