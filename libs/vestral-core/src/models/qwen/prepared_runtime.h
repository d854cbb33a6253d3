#pragma once
// Everything one Qwen3-ASR pack needs to transcribe, built on the thread that then owns it: the
// validated configuration, the tokenizer (none when the pack's cannot load: ids then read as
// decimal text), the mel front end, the audio encoder with its runner, the language-model
// decoder and the mapped token embedding.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "decoding/mapped_token_embedding.h"
#include "models/qwen/audio_encoder.h"
#include "models/qwen/pack_contract.h"
#include "models/qwen/tokenizer.h"
#include "models/qwen_decoder/family_loader.h"
#include "packs/runtime_source.h"

namespace vestral::models::qwen {

extern const qwen_decoder::QwenDecoderFamilyBinding kQwen3AsrDecoderBinding;

struct Qwen3AsrPreparedRuntime {
    Qwen3AsrModelConfig config;
    std::optional<Qwen3AsrTokenizer> tokenizer;
    QwenMelFrontend frontend;
    QwenAudioEncoderConfig encoder_config;
    QwenAudioEncoderWeights encoder_weights;
    QwenAudioEncoderRunner encoder;
    qwen_decoder::QwenDecoderRuntime decoder;
    decoding::MappedTokenEmbedding embedding;
};

// Failures read "builtin qwen prepared runtime build failed: ...".
std::expected<Qwen3AsrPreparedRuntime, std::string> build_qwen3_asr_prepared_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                   ggml_runtime::GraphBackendKind placement,
                                                                                   std::uint64_t cpu_threads);

}  // namespace vestral::models::qwen
