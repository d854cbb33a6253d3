#pragma once
// The error of the whole MiMo-ASR family: which stage failed and its text.
#include <cstdint>
#include <string>
#include <string_view>

namespace vestral::models::mimo_asr {

inline constexpr std::string_view kMimoAdapterId = "ggml-family-mimo-asr-runtime-v1";
inline constexpr std::string_view kMimoExecutorId = "mimo-asr.ggml-executor.v0";
inline constexpr std::string_view kMimoStreamingExecutorId = "mimo-asr-ggml-snapshot-streaming-executor-v1";
inline constexpr std::string_view kMimoDecodePolicy = "mimo-asr.greedy.seq2seq.v0";
inline constexpr float kMimoChunkCapSeconds = 30.0f;

struct MimoExecutorError {
    enum class Kind : std::uint8_t {
        AdapterMismatch, MetadataContract, Tokenizer, AudioTooLong, MelFrontend, AudioTokenizer, RvqEncode, InputLocal, DecodePrompt,
        PromptSplice, DecoderStateCapacity, BackboneDecoder, GreedyDecode, RuntimeOwnership
    };
    Kind kind;
    std::string text;    // AdapterMismatch: the request's adapter
    std::string role{};  // RuntimeOwnership
    float duration = 0;  // AudioTooLong
    std::string to_string() const;
};

}  // namespace vestral::models::mimo_asr
