/*
 * Compares the layer counts in a pack's metadata with the number of tensors in its index and
 * returns the first mismatch as text. Keys are picked by their last component, their values
 * reduced to one total, and a value that gives no total is passed over.
 */
#include "packs/declared_layer_counts.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include <fmt/format.h>

#include "common/text.h"

namespace vestral::ggml_runtime {
namespace {

// The last key components the families write their layer and block counts under.
constexpr std::string_view kCountNames[] = {"block_count", "n_layers",   "num_layers", "num_hidden_layers", "num_encoder_layers",
                                            "pred_layers", "tp_layers", "tp_blocks",  "pos_conv_depth",    "num_stacks"};

// The layers a value declares: a number, a decimal text, or one count per stack (an array or a
// comma-separated text) summed. None for anything else.
std::optional<std::uint64_t> declared_layers(const GgufMetadataValue& value) {
    // Saturates instead of wrapping: UINT64_MAX plus 2 would wrap to 1 and slip under the tensor
    // count.
    const auto sum = [](std::uint64_t total, std::uint64_t count) { return total > UINT64_MAX - count ? UINT64_MAX : total + count; };
    if (const auto* n = std::get_if<std::uint32_t>(&value.v)) return *n;
    if (const auto* n = std::get_if<std::uint64_t>(&value.v)) return *n;
    if (const auto* list = std::get_if<std::vector<std::uint32_t>>(&value.v)) return std::accumulate(list->begin(), list->end(), std::uint64_t{0}, sum);
    const auto* text = std::get_if<std::string>(&value.v);
    if (text == nullptr) return std::nullopt;
    std::uint64_t total = 0;
    // "2, 4,3" gives 2 + 4 + 3 = 9. One piece that is no decimal makes the whole text no count;
    // with no comma left, substr takes the rest and the total is returned.
    for (std::string_view rest = *text;;) {
        const auto comma = rest.find(',');
        auto count = parse_decimal_u64(trim_ascii(rest.substr(0, comma)));
        if (!count) return std::nullopt;
        total = sum(total, *count);
        if (comma == std::string_view::npos) return total;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

bool names_layer_count(std::string_view key) {
    // The whole last component must match: "a.b.n_layers" counts and so does a bare "n_layers",
    // but "a.max_n_layers" does not.
    const auto dot = key.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
    return std::ranges::find(kCountNames, last) != std::end(kCountNames);
}

std::optional<std::string> check_declared_layer_counts(const GgufMetadata& metadata, const GgufTensorIndex& index) {
    const std::uint64_t tensors = index.tensors().size();
    for (const auto& [key, value] : metadata.values) {
        if (!names_layer_count(key)) continue;
        const auto layers = declared_layers(value);
        if (layers && *layers > tensors) {
            return fmt::format("pack metadata '{}' declares {} layers, more than the {} tensors the pack holds", key, *layers, tensors);
        }
    }
    return std::nullopt;
}

}  // namespace vestral::ggml_runtime
