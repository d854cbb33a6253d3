/*
 * Decides whether a pack's metadata, vocabulary and tensors agree with one another. The contract
 * check reads the metadata into a DolphinConfig, picks the language scheme, compares the token
 * count with the vocabulary size, then walks a list of tensor names with expected element counts.
 * That list is computed purely from the config and scheme, so the config has to be validated
 * before its numbers are multiplied or used as loop bounds. Tensor sizes enter through a lookup
 * callback, which lets the config reader recover context lengths from position tables without
 * knowing where the tensors live. The first problem found ends the check and becomes its message.
 */
#include "models/dolphin/import/pack_config.h"

#include <fmt/format.h>

#include "arch/debug_form.h"
#include "common/first_failure.h"
#include "packs/declared_layer_counts.h"
#include "packs/gguf_size_keys.h"
#include "packs/pack_contract_check.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::dolphin {

namespace {

// Each declared layer sizes the weight geometry the pack check lists (41 encoder, 26 decoder
// entries).
using ggml_runtime::kPackLayerCeiling;

using ggml_runtime::GgufMetadata;
using EntryKind = MetadataValueError::Kind;

constexpr std::string_view kSchemeKey = "dolphin.language.scheme";
constexpr std::string_view kTokensKey = "tokenizer.ggml.tokens";

// The bare error serves callbacks that must return the error itself; the wrapper below serves
// functions returning std::expected.
MetadataValueError invalid_value(std::string_view key, std::string message) { return MetadataValueError{EntryKind::Invalid, std::string(key), std::move(message)}; }

std::unexpected<MetadataValueError> invalid(std::string_view key, std::string message) { return std::unexpected(invalid_value(key, std::move(message))); }

// Element count of a shape, or nullopt when the multiplication leaves 64 bits. An empty shape
// yields 1, the count of a scalar.
std::optional<std::uint64_t> product(std::span<const std::uint64_t> dims) {
    std::uint64_t n = 1;
    for (std::uint64_t d : dims) {
        if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
    }
    return n;
}

// A key read with absence allowed; a malformed value is still an error.
std::expected<std::optional<std::uint64_t>, MetadataValueError> optional_u64(const GgufMetadata& m, std::string_view key) {
    if (!m.values.contains(std::string(key))) return std::nullopt;
    auto v = ggml_runtime::require_import_u64_entry(m, key);
    if (!v) return std::unexpected(v.error());
    return *v;
}

// Context length from two possible sources: the row count of a stored position table and a
// metadata scalar. Either alone is enough, both must agree, and neither gives a Missing error. For
// example, a table of 2,560,000 elements at d_model 512 has 5000 rows, so a scalar of 4096 beside
// it is refused.
std::expected<std::uint64_t, MetadataValueError> resolve_baked_max_ctx(const GgufMetadata& m, const TensorElementCount& tensors,
                                                                      std::string_view table, std::string_view key, std::uint64_t d_model) {
    const auto count = tensors(table);
    std::optional<std::uint64_t> rows;
    if (count) {
        // The zero test has to come first, since it short-circuits the modulo. A remainder means
        // the table was made for another width, and rounding down would hide that.
        if (d_model == 0 || *count % d_model != 0) {
            return invalid(key, fmt::format("baked position table '{}' has {} elements, not a multiple of d_model {}", table, *count, d_model));
        }
        rows = *count / d_model;
    }
    auto value = optional_u64(m, key);
    if (!value) return std::unexpected(value.error());
    // Two layers are unwrapped here: the outer expected was cleared above, so an empty inner
    // optional means the key is absent, not malformed.
    if (!*value) {
        if (rows) return *rows;
        return std::unexpected(MetadataValueError{EntryKind::Missing, std::string(key), {}});
    }
    if (rows && *rows != **value) {
        return invalid(key, fmt::format("baked position table '{}' implies max_ctx {}, metadata scalar says {}", table, *rows, **value));
    }
    return **value;
}

// Points into the metadata, so the result lives no longer than m. Null covers both an absent key
// and a value that is not a string array.
const std::vector<std::string>* string_array(const GgufMetadata& m, std::string_view key) {
    auto it = m.values.find(std::string(key));
    if (it == m.values.end()) return nullptr;
    return std::get_if<std::vector<std::string>>(&it->second.v);
}

}  // namespace

