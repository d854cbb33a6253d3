#pragma once
// Small pieces the decoder's session graphs share: the positions of new rows, and labels and
// inputs named from a graph's prefix.
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "nn/labelled.h"

namespace vestral::models::granite_speech {

// first, first + 1, ..., first + n - 1: the positions of n new rows after `first` cached ones.
inline std::vector<std::int32_t> counting_i32(std::uint64_t n, std::int32_t first = 0) {
    std::vector<std::int32_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Labels "{head}{prefix}_{suffix}" made from a graph's prefix; they live as long as this.
class GraniteLabels {
public:
    explicit GraniteLabels(const char* prefix) : prefix_(prefix) {}
    const char* operator()(std::string_view suffix, std::string_view head = {});

private:
    std::string_view prefix_;
    std::deque<std::string> kept_;
};

// The input "granite_{prefix}_{noun}", created under the prefixed `alloc` and marked under the
// prefixed "mark_input_{noun}".
ggml_tensor* granite_input(nn::GraphBuilder& b, GraniteLabels& L, ggml_type type, std::initializer_list<std::uint64_t> dims, std::string_view noun,
                           std::string_view alloc);

}  // namespace vestral::models::granite_speech
