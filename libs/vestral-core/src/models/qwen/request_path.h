#pragma once
// One Qwen3-ASR request on a prepared runtime: log-mel features, the audio encoder, the ChatML
// prompt with the encoder rows spliced over its audio pads, greedy decoding within the
// generation budget, the text after the "<asr_text>" marker and, when asked, words spread over
// the window.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "decoding/decode_stop_reason.h"
#include "ggml_runtime/job_cancel.h"
#include "models/qwen/execution_error.h"
#include "models/qwen/prepared_runtime.h"
#include "registry/executor_interface.h"

namespace vestral::models::qwen {

inline constexpr const char* kQwen3AsrDecodePolicy = "qwen3-asr.greedy.seq2seq.v1";
inline constexpr float kQwen3AsrPhraseBoost = 2.0f;  // a hotword's weight when the request names none

struct Qwen3AsrRequestResult {
    std::string text;
    std::vector<config::WordTimestamp> words;
    std::vector<std::uint32_t> tokens;
    decoding::DecodeStopReason stop_reason = decoding::DecodeStopReason::EndToken;  // the end token or the repeat guard
};

// The log-mel features of a window, and the audio encoder's rows for them.
std::expected<QwenLogMel, Qwen3AsrExecutionError> qwen3_asr_features(const Qwen3AsrHostRuntime& host, std::span<const float> samples);
std::expected<QwenAudioEncoderOutput, Qwen3AsrExecutionError> run_qwen3_asr_encoder(const Qwen3AsrHostRuntime& host,
                                                                                   QwenAudioEncoderRunner& encoder, const QwenLogMel& features);

// The decode half of a request of `samples` samples: the prompt around the encoder rows, the
// checks before decoding, the greedy decode on `llm` and the words. `plan`, when the request
// carries one, must hold the cache positions the request measures.
std::expected<Qwen3AsrRequestResult, Qwen3AsrExecutionError> decode_qwen3_asr_request(const Qwen3AsrHostRuntime& host,
                                                                                     qwen_decoder::QwenDecoderRuntime& llm, std::uint64_t samples,
                                                                                     QwenAudioEncoderOutput encoded,
                                                                                     const registry::TranscriptionOptions& options,
                                                                                     const ggml_runtime::JobCancelToken& control,
                                                                                     const registry::DecoderStatePlan* plan = nullptr);

}  // namespace vestral::models::qwen
