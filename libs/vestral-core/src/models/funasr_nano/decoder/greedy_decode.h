#pragma once
// A FunASR-Nano request's decode on the shared Qwen3 decoder: the prompt prefilled in one pass
// with the adaptor's rows spliced over its placeholders, then one token per step over the
// request's host key-value cache, greedily until <|im_end|> or 512 generated tokens.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "decoding/mapped_token_embedding.h"
#include "decoding/seq2seq_greedy.h"
#include "ggml_runtime/job_cancel.h"
#include "models/funasr_nano/decoder/prompt.h"
#include "models/funasr_nano/import/executor_error.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "models/qwen_decoder/greedy_step.h"
#include "models/qwen_decoder/host_kv_admission.h"

namespace vestral::models::funasr_nano {

inline constexpr float kFunasrNanoRopeBase = 1000000.0f;
inline constexpr std::uint64_t kFunasrNanoGenerationBudget = 512;
inline constexpr std::string_view kFunasrNanoDecodePolicy = "funasr-nano.greedy.seq2seq.v0";

struct FunasrNanoDecodeJob {
    FunasrNanoPromptTokens prompt;
    std::vector<float> audio_rows;  // prompt.audio_length rows of d_model
    std::uint64_t planned_positions = 0;  // the cache capacity: prompt + 511
};

// The shared greedy step under this family's texts, the prompt prefilled in one graph.
class FunasrNanoStepDecoder final : public qwen_decoder::QwenGreedyStepDecoder {
public:
    FunasrNanoStepDecoder(qwen_decoder::QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding,
                          qwen_decoder::QwenHostKvCache cache, const FunasrNanoDecodeJob& job);
};

// The host bytes a built decoder keeps: its layer-handle table, its logits head and its token embedding.
std::expected<std::uint64_t, std::string> quote_funasr_nano_logits_and_embedding(const qwen_decoder::QwenDecoderRuntime& decoder,
                                                                                 const decoding::MappedTokenEmbedding& embedding);

std::expected<decoding::Seq2SeqGreedyOutput, FunasrNanoExecutorError> decode_funasr_nano_request(qwen_decoder::QwenDecoderRuntime& decoder,
                                                                                    const decoding::MappedTokenEmbedding& embedding,
                                                                                    const FunasrNanoPackTokenizer& tokenizer, FunasrNanoDecodeJob job,
                                                                                    const ggml_runtime::JobCancelToken& control);

}  // namespace vestral::models::funasr_nano
