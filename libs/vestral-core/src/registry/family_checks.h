#pragma once
// Three small checks the families share through this layer: the FireRed punctuation model's one
// supported geometry, the tensors the Cohere importer keeps in f32, and the text of a greedy
// decode budget that cannot run.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vestral::registry {

// layers, d_model, ffn_dim, heads, head width (not compared), vocab_size, max_positions, label_count.
struct FireRedPuncGeometry {
    std::uint64_t layers, d_model, ffn_dim, heads, head_dim, vocab_size, max_positions, label_count;
};

struct FireRedPuncGeometryMismatch {
    std::uint64_t found, expected;
    std::string_view name;
    // "firered-punc geometry mismatch: {name} is {found}, expected {expected} for chinese-lert-base"
    std::string to_string() const;
};

// The first value that differs from the fixed shape, in the order of the geometry.
std::expected<void, FireRedPuncGeometryMismatch> check_firered_punc_fixed_shape(const FireRedPuncGeometry& geometry);

// "fe.window", biases and norm parameters (by their name's parts) stay f32.
bool cohere_tensor_stays_f32(std::string_view name);

enum class GreedyDecodeBudgetError : std::uint8_t { NoGenerationStep = 0, CachePositionOverflow = 1 };
std::string_view fmt_greedy_decode_budget_error(GreedyDecodeBudgetError kind);

}  // namespace vestral::registry
