#pragma once
// The Granite decode session's own graph runner (32768 nodes), the decoder weights loaded from the
// pack and bound by their checkpoint names, and the optional device token embedding.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "models/granite_speech/decoder/decode_session.h"
#include "packs/runtime_source.h"

namespace vestral::models::granite_speech {

inline constexpr std::uint64_t kGraniteDecoderNodes = 32768;

// The token embedding's name and extents; canonical when [hidden_size, vocab_size].
struct GraniteEmbeddingDescriptor {
    std::string name;
    std::uint64_t ne0 = 0, ne1 = 0;
};

// The host bytes of the bound handle table: one nine-handle record per layer.
std::expected<std::uint64_t, std::string> quote_granite_decoder_handles(std::uint64_t num_hidden_layers);

std::expected<std::unique_ptr<GraniteDecodeSession>, GraniteDecoderError> init_granite_session_runner(
    const GraniteDecoderConfig& config, const ggml_runtime::RuntimeSource& pack, const std::optional<GraniteEmbeddingDescriptor>& embedding,
    ggml_runtime::GraphBackendKind placement, bool device_argmax, bool device_decode);

}  // namespace vestral::models::granite_speech
