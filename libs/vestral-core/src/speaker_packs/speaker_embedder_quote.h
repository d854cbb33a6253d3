#pragma once
// Host-memory quotes of the speaker-embedding and segmentation packs: every tensor counted as f32
// in page-rounded blocks. A pack is accepted when its quote can be computed without overflow.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::speaker_packs {

struct SpeakerEmbeddingError {
    enum class Kind : std::uint8_t { ModelUnavailable, BackendFailed, BatchAborted, AudioTooShort, UnsupportedAudio, Canceled };
    Kind kind;
    std::string text;              // the first three kinds
    std::uint32_t sample_rate = 0;  // UnsupportedAudio
    std::string to_string() const;
};

struct EmbedderWeightsError {
    enum class Kind : std::uint8_t {
        Truncated, HeaderJson, MissingTensor, UnsupportedDtype, DataRange, FloatCount, ShapeMismatch, UnexpectedTensor,
        Other, PackRead
    };
    Kind kind;
    std::string message;  // already rendered
    const std::string& to_string() const { return message; }
    static EmbedderWeightsError other(std::string text) { return {Kind::Other, std::move(text)}; }
};

inline constexpr std::uint64_t kRedimnetWorkingAllocation = 913'408;
std::uint64_t default_embedder_allocation_quote();

std::expected<std::uint64_t, EmbedderWeightsError> quote_speaker_embedder_weights(const ggml_runtime::GgufTensorIndex& index);
std::expected<std::uint64_t, SpeakerEmbeddingError> quote_redimnet_host_bytes(const ggml_runtime::GgufTensorIndex& index);
std::expected<std::uint64_t, SpeakerEmbeddingError> quote_wespeaker_host_bytes(const ggml_runtime::GgufTensorIndex& index);

// The registry's pack checks: none when the pack passes, else the failure text.
std::optional<std::string> check_redimnet_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                        const ggml_runtime::GgufTensorIndex& index);
std::optional<std::string> check_wespeaker_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                         const ggml_runtime::GgufTensorIndex& index);
std::optional<std::string> check_pyannote_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                        const ggml_runtime::GgufTensorIndex& index);

}  // namespace vestral::speaker_packs