// The returned callable holds a reference to the index, which must outlive it. An unknown tensor
// and a shape whose product overflows both come back as nullopt.
TensorElementCount index_element_count(const ggml_runtime::GgufTensorIndex& index) {
    return [&index](std::string_view name) -> std::optional<std::uint64_t> {
        const auto* t = ggml_runtime::find_gguf_tensor_entry(index, name);
        if (!t) return std::nullopt;
        return product(t->dims);
    };
}

// Works in two phases: gather every field while run keeps track of failure, then check how the
// fields relate. A failed read leaves 0 in its field, so no field may be trusted until run has
// been tested.
std::expected<DolphinConfig, MetadataValueError> read_dolphin_config(const GgufMetadata& m, const TensorElementCount& tensors) {
    DolphinConfig c;
    FirstFailure<MetadataValueError> run;
    auto read = [&](std::string_view key) { return run.value([&] { return ggml_runtime::require_import_u64_entry(m, key); }).value_or(0); };
    // Captures c by reference and takes encoder_d_model at call time, so the width must be read
    // before either use. The decoder table is divided by the same width, as the decoder has no
    // width key of its own.
    auto max_ctx = [&](const char* tensor, const char* key) {
        return run.value([&] { return resolve_baked_max_ctx(m, tensors, tensor, key, c.encoder_d_model); }).value_or(0);
    };
    c.encoder_n_layers = read("dolphin.encoder.n_layers");
    c.encoder_d_model = read("dolphin.encoder.d_model");
    // Reports a zero width under its own key, ahead of the context lookups that would otherwise
    // blame max_ctx for it.
    run.refuse_if(c.encoder_d_model == 0, [] { return invalid_value("dolphin.encoder.d_model", "value must be greater than 0"); });
    c.encoder_n_heads = read("dolphin.encoder.n_heads");
    c.encoder_head_dim = read("dolphin.encoder.head_dim");
    c.encoder_ffn_dim = read("dolphin.encoder.ffn_dim");
    c.encoder_cgmlp_units = read("dolphin.encoder.cgmlp_units");
    c.encoder_cgmlp_kernel = read("dolphin.encoder.cgmlp_kernel");
    c.encoder_merge_kernel = read("dolphin.encoder.merge_kernel");
    c.encoder_feature_dim = read("dolphin.encoder.feature_dim");
    c.encoder_max_ctx = max_ctx("encoder.embed.pos_enc.pe", "dolphin.encoder.max_ctx");
    c.decoder_n_layers = read("dolphin.decoder.n_layers");
    c.decoder_n_heads = read("dolphin.decoder.n_heads");
    c.decoder_ffn_dim = read("dolphin.decoder.ffn_dim");
    c.decoder_max_ctx = max_ctx("decoder.embed.1.pe", "dolphin.decoder.max_ctx");
    c.vocab_size = read("dolphin.vocab_size");
    // An id that failed to load also becomes 0, which the value alone cannot tell from a real id
    // 0; only run knows the difference.
    for (auto [slot, key] : {std::pair{&c.sos_token_id, "dolphin.sos_token_id"}, std::pair{&c.eos_token_id, "dolphin.eos_token_id"},
                             std::pair{&c.blank_token_id, "ctc.blank_token_id"}}) {
        *slot = run.value([&] { return ggml_runtime::read_gguf_u32_metadata(m, key); }).value_or(0);
    }
    // Must precede the size checks, or a placeholder 0 would be reported in place of the read
    // error that caused it.
    if (!run) return std::move(run).failure();
    // Only the layer counts carry a ceiling, because they later set the reserve size and the loop
    // lengths of the geometry list. The check also stands ahead of the arithmetic below, where the
    // decoder head count becomes a divisor.
    const ggml_runtime::GgufSizeKey sizes[] = {
        {"dolphin.encoder.n_layers", &c.encoder_n_layers, kPackLayerCeiling},         {"dolphin.encoder.d_model", &c.encoder_d_model},
        {"dolphin.encoder.n_heads", &c.encoder_n_heads},           {"dolphin.encoder.head_dim", &c.encoder_head_dim},
        {"dolphin.encoder.ffn_dim", &c.encoder_ffn_dim},           {"dolphin.encoder.cgmlp_units", &c.encoder_cgmlp_units},
        {"dolphin.encoder.cgmlp_kernel", &c.encoder_cgmlp_kernel}, {"dolphin.encoder.merge_kernel", &c.encoder_merge_kernel},
        {"dolphin.encoder.feature_dim", &c.encoder_feature_dim},   {"dolphin.encoder.max_ctx", &c.encoder_max_ctx},
        {"dolphin.decoder.n_layers", &c.decoder_n_layers, kPackLayerCeiling},         {"dolphin.decoder.n_heads", &c.decoder_n_heads},
        {"dolphin.decoder.ffn_dim", &c.decoder_ffn_dim},           {"dolphin.decoder.max_ctx", &c.decoder_max_ctx},
        {"dolphin.vocab_size", &c.vocab_size}};
    if (auto sized = ggml_runtime::check_gguf_sizes(sizes); !sized) return std::unexpected(sized.error());
    std::uint64_t width = 0;
    // Overflow is tested explicitly because a wrapped product could happen to equal d_model. A
    // valid case is head_dim 64 with 8 heads for d_model 512.
    if (__builtin_mul_overflow(c.encoder_head_dim, c.encoder_n_heads, &width) || width != c.encoder_d_model) {
        return invalid("dolphin.encoder.head_dim",
                       fmt::format("head_dim {} * n_heads {} != d_model {}", c.encoder_head_dim, c.encoder_n_heads, c.encoder_d_model));
    }
    // The decoder splits the encoder width into its heads: a remainder would fail every request.
    if (c.encoder_d_model % c.decoder_n_heads != 0) {
        return invalid("dolphin.decoder.n_heads", fmt::format("n_heads {} does not divide d_model {}", c.decoder_n_heads, c.encoder_d_model));
    }
    // The geometry below sizes the gating tensors with half of this value, so an odd count would
    // silently lose a unit; 2048 splits into 1024 and 1024.
    if (c.encoder_cgmlp_units % 2 != 0) {
        return invalid("dolphin.encoder.cgmlp_units", fmt::format("cgmlp_units {} must be even for the CSGU split", c.encoder_cgmlp_units));
    }
    // An odd kernel k pads (k - 1) / 2 on both sides, so 31 takes 15 and 15; an even one cannot be
    // centred.
    for (auto [value, key] : {std::pair{c.encoder_cgmlp_kernel, "dolphin.encoder.cgmlp_kernel"}, std::pair{c.encoder_merge_kernel, "dolphin.encoder.merge_kernel"}}) {
        if (value % 2 == 0) return invalid(key, fmt::format("depthwise conv kernel {} must be odd for symmetric padding", value));
    }
    const ggml_runtime::GgufTokenIdKey ids[] = {
        {"ctc.blank_token_id", &c.blank_token_id}, {"dolphin.sos_token_id", &c.sos_token_id}, {"dolphin.eos_token_id", &c.eos_token_id}};
    if (auto in_range = ggml_runtime::check_gguf_token_ids(ids, c.vocab_size); !in_range) return std::unexpected(in_range.error());
    return c;
}

