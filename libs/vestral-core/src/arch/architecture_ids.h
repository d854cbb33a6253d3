#pragma once
// The sixteen builtin architecture identifiers and how each publishes streaming partials.
#include <array>
#include <cstdint>
#include <string_view>

namespace vestral::arch {

enum class PartialGranularity : uint8_t { FrameSyncAppend, RevisableSnapshot, UtteranceComplete };
std::string_view partial_granularity_name(PartialGranularity granularity);

struct BuiltinArchitectureId {
    std::string_view id;
    PartialGranularity partial_granularity;
};

inline constexpr std::array<BuiltinArchitectureId, 16> kBuiltinArchitectures{{
    {"cohere-transcribe-conformer-transformer", PartialGranularity::RevisableSnapshot},
    {"whisper-encoder-decoder", PartialGranularity::RevisableSnapshot},
    {"qwen3-asr-encoder-decoder", PartialGranularity::RevisableSnapshot},
    {"parakeet-fastconformer-ctc", PartialGranularity::RevisableSnapshot},
    {"parakeet-fastconformer-tdt", PartialGranularity::RevisableSnapshot},
    {"wav2vec2-ctc", PartialGranularity::RevisableSnapshot},
    {"xasr-zipformer-transducer", PartialGranularity::FrameSyncAppend},
    {"moonshine-encoder-decoder", PartialGranularity::RevisableSnapshot},
    {"dolphin-ebranchformer-ctc-attention", PartialGranularity::RevisableSnapshot},
    {"sensevoice-sanm-ctc", PartialGranularity::RevisableSnapshot},
    {"firered-conformer-aed", PartialGranularity::RevisableSnapshot},
    {"firered-llm-conformer-adapter-qwen2", PartialGranularity::UtteranceComplete},
    {"funasr-nano-sanm-adapter-qwen3", PartialGranularity::UtteranceComplete},
    {"mimo-asr", PartialGranularity::UtteranceComplete},
    {"moss-transcribe-diarize-whisper-qwen3", PartialGranularity::UtteranceComplete},
    {"granite-speech", PartialGranularity::RevisableSnapshot},
}};

// Byte-exact comparison; an identifier that is not builtin streams as RevisableSnapshot.
PartialGranularity builtin_partial_granularity(std::string_view architecture_id);

}  // namespace vestral::arch
