/*
 * Turns the metadata keys of a pack into three plain records for encoder, projector and decoder,
 * and supplies the error values and their text. Each record reader first fetches its integers
 * through one shared helper that refuses zeros, and only then tests how the values relate, so the
 * remainder tests never divide by zero. Errors from the generic metadata functions are converted
 * to the Granite type on the way out, which lets callers chain the readers and keep the first
 * failure.
 */
#include "models/granite_speech/import/pack_metadata.h"

#include <fmt/format.h>

#include <array>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/overloaded.h"
#include "packs/declared_layer_counts.h"
#include "packs/pack_metadata.h"

namespace vestral::models::granite_speech {

namespace {

using ggml_runtime::GgufMetadata;
using E = GraniteSpeechPackError;

// N follows from the key array, so keys and values cannot differ in length. If the first key holds
// 0 and the third is absent, the absent key is the one reported.
template <std::size_t N>
std::expected<std::array<std::uint64_t, N>, E> read_positive(const GgufMetadata& metadata, const std::array<std::string_view, N>& keys) {
    // Every key is read before any is checked; the first failure decides.
    FirstFailure<E> read;
    std::array<std::uint64_t, N> values{};
    for (std::size_t i = 0; i < N; ++i) values[i] = read.take([&] { return require_granite_u64(metadata, keys[i]); });
    for (std::size_t i = 0; i < N; ++i) read.require(values[i] != 0, granite_invalid(std::string(keys[i]), "value must be greater than 0"));
    return read.result(values);
}

// Each layer adds its tensors to the list the pack check builds before any lookup.
std::expected<void, E> check_layer_ceiling(std::uint64_t layers, std::string_view key) {
    // The pack check adds 32 entries per encoder layer, so without this limit a declared count of
    // a billion would ask for 32 billion of them.
    return transform_error(ggml_runtime::check_metadata_value_ceiling(layers, ggml_runtime::kPackLayerCeiling, key), granite_pack_error);
}

}  // namespace

// Each variant alternative has its own lambda, so adding an error kind without a text for it fails
// to compile.
std::string fmt_granite_pack_error(const GraniteSpeechPackError& error) {
    return std::visit(Overloaded{
                          [](const E::MissingMetadataKey& e) { return fmt::format("missing required granite-speech metadata key '{}'", e.key); },
                          [](const E::InvalidMetadata& e) { return fmt::format("granite-speech metadata '{}' is invalid: {}", e.key, e.message); },
                          [](const E::ArchitectureMismatch& e) {
                              return fmt::format("granite-speech pack declares architecture '{}', expected '{}'", e.declared, e.expected);
                          },
                          [](const E::MissingTensor& e) { return fmt::format("granite-speech pack is missing required tensor '{}'", e.tensor); },
                          [](const E::TensorShape& e) { return fmt::format("granite-speech tensor '{}' has shape {}: {}", e.tensor, e.shape, e.expectation); },
                      },
                      error.v);
}

// A missing entry keeps only its key, as the formatter supplies the wording. Any other kind
// becomes InvalidMetadata and keeps the message it came with.
GraniteSpeechPackError granite_pack_error(const ggml_runtime::MetadataEntryError& error) {
    if (error.kind == ggml_runtime::MetadataEntryError::Kind::Missing) return {E::MissingMetadataKey{error.key}};
    return {E::InvalidMetadata{error.key, error.message}};
}

GraniteSpeechPackError granite_invalid(std::string key, std::string message) { return {E::InvalidMetadata{std::move(key), std::move(message)}}; }

std::expected<std::uint64_t, GraniteSpeechPackError> require_granite_u64(const GgufMetadata& metadata, std::string_view key) {
    return transform_error(ggml_runtime::require_metadata_u64(metadata, key), granite_pack_error);
}

std::expected<GraniteSpeechEncoderMetadata, GraniteSpeechPackError> read_granite_encoder_metadata(const GgufMetadata& metadata) {
    constexpr std::array<std::string_view, 11> keys{
        "granite_speech.encoder.input_dim",        "granite_speech.encoder.hidden_dim",       "granite_speech.encoder.num_layers",
        "granite_speech.encoder.num_heads",        "granite_speech.encoder.dim_head",         "granite_speech.encoder.feedforward_mult",
        "granite_speech.encoder.conv_kernel_size", "granite_speech.encoder.conv_expansion_factor", "granite_speech.encoder.context_size",
        "granite_speech.encoder.max_pos_emb",      "granite_speech.encoder.output_dim"};
    return and_then(read_positive(metadata, keys), [&](const std::array<std::uint64_t, 11>& x) {
        // The values fill the record by position, in the order its fields are declared. They all
        // have the same type, so reordering keys or fields on one side only would compile and
        // silently swap sizes. The two epsilons are not listed and keep their defaults.
        GraniteSpeechEncoderMetadata m{x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8], x[9], x[10]};
        FirstFailure<E> valid;
        valid.take([&] { return check_layer_ceiling(m.num_layers, keys[2]); });
        // An odd kernel has a centre, so padding can be equal on both sides: 15 takes 7 on each
        // side, while 16 has no even split.
        valid.require(m.conv_kernel_size % 2 != 0,
                      granite_invalid(std::string(keys[6]), fmt::format("conv kernel {} must be odd (symmetric padding)", m.conv_kernel_size)));
        // Equality is allowed: a context_size of 200 passes with a max_pos_emb of 200 or 512 and
        // fails with 199.
        valid.require(m.max_pos_emb >= m.context_size,
                      granite_invalid(std::string(keys[9]),
                                      fmt::format("max_pos_emb {} must be >= context_size {} or the relative-position table indexes out of bounds",
                                                  m.max_pos_emb, m.context_size)));
        return valid.result(m);
    });
}