// Without a scheme string the pack counts as cn_dialect. The comparison is exact, so a different
// spelling or letter case is an error, not a fallback.
std::expected<DolphinLanguageScheme, std::string> parse_dolphin_language_scheme(const GgufMetadata& m) {
    const auto* text = ggml_runtime::metadata_string_value(m, kSchemeKey);
    if (!text || *text == "cn_dialect") return DolphinLanguageScheme::CnDialect;
    if (*text == "multilingual") return DolphinLanguageScheme::Multilingual;
    return std::unexpected(fmt::format("dolphin language scheme metadata is invalid: unrecognized '{}' value {} (expected 'cn_dialect' or 'multilingual')",
                                       kSchemeKey, arch::debug_quoted(*text)));
}

// Lists each required tensor with its element count and compares nothing itself. Counts are used
// instead of shapes, so the order in which a tensor stores its dimensions does not matter.
std::vector<std::pair<std::string, std::uint64_t>> check_dolphin_weight_geometry(const DolphinConfig& c, DolphinLanguageScheme scheme) {
    const std::uint64_t D = c.encoder_d_model, F = c.encoder_ffn_dim, U = c.encoder_cgmlp_units, H = U / 2, Kc = c.encoder_cgmlp_kernel,
                        Km = c.encoder_merge_kernel, Fd = c.encoder_feature_dim, V = c.vocab_size, Fdec = c.decoder_ffn_dim;
    // Feature bins left after two unpadded convolutions of width 3 and stride 2: 80 becomes 39,
    // then 19. The conditionals stop the unsigned subtraction from wrapping, so tiny inputs settle
    // at 1. S scales the projection after the convolutions: at D 512 it holds 512 * 512 * 19 =
    // 4,980,736 elements.
    const std::uint64_t f1 = (Fd > 3 ? Fd - 3 : 0) / 2 + 1;
    const std::uint64_t S = (f1 > 3 ? f1 - 3 : 0) / 2 + 1;
    std::vector<std::pair<std::string, std::uint64_t>> e;
    // Follows the number of entries added below and should change with them. With 12 encoder and
    // 12 decoder layers it gives 823, exact for cn_dialect and one more than multilingual needs.
    e.reserve(6 + 41 * c.encoder_n_layers + 9 + 26 * c.decoder_n_layers + 4);
    e.insert(e.end(), {{"encoder.embed.conv.0.weight", 9 * D},
                       {"encoder.embed.conv.0.bias", D},
                       {"encoder.embed.conv.2.weight", 9 * D * D},
                       {"encoder.embed.conv.2.bias", D},
                       {"encoder.embed.out.0.weight", D * D * S},
                       {"encoder.embed.out.0.bias", D}});
    // Suffixes shared by every encoder layer. Depthwise kernels hold one filter per channel, hence
    // Kc * H and Km * 2 * D with no second channel factor. The gate halves the width, so
    // channel_proj2 takes H inputs, while merge_proj narrows two joined D-wide branches back to D.
    const std::pair<const char*, std::uint64_t> block[] = {
        {"norm_ff_macaron.weight", D}, {"norm_ff_macaron.bias", D}, {"feed_forward_macaron.w_1.weight", D * F}, {"feed_forward_macaron.w_1.bias", F},
        {"feed_forward_macaron.w_2.weight", D * F}, {"feed_forward_macaron.w_2.bias", D}, {"norm_mha.weight", D}, {"norm_mha.bias", D},
        {"attn.linear_q.weight", D * D}, {"attn.linear_q.bias", D}, {"attn.linear_k.weight", D * D}, {"attn.linear_k.bias", D},
        {"attn.linear_v.weight", D * D}, {"attn.linear_v.bias", D}, {"attn.linear_out.weight", D * D}, {"attn.linear_out.bias", D},
        {"attn.linear_pos.weight", D * D}, {"attn.pos_bias_u", D}, {"attn.pos_bias_v", D}, {"norm_mlp.weight", D}, {"norm_mlp.bias", D},
        {"cgmlp.channel_proj1.0.weight", U * D}, {"cgmlp.channel_proj1.0.bias", U}, {"cgmlp.csgu.norm.weight", H}, {"cgmlp.csgu.norm.bias", H},
        {"cgmlp.csgu.conv.weight", Kc * H}, {"cgmlp.csgu.conv.bias", H}, {"cgmlp.channel_proj2.weight", H * D}, {"cgmlp.channel_proj2.bias", D},
        {"depthwise_conv_fusion.weight", Km * 2 * D}, {"depthwise_conv_fusion.bias", 2 * D}, {"merge_proj.weight", 2 * D * D},
        {"merge_proj.bias", D}, {"norm_ff.weight", D}, {"norm_ff.bias", D}, {"feed_forward.w_1.weight", D * F}, {"feed_forward.w_1.bias", F},
        {"feed_forward.w_2.weight", D * F}, {"feed_forward.w_2.bias", D}, {"norm_final.weight", D}, {"norm_final.bias", D}};
    for (std::uint64_t i = 0; i < c.encoder_n_layers; ++i) {
        for (auto [suffix, n] : block) e.emplace_back(fmt::format("encoder.encoders.{}.{}", i, suffix), n);
    }
    e.insert(e.end(), {{"encoder.after_norm.weight", D}, {"encoder.after_norm.bias", D}, {"encoder.global_cmvn.mean", Fd}, {"encoder.global_cmvn.istd", Fd}});
    // Only cn_dialect must store the encoder position table; a multilingual pack may give just the
    // max_ctx scalar. When the table exists, max_ctx already equals its row count, so this entry
    // mainly catches its absence. The decoder table below is required under both schemes.
    if (scheme == DolphinLanguageScheme::CnDialect) e.emplace_back("encoder.embed.pos_enc.pe", c.encoder_max_ctx * D);
    e.insert(e.end(), {{"ctc.ctc_lo.weight", V * D}, {"ctc.ctc_lo.bias", V}, {"decoder.embed.0.weight", V * D}, {"decoder.embed.1.pe", c.decoder_max_ctx * D}});
    for (std::uint64_t j = 0; j < c.decoder_n_layers; ++j) {
        const std::string p = fmt::format("decoder.decoders.{}.", j);
        for (const char* norm : {"norm1", "norm2", "norm3"}) {
            e.emplace_back(p + norm + ".weight", D);
            e.emplace_back(p + norm + ".bias", D);
        }
        for (const char* attn : {"self_attn", "src_attn"}) {
            for (const char* proj : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
                e.emplace_back(fmt::format("{}{}.{}.weight", p, attn, proj), D * D);
                e.emplace_back(fmt::format("{}{}.{}.bias", p, attn, proj), D);
            }
        }
        e.insert(e.end(), {{p + "feed_forward.w_1.weight", Fdec * D}, {p + "feed_forward.w_1.bias", Fdec},
                           {p + "feed_forward.w_2.weight", Fdec * D}, {p + "feed_forward.w_2.bias", D}});
    }
    e.insert(e.end(), {{"decoder.after_norm.weight", D}, {"decoder.after_norm.bias", D}, {"decoder.output_layer.weight", V * D}, {"decoder.output_layer.bias", V}});
    return e;
}

