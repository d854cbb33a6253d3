#pragma once
// What the model benchmarks share around their random packs and inputs: one seeded stream of
// uniform values per benchmark (a run is repeatable), their bytes, and a hard stop on an error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/half_float.h"

namespace bench {

[[noreturn]] inline void fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
}

// Values drawn uniformly from offset ± scale.
class RandomValues {
public:
    explicit RandomValues(unsigned seed) : rng_(seed) {}
    std::vector<float> operator()(std::uint64_t n, float scale, float offset = 0.0f) {
        std::uniform_real_distribution<float> dist(-scale, scale);
        std::vector<float> v(n);
        for (float& x : v) x = offset + dist(rng_);
        return v;
    }
    std::mt19937& engine() { return rng_; }

private:
    std::mt19937 rng_;
};

inline std::vector<unsigned char> f32_bytes(const std::vector<float>& v) {
    std::vector<unsigned char> bytes(v.size() * 4);
    std::memcpy(bytes.data(), v.data(), bytes.size());
    return bytes;
}

// The values rounded to f16, as a pack stores them.
inline std::vector<unsigned char> f16_bytes(const std::vector<float>& v) {
    std::vector<unsigned char> bytes(v.size() * 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::uint16_t h = vestral::ggml_runtime::float_to_half(v[i]);
        std::memcpy(bytes.data() + 2 * i, &h, 2);
    }
    return bytes;
}

}  // namespace bench
