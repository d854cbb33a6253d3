/*
 * Checks a decoder's sizes and tensor names and turns them into the ordered list of shapes a pack
 * has to hold. build_qwen_decoder_contract validates geometry, tail names and the names of each
 * layer; the obligation functions then take the contract, or its parts, and check the geometry
 * again because they can be called on their own. The family selects the options, and the options
 * decide which optional tensors are asked for. Failures gather in a FirstFailure, so the order of
 * the checks decides which text the caller sees.
 */
#include "models/qwen_decoder/decoder_contract.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "common/checked_math.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "packs/declared_layer_counts.h"

namespace vestral::models::qwen_decoder {

namespace {

using registry::ExactDims;
using registry::VectorLen;

// Upper bound on the planned total, which qwen_decoder_contract_obligations also uses as the size
// to reserve.
constexpr std::uint64_t kObligationCeiling = 1'000'000;

struct GeometryField {
    std::string_view name;
    std::uint64_t QwenDecoderContractGeometry::*field;
    std::uint64_t ceiling;
};
// The order of the rows is the order in which faulty fields are reported.
constexpr std::array<GeometryField, 7> kGeometryFields{{
    {"n_layers", &QwenDecoderContractGeometry::n_layers, ggml_runtime::kPackLayerCeiling},
    {"d_model", &QwenDecoderContractGeometry::d_model, 65536},
    {"n_heads", &QwenDecoderContractGeometry::n_heads, 1024},
    {"n_kv_heads", &QwenDecoderContractGeometry::n_kv_heads, 1024},
    {"head_dim", &QwenDecoderContractGeometry::head_dim, 1024},
    {"ffn_dim", &QwenDecoderContractGeometry::ffn_dim, 262144},
    {"vocab_size", &QwenDecoderContractGeometry::vocab_size, decoding::kMaxGgufBpeTokens},
}};

TensorObligation span(std::string_view name, std::uint64_t n, std::string_view reason) {
    return {std::string(name), VectorLen{n}, std::string(reason)};
}
TensorObligation exact(std::string_view name, std::uint64_t a, std::uint64_t b, std::string_view reason) {
    return {std::string(name), ExactDims{{a, b}}, std::string(reason)};
}

// Ties an optional name to the option that demands it, so that presence checks can run as one loop
// over a table.
struct OptionalName {
    std::string_view short_name;
    std::optional<std::string> QwenLayerNameSet::*field;
    bool norm;  // a QK-norm weight, else a projection bias
};
constexpr std::array<OptionalName, 5> kOptionalNames{{
    {"q_norm", &QwenLayerNameSet::q_norm_name, true},
    {"k_norm", &QwenLayerNameSet::k_norm_name, true},
    {"q_bias", &QwenLayerNameSet::q_bias_name, false},
    {"k_bias", &QwenLayerNameSet::k_bias_name, false},
    {"v_bias", &QwenLayerNameSet::v_bias_name, false},
}};

// The pointers lead into `n`, so the array must not be used after the name set is gone.
std::array<const std::string*, 9> required_names(const QwenLayerNameSet& n) {
    return {&n.attn_norm_name, &n.q_name, &n.k_name, &n.v_name, &n.o_name, &n.ffn_norm_name, &n.gate_name, &n.up_name, &n.down_name};
}

std::string_view qwen_decoder_family_name(QwenDecoderFamily family) { return family == QwenDecoderFamily::Qwen3 ? "Qwen3" : "Qwen2"; }

// Optional names must be present exactly when the family uses them: a Qwen3 set with a q_bias name
// is refused just as one without a q_norm name is. Names that are present are collected along the
// way for the duplicate check.
std::expected<void, std::string> check_layer_names(const QwenLayerNameSet& names, QwenDecoderFamily family) {
    FirstFailure<std::string> checks;
    std::vector<const std::string*> all;
    for (const std::string* name : required_names(names)) {
        checks.refuse_if(name->empty(), [&] { return "qwen decoder layer tensor names must not be empty"; });
        all.push_back(name);
    }
    const QwenDecoderOptions options = qwen_decoder_options(family);
    for (const auto& o : kOptionalNames) {
        const auto& value = names.*o.field;
        const bool expected = o.norm ? options.qk_norm : options.qkv_bias;
        checks.refuse_if(value.has_value() != expected, [&] {
            return fmt::format("qwen decoder {} requires {} name presence={}", qwen_decoder_family_name(family), o.short_name, expected);
        });
        checks.refuse_if(value && value->empty(), [&] { return fmt::format("qwen decoder {} name must not be empty", o.short_name); });
        if (value) all.push_back(&*value);
    }
    // Compares each pair once. A valid Qwen3 set has 9 + 2 = 11 names and so 55 pairs, a Qwen2 set
    // 12 names and 66 pairs. Two roles sharing a name would make one tensor answer for both.
    for (size_t i = 0; i < all.size(); ++i) {
        for (size_t j = i + 1; j < all.size(); ++j) {
            checks.refuse_if(*all[i] == *all[j], [&] { return fmt::format("qwen decoder layer tensor name '{}' is duplicated", *all[i]); });
        }
    }
    return checks.status();
}

std::expected<void, std::string> check_tail_names(const QwenTailNames& tail) {
    const bool untied = tail.output_weight.has_value();
    // An absent output reads as empty text here, so the conditions below that look at it also ask
    // for `untied`.
    const std::string_view output = tail.output_weight.value_or("");
    return FirstFailure<std::string>()
        .refuse_if(tail.output_norm.empty(), [&] { return "qwen decoder tail output_norm name must not be empty"; })
        .refuse_if(tail.token_embd.empty(), [&] { return "qwen decoder tail token_embd name must not be empty"; })
        .refuse_if(untied && output.empty(), [&] { return "qwen decoder tail output_weight name must not be empty"; })
        .refuse_if(untied && (output == tail.output_norm || output == tail.token_embd), [&] { return "qwen decoder untied output_weight must name a distinct tensor"; })
        .refuse_if(tail.output_norm == tail.token_embd, [&] { return "qwen decoder output_norm and token_embd names must differ"; })
        .status();
}

// This count must stay equal to what qwen_decoder_tail_obligations emits: the norm, the embedding
// and, when named, the separate output matrix.
std::uint64_t tail_count(const QwenTailNames& tail) { return tail.output_weight ? 3 : 2; }

// Zeros are looked for in all fields before any ceiling is tested, so a zero vocab_size is
// reported ahead of an n_layers that is too large.
std::expected<void, std::string> validate_qwen_decoder_geometry(const QwenDecoderContractGeometry& geometry) {
    FirstFailure<std::string> checks;
    for (const auto& f : kGeometryFields) {
        checks.refuse_if(geometry.*f.field == 0, [&] { return fmt::format("qwen decoder {} must be positive", f.name); });
    }
    for (const auto& f : kGeometryFields) {
        checks.refuse_if(geometry.*f.field > f.ceiling,
                         [&] { return fmt::format("qwen decoder {} ({}) exceeds architecture ceiling {}", f.name, geometry.*f.field, f.ceiling); });
    }
    // The condition is computed even after an earlier refusal, so the zero test must stay in front
    // of the remainder. 16 heads over 8 key/value heads pass; 14 over 4 leave 2 and are refused.
    checks.refuse_if(geometry.n_kv_heads != 0 && geometry.n_heads % geometry.n_kv_heads != 0, [&] {
        return fmt::format("qwen decoder n_heads ({}) must be a multiple of n_kv_heads ({})", geometry.n_heads, geometry.n_kv_heads);
    });
    return checks.status();
}

}  // namespace

// Exactly one of the two flags is set for either family.
QwenDecoderOptions qwen_decoder_options(QwenDecoderFamily family) {
    return {family == QwenDecoderFamily::Qwen3, family == QwenDecoderFamily::Qwen2};
}

std::expected<std::uint64_t, std::string> plan_qwen_decoder_obligations(const QwenDecoderContractGeometry& geometry,
                                                                        QwenDecoderFamily family, std::uint64_t tail) {
    FirstFailure<std::string> run;
    run.take([&] { return validate_qwen_decoder_geometry(geometry); });
    // The enum's numeric value is part of the sum: Qwen3 (0) gives 11, nine required tensors and
    // two norms; Qwen2 (1) gives 12, nine and three biases. Renumbering the enum or adding a layer
    // tensor means changing this line. 28 Qwen3 layers with a tied output plan 28 × 11 + 2 = 310.
    const std::uint64_t per_layer = 11 + static_cast<std::uint64_t>(family);
    const auto layers = checked_mul(geometry.n_layers, per_layer);
    const auto total = layers ? checked_add(*layers, tail) : std::nullopt;
    run.refuse_if(!layers, [] { return std::string("qwen decoder layer obligation count overflows"); })
        .refuse_if(!total, [] { return std::string("qwen decoder total obligation count overflows"); })
        .refuse_if(total > kObligationCeiling,
                   [&] { return fmt::format("qwen decoder tensor obligations ({}) exceed ceiling {}", *total, kObligationCeiling); });
    return std::move(run).result([&] { return *total; });
}

std::expected<QwenDecoderContract, std::string> build_qwen_decoder_contract(const QwenDecoderContractGeometry& geometry,
                                                                            QwenLayerNamesFn layer_names, QwenTailNames tail_names,
                                                                            QwenDecoderFamily family) {
    FirstFailure<std::string> run;
    // Planning comes first because it bounds n_layers before the loop below calls `layer_names`
    // once per layer.
    run.take([&] { return plan_qwen_decoder_obligations(geometry, family, tail_count(tail_names)); });
    run.take([&] { return check_tail_names(tail_names); });
    for (std::uint64_t layer = 0; run && layer < geometry.n_layers; ++layer) {
        run.take([&] { return check_layer_names(layer_names(layer), family); });
    }
    // The tail names are stored as views, so the text behind them must outlive the contract.
    return std::move(run).result(QwenDecoderContract{geometry, layer_names, tail_names, family});
}

std::expected<std::vector<TensorObligation>, std::string> qwen_decoder_layer_obligations(const QwenDecoderContractGeometry& g,
                                                                                        QwenDecoderOptions options,
                                                                                        const QwenLayerNameSet& names) {
    FirstFailure<std::string> run;
    run.take([&] { return validate_qwen_decoder_geometry(g); });
    // These are the widths of all heads side by side. With 16 query heads, 8 key/value heads and
    // head_dim 128, q_dim is 2048 and kv_dim is 1024.
    const auto q_dim = checked_mul(g.n_heads, g.head_dim);
    const auto kv_dim = checked_mul(g.n_kv_heads, g.head_dim);
    run.refuse_if(!q_dim, [] { return std::string("qwen decoder q_dim overflow"); })
        .refuse_if(!kv_dim, [] { return std::string("qwen decoder kv_dim overflow"); });
    // The options arrive apart from any family, so the name set may not fit them. A name that is
    // missing for an option in use is refused; a name whose option is off is ignored.
    for (const auto& o : kOptionalNames) {
        run.refuse_if((o.norm ? options.qk_norm : options.qkv_bias) && !(names.*o.field), [&] {
            return fmt::format("qwen decoder options.{} requires {}_name on the layer name set", o.norm ? "qk_norm" : "qkv_bias",
                               o.short_name);
        });
    }
    // The optionals read below, both widths and the optional names, are known to be filled only
    // past this point.
    if (!run) return std::move(run).failure();
    std::vector<TensorObligation> out;
    // Nine required tensors, two norms and three biases, the count with both options on.
    out.reserve(14);
    out.push_back(span(names.attn_norm_name, g.d_model, "attention RMSNorm must span d_model"));
    // ggml puts the input width first. With d_model 1024 and the widths 2048 and 1024, q is [1024,
    // 2048], k and v are [1024, 1024], and the output projection turns back with [2048, 1024].
    out.push_back(exact(names.q_name, g.d_model, *q_dim, "query projection must be ggml [d_model, n_heads*head_dim]"));
    out.push_back(exact(names.k_name, g.d_model, *kv_dim, "key projection must be ggml [d_model, n_kv_heads*head_dim]"));
    out.push_back(exact(names.v_name, g.d_model, *kv_dim, "value projection must be ggml [d_model, n_kv_heads*head_dim]"));
    out.push_back(exact(names.o_name, *q_dim, g.d_model, "attention output projection must be ggml [n_heads*head_dim, d_model]"));
    // The norm covers one head's values, not the whole projection, so its length is head_dim
    // rather than q_dim.
    if (options.qk_norm) {
        out.push_back(span(*names.q_norm_name, g.head_dim, "QK-norm query RMSNorm must span head_dim"));
        out.push_back(span(*names.k_norm_name, g.head_dim, "QK-norm key RMSNorm must span head_dim"));
    }
    if (options.qkv_bias) {
        out.push_back(span(*names.q_bias_name, *q_dim, "query bias must span n_heads*head_dim"));
        out.push_back(span(*names.k_bias_name, *kv_dim, "key bias must span n_kv_heads*head_dim"));
        out.push_back(span(*names.v_bias_name, *kv_dim, "value bias must span n_kv_heads*head_dim"));
    }
    out.push_back(span(names.ffn_norm_name, g.d_model, "FFN RMSNorm must span d_model"));
    out.push_back(exact(names.gate_name, g.d_model, g.ffn_dim, "FFN gate projection must be ggml [d_model, ffn_dim]"));
    out.push_back(exact(names.up_name, g.d_model, g.ffn_dim, "FFN up projection must be ggml [d_model, ffn_dim]"));
    out.push_back(exact(names.down_name, g.ffn_dim, g.d_model, "FFN down projection must be ggml [ffn_dim, d_model]"));
    return out;
}

std::expected<std::vector<TensorObligation>, std::string> qwen_decoder_layer_obligations_at(const QwenDecoderContract& contract,
                                                                                           std::uint64_t layer_index) {
    const std::uint64_t n_layers = contract.geometry.n_layers;
    // The range is tested before `layer_names` is called, so a family's function sees only indices
    // below n_layers.
    if (layer_index >= n_layers) return std::unexpected(fmt::format("qwen decoder layer index {} is outside n_layers={}", layer_index, n_layers));
    return qwen_decoder_layer_obligations(contract.geometry, qwen_decoder_options(contract.family), contract.layer_names(layer_index));
}

std::expected<std::vector<TensorObligation>, std::string> qwen_decoder_tail_obligations(const QwenDecoderContractGeometry& g,
                                                                                       const QwenTailNames& tail) {
    return and_then(validate_qwen_decoder_geometry(g), [&]() -> std::expected<std::vector<TensorObligation>, std::string> {
        std::vector<TensorObligation> out;
        out.push_back(span(tail.output_norm, g.d_model, "final RMSNorm before the logits head must span d_model"));
        out.push_back(exact(tail.token_embd, g.d_model, g.vocab_size, "token embedding table must be ggml [d_model, vocab]"));
        // With a tied output nothing is added, since the embedding's own obligation already has
        // the shape the head needs.
        if (tail.output_weight) out.push_back(exact(*tail.output_weight, g.d_model, g.vocab_size, "logits head must be ggml [d_model, vocab]"));
        return out;
    });
}

std::expected<std::vector<TensorObligation>, std::string> qwen_decoder_contract_obligations(const QwenDecoderContract& contract) {
    const auto& g = contract.geometry;
    FirstFailure<std::string> run;
    // Plans again even for a built contract, because the struct's fields are open and may have
    // been filled in by hand.
    const std::uint64_t total = run.take([&] { return plan_qwen_decoder_obligations(g, contract.family, tail_count(contract.tail_names)); });
    std::vector<TensorObligation> out;
    out.reserve(total);
    for (std::uint64_t layer = 0; run && layer < g.n_layers; ++layer) {
        for (auto& o : run.take([&] { return qwen_decoder_layer_obligations_at(contract, layer); })) {
            out.push_back(std::move(o));
        }
    }
    // Stays after the layer loop, as the list is promised to end with the tail.
    for (auto& o : run.take([&] { return qwen_decoder_tail_obligations(g, contract.tail_names); })) out.push_back(std::move(o));
    return std::move(run).result(std::move(out));
}

}  // namespace vestral::models::qwen_decoder