std::expected<GraniteSpeechProjectorMetadata, GraniteSpeechPackError> read_granite_speech_metadata(const GgufMetadata& metadata) {
    // The second key is the same one the decoder reader uses for its hidden size, so the
    // projector's output width and the decoder width cannot disagree and need no cross-check.
    constexpr std::array<std::string_view, 7> keys{
        "granite_speech.projector.encoder_hidden_size", "granite_speech.decoder.hidden_size",
        "granite_speech.window_size",                   "granite_speech.downsample_rate",
        "granite_speech.projector.num_hidden_layers",   "granite_speech.projector.num_attention_heads",
        "granite_speech.projector.intermediate_size"};
    return and_then(read_positive(metadata, keys), [&](const std::array<std::uint64_t, 7>& x) {
        GraniteSpeechProjectorMetadata m{x[0], x[1], x[2], x[3], x[4], x[5], x[6]};
        FirstFailure<E> valid;
        valid.take([&] { return check_layer_ceiling(m.num_hidden_layers, keys[4]); });
        // The tensor list divides these two to get the query count. 15 by 5 gives 3, but 16 by 5
        // would also be cut to 3, so a remainder is refused here.
        valid.require(m.window_size % m.downsample_rate == 0,
                      granite_invalid(std::string(keys[2]), fmt::format("window_size {} must be a multiple of downsample_rate {}", m.window_size,
                                                                        m.downsample_rate)));
        // No key gives a head width for the Q-Former, so the hidden size must split evenly: 1024
        // over 16 heads leaves 64 each.
        valid.require(m.encoder_hidden_size % m.num_attention_heads == 0,
                      granite_invalid(std::string(keys[5]), fmt::format("encoder_hidden_size {} is not a multiple of num_attention_heads {}",
                                                                        m.encoder_hidden_size, m.num_attention_heads)));
        return valid.result(m);
    });
}

std::expected<GraniteSpeechDecoderMetadata, GraniteSpeechPackError> read_granite_decoder_metadata(const GgufMetadata& metadata) {
    constexpr std::array<std::string_view, 7> keys{
        "granite_speech.decoder.hidden_size",         "granite_speech.decoder.num_hidden_layers", "granite_speech.decoder.num_attention_heads",
        "granite_speech.decoder.num_key_value_heads", "granite_speech.decoder.head_dim",          "granite_speech.decoder.intermediate_size",
        "granite_speech.decoder.vocab_size"};
    auto v = read_positive(metadata, keys);
    if (!v) return std::unexpected(v.error());
    const auto& x = *v;
    GraniteSpeechDecoderMetadata m{x[0], x[1], x[2], x[3], x[4], x[5], x[6]};
    // The layer ceiling and the ratio checks, then the real-valued keys; the first failure decides.
    FirstFailure<E> valid;
    valid.take([&] { return check_layer_ceiling(m.num_hidden_layers, keys[1]); });
    // Each key/value head serves an equal group of query heads: 32 over 8 makes groups of 4, while
    // 32 over 5 leaves a remainder and is refused.
    valid.require(m.num_attention_heads % m.num_key_value_heads == 0,
                  granite_invalid(std::string(keys[3]), fmt::format("num_attention_heads {} is not a multiple of num_key_value_heads {}",
                                                                    m.num_attention_heads, m.num_key_value_heads)));
    // The comparison is strict because ids start at 0: a vocab_size of 100257 ends at id 100256,
    // one short of the stop token.
    valid.require(m.vocab_size > kGraniteStopTokenId,
                  granite_invalid(std::string(keys[6]), fmt::format("vocab_size {} cannot represent the decode stop token id {}", m.vocab_size,
                                                                    kGraniteStopTokenId)));
    // Pairs each key with the address of its field, so one loop can read and store all six. The
    // pointers refer to the local record, which must therefore stay in place until the loop is
    // done.
    const std::pair<std::string_view, float*> reals[] = {
        {"granite_speech.decoder.rms_norm_eps", &m.rms_norm_eps},
        {"granite_speech.decoder.rope_theta", &m.rope_theta},
        {"granite_speech.decoder.attention_multiplier", &m.attention_multiplier},
        {"granite_speech.decoder.embedding_multiplier", &m.embedding_multiplier},
        {"granite_speech.decoder.residual_multiplier", &m.residual_multiplier},
        {"granite_speech.decoder.logits_scaling", &m.logits_scaling},
    };
    for (const auto& [key, field] : reals) {
        *field = valid.take([&] { return transform_error(ggml_runtime::require_metadata_f32(metadata, key), granite_pack_error); });
    }
    // An absent rope_theta imports as 0, which every rotary step would refuse.
    valid.require(m.rope_theta > 0, granite_invalid("granite_speech.decoder.rope_theta", "granite_speech.decoder.rope_theta must be > 0"));
    // The record is copied out only after the loop has stored the reals. The rope_theta test has
    // to follow the loop for the same reason, and it also refuses NaN, which is not greater than
    // 0.
    return valid.result(m);
}

// The narrowing step can fail and reports under the same key. A plain cast would turn 4295067648
// into 100352, exactly the id the pack contract expects.
std::expected<std::uint32_t, GraniteSpeechPackError> read_granite_audio_token_index(const GgufMetadata& metadata) {
    return and_then(require_granite_u64(metadata, "granite_speech.audio_token_index"), [](std::uint64_t v) {
        return transform_error(ggml_runtime::metadata_value_to_u32(v, "granite_speech.audio_token_index"), granite_pack_error);
    });
}

}  // namespace vestral::models::granite_speech
