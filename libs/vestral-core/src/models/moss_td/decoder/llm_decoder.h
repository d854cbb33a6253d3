#pragma once
// The MOSS language model on the shared Qwen-style decoder (Qwen3 q/k norm, head tied to the
// token embedding), and the shared greedy step over it, the prompt prefilled in chunks of 512.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "decoding/mapped_token_embedding.h"
#include "ggml_runtime/job_cancel.h"
#include "models/moss_td/import/runtime_contract.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "models/qwen_decoder/greedy_step.h"

namespace vestral::models::moss_td {

inline constexpr std::uint64_t kMossTdPrefillChunkRows = 512;

std::expected<qwen_decoder::QwenDecoderRuntime, std::string> load_moss_td_decoder(const ggml_runtime::RuntimeSource& source, const MossTdLlmMetadata& llm,
                                                                                 const ggml_runtime::GraphRunnerOptions& runner);

// `prompt_rows` holds the embedded prompt with the audio rows spliced in; the cache holds
// `positions` rows.
class MossTdStepDecoder final : public qwen_decoder::QwenGreedyStepDecoder {
public:
    MossTdStepDecoder(qwen_decoder::QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding, qwen_decoder::QwenHostKvCache cache,
                      std::vector<float> prompt_rows, float rope_theta, ggml_runtime::JobCancelToken control);
};

}  // namespace vestral::models::moss_td
