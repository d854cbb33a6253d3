/*
 * Turns a pack's Whisper metadata into checked numbers, and guards the decoder with two later sets
 * of checks. read_whisper_gguf_metadata fills a WhisperGgufMetadata, tests it and returns it or an
 * error, and whisper_gguf_dims repacks such a result. check_whisper_decoder_config compares a
 * decoder configuration with the input shape and the pack's layer count;
 * check_whisper_decoder_plan compares a plan with the bound weights. The three checking functions
 * share no state: each collects its checks in a local FirstFailure. The order of the checks
 * matters, because later ones divide by values that earlier ones test.
 */
#include "models/whisper/import/hparams.h"

#include <cmath>
#include <span>

#include <fmt/format.h>

#include "audio_frontend/mel_filterbank.h"
#include "common/first_failure.h"
#include "packs/declared_layer_counts.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/pack_metadata.h"

namespace vestral::models::whisper {

namespace {

using ggml_runtime::MetadataEntryError;

// Builds the Invalid kind, used here for values that were read but break a rule, and keeps the key
// apart from the text.
MetadataEntryError invalid(std::string_view key, std::string message) {
    return MetadataEntryError{MetadataEntryError::Kind::Invalid, std::string(key), std::move(message)};
}

std::expected<std::uint64_t, MetadataEntryError> optional_u64(const ggml_runtime::GgufMetadata& m, std::string_view key, std::uint64_t fallback) {
    // A value of another stored type counts as absent, like a missing key.
    auto v = ggml_runtime::require_import_u64_entry(m, key);
    if (v) return *v;
    // The fallback answers errors of kind Missing and no others, so a different failure reaches
    // the caller instead of turning into a default id.
    if (v.error().kind == MetadataEntryError::Kind::Missing) return fallback;
    return std::unexpected(v.error());
}

}  // namespace

std::expected<WhisperGgufMetadata, MetadataEntryError> read_whisper_gguf_metadata(const ggml_runtime::GgufMetadata& m) {
    FirstFailure<MetadataEntryError> read;
    const std::string arch = read.take([&] { return ggml_runtime::require_metadata_string(m, "general.architecture"); });
    read.refuse_if(arch != "whisper", [&] { return invalid("general.architecture", fmt::format("expected 'whisper', got '{}'", arch)); });
    WhisperGgufMetadata out;
    // Pairs each key with the address of its field in `out`, so one table drives the reads, the
    // positivity test and the block count ceiling. The two block counts must stay first, because
    // the ceiling loop takes the first two rows. mels_count is not in the table and has its own
    // lines below.
    const std::pair<std::string_view, std::uint64_t*> required[] = {
        {"whisper.encoder.block_count", &out.encoder_block_count},
        {"whisper.decoder.block_count", &out.decoder_block_count},
        {"whisper.encoder.embedding_length", &out.encoder_embedding_length},
        {"whisper.encoder.attention.head_count", &out.encoder_head_count},
        {"whisper.encoder.context_length", &out.encoder_context_length},
        {"whisper.decoder.embedding_length", &out.decoder_embedding_length},
        {"whisper.decoder.attention.head_count", &out.decoder_head_count},
        {"whisper.decoder.context_length", &out.decoder_context_length},
        {"whisper.vocab_size", &out.vocab_size},
    };
    for (const auto& [key, field] : required) *field = read.take([&] { return ggml_runtime::require_metadata_u64(m, key); });
    std::uint64_t sot = 0, eot = 0;
    // The ids are read as 64-bit values and narrowed to 32 bits in a separate step that can fail
    // under its key, where a plain assignment would silently cut off the high bits.
    sot = read.take([&] { return optional_u64(m, "tokenizer.ggml.sot_token_id", 50258); });
    eot = read.take([&] { return optional_u64(m, "tokenizer.ggml.eot_token_id", 50257); });
    out.mels_count = read.take([&] { return ggml_runtime::require_metadata_u64(m, "whisper.encoder.mels_count"); });
    out.sot_token_id = read.take([&] { return ggml_runtime::metadata_value_to_u32(sot, "tokenizer.ggml.sot_token_id"); });
    out.eot_token_id = read.take([&] { return ggml_runtime::metadata_value_to_u32(eot, "tokenizer.ggml.eot_token_id"); });
    // A stored 0 is a readable number, so the reads above do not stop it. This pass does, and the
    // modulo tests at the end rely on it for their divisors.
    for (const auto& [key, field] : required) read.then([&] { return ggml_runtime::require_positive_metadata_value(*field, key); });
    read.then([&] { return ggml_runtime::require_positive_metadata_value(out.mels_count, "whisper.encoder.mels_count"); });
    // Every request makes a mel filter of 201 values a band, far more than the conv1 weights hold.
    read.then([&] { return ggml_runtime::check_metadata_value_ceiling(out.mels_count, audio_frontend::kMaxMelBands, "whisper.encoder.mels_count"); });
    // Each block adds its tensors to the list the pack check builds before any lookup.
    for (const auto& [key, field] : std::span(required).first(2)) {
        read.then([&] { return ggml_runtime::check_metadata_value_ceiling(*field, ggml_runtime::kPackLayerCeiling, key); });
    }
    // The head counts are known positive once nothing has failed.
    read.refuse_if(read && out.encoder_embedding_length % out.encoder_head_count != 0, [&] {
            return invalid("whisper.encoder.attention.head_count",
                           fmt::format("whisper.encoder.embedding_length {} must be divisible by whisper.encoder.attention.head_count {}",
                                       out.encoder_embedding_length, out.encoder_head_count));
        })
        .refuse_if(read && out.decoder_embedding_length % out.decoder_head_count != 0, [&] {
            return invalid("whisper.decoder.attention.head_count",
                           fmt::format("whisper.decoder.embedding_length {} must be divisible by whisper.decoder.attention.head_count {}",
                                       out.decoder_embedding_length, out.decoder_head_count));
        });
    return std::move(read).result(std::move(out));
}

WhisperGgufDims whisper_gguf_dims(const WhisperGgufMetadata& m) {
    // The values are placed by position and all ten sources have the same 64-bit type, so swapping
    // two of them would still compile. The order has to follow WhisperGgufDims, and it differs
    // from the field order of WhisperGgufMetadata.
    return {m.encoder_block_count,    m.encoder_embedding_length, m.encoder_head_count,       m.mels_count,
            m.encoder_context_length, m.decoder_block_count,      m.decoder_embedding_length, m.decoder_head_count,
            m.decoder_context_length, m.vocab_size};
}

std::expected<void, WhisperDecoderBindingError> check_whisper_decoder_config(const WhisperDecoderConfig& c, const WhisperDecoderInputShape& s,
                                                                            std::uint64_t pack_layer_count, std::string_view seam_name,
                                                                            std::uint64_t seam_resolved_tensors) {
    using E = WhisperDecoderBindingError;
    // Returns a callable, so the error is built when a check asks for it. It captures the bare
    // pointer, which suits the string literals passed here but would dangle for the text of a
    // temporary string.
    auto shape_error = [](const char* message) { return [message] { return E::input_shape(message); }; };
    FirstFailure<E> checked;
    // Each condition in this chain is evaluated even after an earlier check has failed, which is
    // why the divisibility test repeats the zero check on decoder_attention_heads: without it, 0
    // heads would mean a division by zero. max_target_positions needs no zero test, since a
    // token_count of 1 already exceeds 0. A token_count equal to the maximum passes.
    checked.refuse_if(s.token_count == 0, shape_error("token_count must be > 0"))
        .refuse_if(s.encoder_frames == 0, shape_error("encoder_frames must be > 0"))
        .refuse_if(s.hidden_size == 0, shape_error("hidden_size must be > 0"))
        .refuse_if(c.decoder_hidden_size == 0, shape_error("decoder_hidden_size must be > 0"))
        .refuse_if(s.hidden_size != c.decoder_hidden_size, [&] {
            return E::input_shape(fmt::format("input hidden_size={} does not match whisper.decoder.embedding_length={}", s.hidden_size, c.decoder_hidden_size));
        })
        .refuse_if(c.decoder_layers == 0, shape_error("decoder_layers must be > 0"))
        .refuse_if(c.decoder_layers != pack_layer_count, [&] { return E::layer_count(c.decoder_layers, pack_layer_count); })
        .refuse_if(c.decoder_attention_heads == 0, shape_error("decoder_attention_heads must be > 0"))
        .refuse_if(c.decoder_attention_heads != 0 && s.hidden_size % c.decoder_attention_heads != 0, [&] {
            return E::input_shape(
                fmt::format("decoder_hidden_size {} must be divisible by decoder_attention_heads {}", c.decoder_hidden_size, c.decoder_attention_heads));
        })
        .refuse_if(s.token_count > c.max_target_positions,
                   [&] { return E::input_shape(fmt::format("token_count {} exceeds max_target_positions {}", s.token_count, c.max_target_positions)); })
        .refuse_if(c.vocab_size == 0, shape_error("vocab_size must be > 0"))
        .refuse_if(seam_resolved_tensors == 0, [&] {
            return E::unsupported("decoder.tensor_materialization", fmt::format("materialization seam '{}' resolved no tensors", seam_name));
        });
    return std::move(checked).result();
}

std::expected<void, WhisperDecoderGraphError> check_whisper_decoder_plan(std::uint64_t weights_attention_heads, const WhisperDecoderPlan& plan) {
    using K = WhisperDecoderGraphError::Kind;
    auto invalid_input = [](std::string message) { return WhisperDecoderGraphError{K::InputInvalid, std::move(message), {}}; };
    FirstFailure<WhisperDecoderGraphError> checked;
    // The zero test keeps a plan and weights that both hold 0 heads from passing as a match. For
    // the epsilon, isfinite refuses infinities and NaN, and the negated comparison refuses zero
    // and negative values, so the default 1e-5 passes and 0 does not.
    checked.refuse_if(plan.attention_heads == 0, [&] { return invalid_input("attention_heads must be > 0"); })
        .refuse_if(plan.attention_heads != weights_attention_heads,
                   [&] { return invalid_input(fmt::format("attention_heads mismatch: config={} plan={}", plan.attention_heads, weights_attention_heads)); })
        .refuse_if(!std::isfinite(plan.layer_norm_epsilon) || !(plan.layer_norm_epsilon > 0.0f),
                   [&] { return invalid_input("layer_norm_epsilon must be finite and > 0"); });
    return std::move(checked).result();
}

}  // namespace vestral::models::whisper
