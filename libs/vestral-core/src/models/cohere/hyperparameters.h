/*
 * Defines the value types that carry a pack's geometry and its contract errors. The reader takes
 * GGUF metadata and returns either the full geometry or one error, so a caller gets no half-filled
 * set. The error's factories place their arguments in the slots that suit each kind.
 */
#pragma once
// A Cohere Transcribe pack's geometry: the 19 "cohere_transcribe." metadata keys, read and checked
// once and handed by value to every builder of the family, and the error of the pack's metadata and
// tensor contract.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "packs/gguf_metadata.h"

namespace vestral::models::cohere {

inline constexpr std::string_view kCohereGgufArchitecture = "cohere-transcribe";
inline constexpr std::string_view kCohereModelArchitecture = "cohere-transcribe-conformer-transformer";

// A default-built object holds zeros, which are not usable sizes. The defaulted equality compares
// every field, so two packs are equal only when their whole geometry is.
struct CohereHyperparameters {
    std::uint64_t vocab_size = 0;
    std::uint64_t encoder_n_layers = 0;
    std::uint64_t encoder_d_model = 0;
    std::uint64_t encoder_n_heads = 0;
    std::uint64_t encoder_head_dim = 0;
    std::uint64_t encoder_ffn_dim = 0;
    std::uint64_t encoder_conv_kernel = 0;
    std::uint64_t decoder_n_layers = 0;
    std::uint64_t decoder_d_model = 0;
    std::uint64_t decoder_n_heads = 0;
    std::uint64_t decoder_head_dim = 0;
    std::uint64_t decoder_ffn_dim = 0;
    std::uint64_t decoder_max_ctx = 0;
    std::uint64_t n_mels = 0;
    std::uint64_t n_fft = 0;
    std::uint64_t hop_length = 0;
    std::uint64_t win_length = 0;
    std::uint32_t start_token_id = 0;
    std::uint32_t sample_rate = 0;
    friend bool operator==(const CohereHyperparameters&, const CohereHyperparameters&) = default;
};

struct CoherePackError {
    // The kind decides what the three strings mean. ArchitectureMismatch has no factory here, so
    // code that builds one must fill name and detail itself.
    enum class Kind : std::uint8_t { MissingMetadataKey, InvalidMetadata, ArchitectureMismatch, MissingTensor, InvalidTensorShape };
    Kind kind;
    std::string name;    // key, tensor name, or expected architecture
    std::string detail;  // reason, or the stored architecture
    std::string shape;   // InvalidTensorShape only
    std::string to_string() const;
    friend bool operator==(const CoherePackError&, const CoherePackError&) = default;

    static CoherePackError missing_key(std::string_view key) { return {Kind::MissingMetadataKey, std::string(key), {}, {}}; }
    static CoherePackError invalid(std::string_view key, std::string reason) {
        return {Kind::InvalidMetadata, std::string(key), std::move(reason), {}};
    }
    static CoherePackError missing_tensor(std::string_view name) { return {Kind::MissingTensor, std::string(name), {}, {}}; }
    // The arguments come as shape then reason, while the struct stores detail before shape, so the
    // initialiser swaps them. Both are strings, so a mix-up would still compile.
    static CoherePackError bad_shape(std::string_view name, std::string shape, std::string reason) {
        return {Kind::InvalidTensorShape, std::string(name), std::move(reason), std::move(shape)};
    }
};

std::expected<CohereHyperparameters, CoherePackError> read_cohere_hyperparameters(const ggml_runtime::GgufMetadata& metadata);

// n_fft / 2 + 1
inline std::uint64_t cohere_frequency_bins(const CohereHyperparameters& h) { return h.n_fft / 2 + 1; }

}  // namespace vestral::models::cohere
