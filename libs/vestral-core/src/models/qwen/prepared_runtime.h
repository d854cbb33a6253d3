#pragma once
// What one Qwen3-ASR pack needs to transcribe. The host half (the validated configuration, the
// tokenizer (none when the pack's cannot load: ids then read as decimal text), the mel front end,
// the audio encoder's weights and the mapped token embedding) is built once and shared; the
// device half (the audio encoder's runner, new_qwen_audio_encoder_runner, and the language-model
// decoder) is built on the thread that then owns it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "decoding/mapped_token_embedding.h"
#include "models/qwen/audio_encoder.h"
#include "models/qwen/pack_contract.h"
#include "models/qwen/tokenizer.h"
#include "models/qwen_decoder/family_loader.h"
#include "packs/runtime_source.h"
#include "registry/builtin_prepared_runtime_error.h"

namespace vestral::models::qwen {

extern const qwen_decoder::QwenDecoderFamilyBinding kQwen3AsrDecoderBinding;

struct Qwen3AsrHostRuntime {
    Qwen3AsrModelConfig config;
    std::optional<Qwen3AsrTokenizer> tokenizer;
    QwenMelFrontend frontend;
    QwenAudioEncoderConfig encoder_config;
    QwenAudioEncoderWeights encoder_weights;
    decoding::MappedTokenEmbedding embedding;
    qwen_decoder::QwenDecoderContractGeometry decoder_geometry;
};

// Its failures are the registry's Qwen build failure around the failing stage's text.
std::expected<Qwen3AsrHostRuntime, registry::BuiltinPreparedRuntimeError> build_qwen3_asr_host_runtime(const ggml_runtime::RuntimeSource& source);
// The decoder multiplies the pack's own tensors, loaded on its runner; with `graph_logits` its
// logits head runs on that runner too; `lora` adds an adapter's low-rank pairs to the projections.
// Its failures are the loader's own.
std::expected<qwen_decoder::QwenDecoderRuntime, qwen_decoder::QwenFamilyDecoderError> build_qwen3_asr_decoder(
    const ggml_runtime::RuntimeSource& source, const Qwen3AsrHostRuntime& host, ggml_runtime::GraphBackendKind placement,
    std::uint64_t cpu_threads, bool graph_logits, std::span<const qwen_decoder::QwenLoraTarget> lora = {});

// Bytes the host half keeps: the front end's tables (as reserved), the tokenizer, the encoder
// weights it copied and the token embedding; an overflow names its term.
std::expected<std::uint64_t, std::string> qwen3_asr_host_runtime_retained_bytes(const Qwen3AsrHostRuntime& host);

}  // namespace vestral::models::qwen
