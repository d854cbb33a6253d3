#pragma once
// The MiMo-ASR language model on the shared Qwen-style decoder (Qwen2 flavour: q/k/v biases, an
// untied output matrix) with the pack's token embedding left mapped, and its greedy decode state:
// the prompt, its audio rows spliced in, prefilled into the decoder's resident planes (or the
// request's host self-KV cache when the decoder keeps its history on the host), then one step per
// generated token on the decoder's reusable graph.
#include <cstdint>
#include <expected>
#include <string>

#include "decoding/mapped_token_embedding.h"
#include "ggml_runtime/job_cancel.h"
#include "models/mimo_asr/import/pack_metadata.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "models/qwen_decoder/family_loader.h"
#include "models/qwen_decoder/greedy_step.h"
#include "models/qwen_decoder/host_kv_admission.h"
#include "packs/runtime_source.h"

namespace vestral::models::mimo_asr {

inline constexpr const char* kMimoSelfKvHostLabel = "mimo-asr.decoder.self-kv.host";

struct MimoBackbone {
    qwen_decoder::QwenDecoderRuntime decoder;
    decoding::MappedTokenEmbedding embedding;
    float rope_base = 0.0f;
};

using MimoBackboneError = qwen_decoder::QwenFamilyDecoderError;

std::expected<MimoBackbone, MimoBackboneError> load_mimo_backbone(const ggml_runtime::RuntimeSource& source, const MimoLlmConfig& llm,
                                                                  qwen_decoder::BackendClass backend);

std::expected<qwen_decoder::QwenHostKvCacheOwner, std::string> allocate_mimo_self_kv(const MimoBackbone& backbone, std::uint64_t logical_positions);

using MimoBackbonePrompt = qwen_decoder::QwenTokenPrompt;

class MimoDecodeState final : public qwen_decoder::QwenGreedyStepDecoder {
public:
    MimoDecodeState(MimoBackbone& backbone, qwen_decoder::QwenHostKvCache cache, MimoBackbonePrompt prompt, ggml_runtime::JobCancelToken control);
};

}  // namespace vestral::models::mimo_asr