// Sorts by name alone: encoder weights get 0, other weights such as ctc.ctc_lo.weight get 1, and
// everything else, including biases, position tables and the CMVN vectors, gets 5. Normalization
// weights end in .weight too, so they are grouped with the matrices.
std::uint8_t dolphin_tensor_role(std::string_view name) {
    if (!name.ends_with(".weight")) return 5;
    return name.size() > 7 && name.starts_with("encoder.") ? 0 : 1;
}

// Returns nullopt when the pack passes, otherwise the message for the first mismatch. Config and
// scheme come first because the geometry list needs both.
std::optional<std::string> check_dolphin_pack_contract(const GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index) {
    const auto counts = index_element_count(index);
    auto config = read_dolphin_config(metadata, counts);
    if (!config) return registry::runtime_contract_error("dolphin", config.error().to_string());
    auto scheme = parse_dolphin_language_scheme(metadata);
    if (!scheme) return registry::runtime_contract_error("dolphin", scheme.error());
    const auto* tokens = string_array(metadata, kTokensKey);
    if (!tokens) return registry::runtime_tensor_contract_error(fmt::format("dolphin pack is missing the '{}' vocab", kTokensKey));
    // The same vocab_size sizes the CTC and decoder output layers, so equality here gives each
    // output row exactly one token string.
    if (tokens->size() != config->vocab_size) {
        return registry::runtime_tensor_contract_error(fmt::format("dolphin '{}' has {} tokens, expected {} (vocab_size)", kTokensKey, tokens->size(), config->vocab_size));
    }
    // Only listed tensors are looked up, so extra ones in the pack do not fail the check.
    for (const auto& [name, expected] : check_dolphin_weight_geometry(*config, *scheme)) {
        const auto* t = ggml_runtime::find_gguf_tensor_entry(index, name);
        if (!t) return registry::runtime_tensor_contract_error(fmt::format("dolphin missing required runtime tensor '{}'", name));
        // An overflowing shape is compared as 0 elements instead of as a wrapped number that might
        // match by chance.
        const std::uint64_t actual = product(t->dims).value_or(0);
        if (actual != expected) return registry::runtime_tensor_contract_error(fmt::format("dolphin runtime tensor '{}' has {} elements, expected {}", name, actual, expected));
    }
    return std::nullopt;
}

std::optional<std::string> dolphin_runtime_contract_check(const ggml_runtime::RuntimeSource& pack) {
    return ggml_runtime::check_runtime_pack(pack, check_dolphin_pack_contract);
}

// Evaluates to 960 for multilingual and 1360 for cn_dialect, which is also the result when the
// scheme key is absent. An unrecognized scheme is passed on as an error, with no default minimum.
// The factor 7 is the smallest length that two steps of width 3 and stride 2 reduce to one: 7, 3,
// 1.
std::expected<std::uint64_t, std::string> dolphin_audio_minimum(const GgufMetadata& metadata) {
    auto scheme = parse_dolphin_language_scheme(metadata);
    if (!scheme) return std::unexpected(std::move(scheme.error()));
    return 7 * 160 - 160 + (*scheme == DolphinLanguageScheme::CnDialect ? 400 : 0);
}

}  // namespace vestral::models::dolphin
