#pragma once
// The MiMo-ASR language model on the shared Qwen-style decoder (Qwen2 flavour: q/k/v biases, an
// untied output matrix) with the pack's token embedding left mapped, and its greedy decode state:
// the prompt, its audio rows spliced in, prefilled into the decoder's resident planes (or the
// request's host self-KV cache when the decoder keeps its history on the host), then one step per
// generated token on the decoder's reusable graph.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "decoding/mapped_token_embedding.h"
#include "decoding/seq2seq_greedy.h"
#include "ggml_runtime/job_cancel.h"
#include "models/mimo_asr/import/pack_metadata.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "models/qwen_decoder/family_loader.h"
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

// The prompt, the audio rows (d_model each) and the prompt positions they replace.
struct MimoBackbonePrompt {
    std::vector<std::uint32_t> ids;
    std::vector<float> audio_rows;
    std::vector<std::uint64_t> audio_positions;
};

class MimoDecodeState final : public decoding::Seq2SeqGreedyDecoder {
public:
    MimoDecodeState(MimoBackbone& backbone, qwen_decoder::QwenHostKvCache& cache, MimoBackbonePrompt prompt, ggml_runtime::JobCancelToken control);
    decoding::Seq2SeqStepResult run_decoder_step(const decoding::Seq2SeqStepInput& input) override;

private:
    std::expected<std::vector<float>, MimoBackboneError> prefill();
    std::expected<std::vector<float>, MimoBackboneError> step(std::uint32_t token, std::uint64_t position);

    MimoBackbone& backbone_;
    qwen_decoder::QwenHostKvCache& cache_;
    std::optional<MimoBackbonePrompt> pending_;
    ggml_runtime::JobCancelToken control_;
    std::uint64_t prompt_length_ = 0;
    bool canceled_ = false;
};

}  // namespace vestral::models::mimo_asr
