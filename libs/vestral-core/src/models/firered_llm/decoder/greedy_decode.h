#pragma once
// The FireRed LLM language model on the shared Qwen-style decoder and its greedy decode: the
// prompt's token rows with the speech rows spliced in are prefilled once into a host KV cache of
// the planned capacity, then each generated token runs one step at the next position until
// <|im_end|> or the 512-token budget.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "decoding/mapped_token_embedding.h"
#include "decoding/seq2seq_greedy.h"
#include "ggml_runtime/job_cancel.h"
#include "models/firered_llm/decoder/host_kv.h"
#include "models/firered_llm/decoder/prompt_plan.h"
#include "models/firered_llm/import/executor_error.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "models/qwen_decoder/greedy_step.h"
#include "packs/runtime_source.h"

namespace vestral::models::firered_llm {

inline constexpr float kFireRedLlmRopeBase = 1000000.0f;

struct FireRedLlmDecoderRuntime {
    qwen_decoder::QwenDecoderRuntime decoder;
    decoding::MappedTokenEmbedding embedding;
    FireRedLlmDecoderConfig config;
};

// On the CPU the layers are host copies; on a device they multiply the pack's own loaded tensors.
std::expected<std::unique_ptr<FireRedLlmDecoderRuntime>, FireRedLlmDecoderError> build_firered_llm_decoder_runtime(
    const ggml_runtime::RuntimeSource& source, const FireRedLlmDecoderConfig& config,
    ggml_runtime::GraphBackendKind placement = ggml_runtime::GraphBackendKind::Cpu);

// The shared greedy step under this family's texts: the prompt with its speech rows spliced in is
// prefilled in one graph.
class FireRedLlmDecodeState final : public qwen_decoder::QwenGreedyStepDecoder {
public:
    FireRedLlmDecodeState(FireRedLlmDecoderRuntime& runtime, qwen_decoder::QwenHostKvCache cache, const FireRedLlmPrompt& prompt,
                          std::span<const float> speech_rows);
};

struct FireRedLlmDecodeResult {
    std::vector<std::uint32_t> tokens;
    std::string text;
    decoding::DecodeStopReason stop_reason = decoding::DecodeStopReason::EndToken;  // <|im_end|> or the repeat guard
};

// `speech_rows` holds prompt.speech_rows rows of d_model values; `logical_positions` is the
// planned self-KV span. A failure is the request's Decoder or GreedyDecode error.
std::expected<FireRedLlmDecodeResult, FireRedLlmExecutorError> decode_firered_llm_request(FireRedLlmDecoderRuntime& runtime, const FireRedLlmTokenizer& tokenizer,
                                                                              const FireRedLlmPrompt& prompt, std::span<const float> speech_rows,
                                                                              std::uint64_t logical_positions, const ggml_runtime::JobCancelToken& control);

}  // namespace vestral::models::firered_llm
