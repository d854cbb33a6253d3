#pragma once
// The MOSS language model on the shared Qwen-style decoder (Qwen3 q/k norm, head tied to the
// token embedding), and the greedy driver's step over it: the first call prefills the spliced
// prompt rows into the host key-value cache in chunks of 512 and returns the last position's
// logits, every later call decodes the last generated id at the next position.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "decoding/mapped_token_embedding.h"
#include "decoding/seq2seq_greedy.h"
#include "ggml_runtime/job_cancel.h"
#include "models/moss_td/import/runtime_contract.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "models/qwen_decoder/host_kv_cache.h"

namespace vestral::models::moss_td {

inline constexpr std::uint64_t kMossTdPrefillChunkRows = 512;

std::expected<qwen_decoder::QwenDecoderRuntime, std::string> load_moss_td_decoder(const ggml_runtime::RuntimeSource& source, const MossTdLlmMetadata& llm,
                                                                                 const ggml_runtime::GraphRunnerOptions& runner);

class MossTdStepDecoder final : public decoding::Seq2SeqGreedyDecoder {
public:
    // `prompt_rows` holds the embedded prompt with the audio rows spliced in; the cache holds
    // `positions` rows.
    MossTdStepDecoder(qwen_decoder::QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding, qwen_decoder::QwenHostKvCache cache,
                      std::vector<float> prompt_rows, float rope_theta, ggml_runtime::JobCancelToken control);

    decoding::Seq2SeqStepResult run_decoder_step(const decoding::Seq2SeqStepInput& input) override;

private:
    std::expected<std::vector<float>, std::string> prefill();
    std::expected<std::vector<float>, std::string> step(std::span<const std::uint32_t> generated);

    qwen_decoder::QwenDecoderRuntime& decoder_;
    const decoding::MappedTokenEmbedding& embedding_;
    qwen_decoder::QwenHostKvCache cache_;
    std::vector<float> prompt_rows_;
    float rope_theta_;
    ggml_runtime::JobCancelToken control_;
    std::uint64_t prompt_positions_ = 0;
    bool prefilled_ = false;
};

}  // namespace vestral::models::moss_td
