/*
 * Compares values and names against fixed tables and turns the outcome into an error, a flag or a
 * message; nothing here keeps state.
 */
#include "registry/family_checks.h"

#include <fmt/format.h>

namespace vestral::registry {

std::string FireRedPuncGeometryMismatch::to_string() const {
    return fmt::format("firered-punc geometry mismatch: {} is {}, expected {} for chinese-lert-base", name, found, expected);
}

std::expected<void, FireRedPuncGeometryMismatch> check_firered_punc_fixed_shape(const FireRedPuncGeometry& g) {
    const struct {
        std::uint64_t value, fixed;
        std::string_view name;
    } fixed[] = {{g.layers, 12, "layers"},         {g.d_model, 768, "d_model"},          {g.ffn_dim, 3072, "ffn_dim"},
                 {g.heads, 12, "heads"},           {g.vocab_size, 21128, "vocab_size"}, {g.max_positions, 512, "max_positions"},
                 {g.label_count, 5, "label_count"}};
    // Stops at the first difference: layers 24 with d_model 1024 reports only layers, found 24,
    // expected 12.
    for (const auto& f : fixed) {
        if (f.value != f.fixed) return std::unexpected(FireRedPuncGeometryMismatch{f.value, f.fixed, f.name});
    }
    return {};
}

bool cohere_tensor_stays_f32(std::string_view name) {
    if (name == "fe.window" || name.ends_with(".bias")) return true;
    // The dots matter: "enc.norm.weight" matches ".norm.", while "enc.norm_out.weight" matches no
    // part and may leave f32. "pos_bias" has no dots, so it also matches inside a longer name such
    // as "pos_bias_u".
    for (std::string_view part : {".norm.", "_ln.", "_norm.", ".ln.", ".bn.", "pos_bias"}) {
        if (name.find(part) != std::string_view::npos) return true;
    }
    return false;
}

std::string_view fmt_greedy_decode_budget_error(GreedyDecodeBudgetError kind) {
    // Every value other than NoGenerationStep gets the overflow text, so a new enumerator needs
    // its own branch.
    return kind == GreedyDecodeBudgetError::NoGenerationStep ? "greedy decode generation budget must contain at least one step"
                                                             : "decoder cache position count overflowed";
}

}  // namespace vestral::registry
