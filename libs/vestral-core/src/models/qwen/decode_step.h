#pragma once
// The Qwen3-ASR decoder as the greedy driver's step: the first call prefills the prompt ids
// straight into the resident planes from the device token embedding when the decoder has one, else
// the spliced prompt rows into the host key-value cache (chunks of 8 rows on a CPU runner with native grouped-query
// attention, one graph otherwise), seeds the decoder's reusable step graph with it and returns
// the logits of the last prompt position; every later call embeds the last generated id and runs
// one step of that graph at the next position, whose keys and values stay in its planes.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoding/mapped_token_embedding.h"
#include "decoding/seq2seq_greedy.h"
#include "ggml_runtime/job_cancel.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "models/qwen_decoder/greedy_step.h"
#include "models/qwen_decoder/host_kv_cache.h"

namespace vestral::models::qwen {

inline constexpr float kQwen3AsrRopeBase = 1000000.0f;
inline constexpr std::uint64_t kQwen3AsrCpuPrefillChunk = 8;

// Rows of one prefill graph: 8 on a CPU runner deciding native grouped-query attention, all of
// the prompt otherwise.
std::uint64_t qwen3_asr_prefill_chunk_rows(const qwen_decoder::QwenDecoderRuntime& decoder, std::uint64_t prompt_rows);

// The prompt as ids with the encoder rows that replace its audio pads (at `audio_positions`).
using Qwen3AsrTokenPrompt = qwen_decoder::QwenTokenPrompt;

// The greedy loop's failure as the family reports it; a spent budget lists the tokens it made.
std::string fmt_qwen3_asr_greedy_decode_error(const decoding::Seq2SeqGreedyDecodeError& error);

class Qwen3AsrStepDecoder final : public decoding::Seq2SeqGreedyDecoder {
public:
    // `prompt_rows` holds the embedded prompt with the audio rows spliced in.
    Qwen3AsrStepDecoder(qwen_decoder::QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding,
                        qwen_decoder::QwenHostKvCache cache, std::vector<float> prompt_rows, ggml_runtime::JobCancelToken control);
    // A decoder with a device token embedding in resident mode prefills the ids on the device; any
    // other embeds them on the host first.
    Qwen3AsrStepDecoder(qwen_decoder::QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding,
                        qwen_decoder::QwenHostKvCache cache, Qwen3AsrTokenPrompt prompt, ggml_runtime::JobCancelToken control);

    decoding::Seq2SeqStepResult run_decoder_step(const decoding::Seq2SeqStepInput& input) override;

    std::uint64_t prompt_positions() const { return prompt_positions_; }
    const qwen_decoder::QwenHostKvCache& cache() const { return cache_; }

private:
    std::expected<std::vector<float>, std::string> prefill();
    std::expected<std::vector<float>, std::string> prefill_rows();
    std::expected<std::optional<std::vector<float>>, std::string> prefill_token_ids();
    std::expected<void, std::string> embed_prompt_on_host();
    std::string layer_cache_mismatch() const;
    std::expected<void, std::string> check_prefill_rows(std::uint64_t rows) const;
    std::expected<std::vector<float>, std::string> step(std::span<const std::uint32_t> generated);
    std::unexpected<std::string> graph_failed(const ggml_runtime::GgmlCpuGraphError& error);

    qwen_decoder::QwenDecoderRuntime& decoder_;
    const decoding::MappedTokenEmbedding& embedding_;
    qwen_decoder::QwenHostKvCache cache_;
    std::vector<float> prompt_rows_;
    std::optional<Qwen3AsrTokenPrompt> token_prompt_;  // replaced by the rows at most once
    ggml_runtime::JobCancelToken control_;
    std::uint64_t prompt_positions_ = 0;
    bool prefilled_ = false;
    bool canceled_ = false;
};

}  // namespace vestral::models::qwen
