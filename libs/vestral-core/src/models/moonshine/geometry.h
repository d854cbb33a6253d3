#pragma once
// The shape of a Moonshine pack read from its metadata: widths, layer counts, the rotary part of
// each head, the decoder's context and its begin and end tokens; with the error shared by the
// metadata and tensor checks, and the stem's frame count for a sample count.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "packs/gguf_metadata.h"

namespace vestral::models::moonshine {

inline constexpr std::string_view kMoonshineArchitecture = "moonshine-encoder-decoder";

struct MoonshineGeometry {
    std::uint64_t vocab_size = 0, d_model = 0, encoder_layers = 0, decoder_layers = 0, n_heads = 0, head_dim = 0, rotary_dim = 0,
                  encoder_ffn_dim = 0, decoder_ffn_dim = 0, max_ctx = 0;
    std::uint32_t bos_token_id = 0, eos_token_id = 0, sample_rate = 0;
    float rope_theta = 0;
};

struct MoonshinePackError {
    enum class Kind : std::uint8_t { MissingMetadata, InvalidMetadata, ArchitectureMismatch, MissingTensor, InvalidTensorShape };
    Kind kind;
    std::string name;    // key, expected architecture or tensor name
    std::string detail;  // reason, found architecture
    std::string shape;
    std::string to_string() const;
};

std::expected<MoonshineGeometry, MoonshinePackError> read_moonshine_geometry(const ggml_runtime::GgufMetadata& metadata);

// Strides 64, 3 and 2 over kernels 127, 7 and 3; below 895 samples no frame comes out.
inline constexpr std::uint64_t kMoonshineMinimumSamples = 127 + 64 * (7 - 1 + 3 * (3 - 1));
std::optional<std::uint64_t> moonshine_encoder_frame_count(std::uint64_t samples);

}  // namespace vestral::models::moonshine
