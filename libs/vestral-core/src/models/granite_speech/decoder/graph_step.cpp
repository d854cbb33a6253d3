/*
 * Builds label strings from a graph's prefix and declares inputs under them.
 */
#include "models/granite_speech/decoder/graph_step.h"

#include <fmt/format.h>

namespace vestral::models::granite_speech {

// Returned pointers stay valid as more labels are added, because a deque does not move its
// elements on emplace_back.
const char* GraniteLabels::operator()(std::string_view suffix, std::string_view head) {
    return kept_.emplace_back(fmt::format("{}{}_{}", head, prefix_, suffix)).c_str();
}

ggml_tensor* granite_input(nn::GraphBuilder& b, GraniteLabels& L, ggml_type type, std::initializer_list<std::uint64_t> dims, std::string_view noun,
                           std::string_view alloc) {
    return nn::declare_input(b, type, dims, L(noun, "granite_"), L(alloc), L(fmt::format("mark_input_{}", noun)));
}

}  // namespace vestral::models::granite_speech
