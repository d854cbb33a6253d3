/*
 * Reads a source folder's geometry document and decides whether its numbers can describe a model
 * this runtime runs. Parsing and judging are separate calls: the reader returns a filled record,
 * and the validator returns its first complaint as text, or nothing. The validator goes from
 * single values to relations between them, so a later check can divide by a value that an earlier
 * one found to be non-zero.
 */
#include "models/funasr_nano/import/meta_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/file_io.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "json/number_format.h"
#include "pack_import/checkpoint_files.h"
#include "packs/declared_layer_counts.h"

namespace vestral::models::funasr_nano {

namespace {

// Shortest round-trip digits in positional form; a whole number without its ".0".
std::string positional(double v) {
    std::string text = json::format_f64_plain(v);
    // 1000000.0 is shown as 1000000, while 0.5 keeps its fraction.
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

bool multiply_equals(std::uint64_t a, std::uint64_t b, std::uint64_t expected) {
    std::uint64_t product = 0;
    // Overflow counts as a mismatch. Without that test 4 × (2^62 + 128) would wrap to 512 and
    // agree with a d_model of 512.
    return !__builtin_mul_overflow(a, b, &product) && product == expected;
}

// A given value against a runtime constant widened from f32: within 1e-6 × max(1, |constant|).
std::optional<std::string> check_funasr_nano_runtime_constant(std::string_view name, std::optional<double> value, float constant) {
    if (!value) return std::nullopt;
    const double widened = constant;
    // The floor of 1 makes the tolerance absolute for small constants: 1e-5 gets 1e-6, so 1.05e-5
    // passes and 2e-5 is refused. For 1000000 the tolerance is 1.0, so 1000000.5 passes.
    const double tolerance = 1e-6 * std::max(1.0, std::fabs(widened));
    if (!(std::fabs(*value - widened) > tolerance)) return std::nullopt;
    return fmt::format("funasr-nano meta '{}' {} disagrees with the runtime constant {}", name, positional(*value), positional(widened));
}

}  // namespace

std::expected<FunasrNanoMetaJson, pack_import::LocalSourceImportError> read_funasr_nano_meta_json(const std::filesystem::path& folder,
                                                                                                 std::string_view file_name) {
    return pack_import::read_checkpoint_json<FunasrNanoMetaJson>(folder / file_name);
}

std::optional<std::string> validate_funasr_nano_meta(const FunasrNanoMetaJson& m) {
    const std::pair<std::string_view, std::uint64_t> sizes[] = {
        {"enc.n_layers", m.enc.n_layers},     {"enc.tp_blocks", m.enc.tp_blocks},     {"enc.d_model", m.enc.d_model},
        {"enc.n_heads", m.enc.n_heads},       {"enc.head_dim", m.enc.head_dim},       {"enc.ffn_dim", m.enc.ffn_dim},
        {"enc.fsmn_kernel", m.enc.fsmn_kernel}, {"enc.feature_dim", m.enc.feature_dim}, {"adp.n_layers", m.adp.n_layers},
        {"adp.n_heads", m.adp.n_heads},       {"adp.llm_dim", m.adp.llm_dim},         {"adp.encoder_dim", m.adp.encoder_dim},
        {"llm.n_layers", m.llm.n_layers},     {"llm.d_model", m.llm.d_model},         {"llm.n_heads", m.llm.n_heads},
        {"llm.n_kv_heads", m.llm.n_kv_heads}, {"llm.head_dim", m.llm.head_dim},       {"llm.ffn_dim", m.llm.ffn_dim},
        {"llm.vocab_size", m.llm.vocab_size}, {"llm.max_positions", m.llm.max_positions},
    };
    // Runs before the other checks because n_kv_heads is a divisor below, and because a size left
    // at its default of 0 must not get through.
    for (auto [name, value] : sizes) {
        if (value == 0) return fmt::format("funasr-nano meta '{}' must be positive", name);
    }
    // The import lists every layer's tensors before it looks one up.
    const std::pair<std::string_view, std::uint64_t> layers[] = {
        {"enc.n_layers", m.enc.n_layers}, {"enc.tp_blocks", m.enc.tp_blocks}, {"adp.n_layers", m.adp.n_layers}, {"llm.n_layers", m.llm.n_layers}};
    for (auto [name, value] : layers) {
        if (value > ggml_runtime::kPackLayerCeiling) {
            return fmt::format("funasr-nano meta '{}' value {} exceeds the architecture ceiling {}", name, value, ggml_runtime::kPackLayerCeiling);
        }
    }
    // The import fills a token slot for every id below the declared size.
    if (m.llm.vocab_size > decoding::kMaxGgufBpeTokens) {
        return fmt::format("funasr-nano meta 'llm.vocab_size' value {} exceeds the token list ceiling {}", m.llm.vocab_size, decoding::kMaxGgufBpeTokens);
    }
    // The encoder's heads must split its width exactly, as 4 heads of 128 do for 512.
    if (!multiply_equals(m.enc.n_heads, m.enc.head_dim, m.enc.d_model)) {
        return fmt::format("funasr-nano enc n_heads {} * head_dim {} != d_model {}", m.enc.n_heads, m.enc.head_dim, m.enc.d_model);
    }
    // An odd kernel has a centre frame, so both sides get the same padding: 11 leaves 5 and 5.
    if (m.enc.fsmn_kernel % 2 == 0) return fmt::format("funasr-nano enc fsmn_kernel {} must be odd (mirrored padding)", m.enc.fsmn_kernel);
    // Each key/value head serves an equal group of query heads: 16 over 8 gives groups of 2, while
    // 16 over 6 is refused.
    if (m.llm.n_heads % m.llm.n_kv_heads != 0) {
        return fmt::format("funasr-nano llm n_heads {} is not divisible by n_kv_heads {}", m.llm.n_heads, m.llm.n_kv_heads);
    }
    if (auto e = check_funasr_nano_runtime_constant("enc.layer_norm_eps", m.enc.layer_norm_eps, 1e-5f)) return e;
    if (auto e = check_funasr_nano_runtime_constant("llm.rope_theta", m.llm.rope_theta, 1000000.0f)) return e;
    if (auto e = check_funasr_nano_runtime_constant("llm.rms_norm_eps", m.llm.rms_norm_eps, 1e-6f)) return e;
    // The adaptor sits between the two models, so the width it takes must be the encoder's and the
    // width it gives must be the decoder's.
    if (m.adp.encoder_dim != m.enc.d_model) return fmt::format("funasr-nano adp.encoder_dim {} != enc.d_model {}", m.adp.encoder_dim, m.enc.d_model);
    if (m.adp.llm_dim != m.llm.d_model) return fmt::format("funasr-nano adp.llm_dim {} != llm.d_model {}", m.adp.llm_dim, m.llm.d_model);
    return std::nullopt;
}

}  // namespace vestral::models::funasr_nano
