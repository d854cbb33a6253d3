#pragma once
// A Cohere request decoded greedily on its decoder runtime: the cross cache filled from the
// encoder rows, the shared seq2seq loop stepping the decoder until end-of-text or the token
// budget (the budget is a finish reason, not an error), and the text with its segment.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "decoding/phrase_bias_encoding.h"
#include "decoding/seq2seq_greedy.h"
#include "ggml_runtime/job_cancel.h"
#include "models/cohere/decoder_runtime.h"
#include "models/cohere/encoder_graph.h"
#include "models/cohere/tokenizer.h"

namespace vestral::models::cohere {

inline constexpr const char* kCohereDecodePolicy = "cohere-transcribe.greedy.seq2seq.v1";
inline constexpr std::uint8_t kCohereFinishedOnBudget = 2;

struct CohereDecodeRequest {
    std::span<const std::uint32_t> prompt;
    std::uint32_t end_of_text = 0;
    bool word_timestamps = false;
    float duration_seconds = 0;
    std::optional<std::vector<decoding::BiasPhrase>> phrases;
};

struct CohereDecodeResult {
    std::string text;
    std::vector<std::uint32_t> tokens;
    std::uint8_t finish_reason = 0;
    std::vector<config::Segment> segments;
};

std::string fmt_cohere_greedy_decode_error(const decoding::Seq2SeqGreedyDecodeError& error);

std::expected<CohereDecodeResult, CohereDecoderGraphError> cohere_greedy_decode(CohereDecoderRuntime& runtime, const CohereTokenizer& tokenizer,
                                                                               const CohereDecodeRequest& request, const CohereEncoderRows& rows,
                                                                               const ggml_runtime::JobCancelToken& control);

// The decoded text trimmed, with speaker segments when the prompt asks for them and they were
// generated, else the one plain segment when words were asked for.
std::expected<CohereDecodeResult, CohereDecoderGraphError> finish_cohere_decode(const CohereTokenizer& tokenizer, const CohereDecodeRequest& request,
                                                                               CohereDecodeResult decoded, std::span<const float> probabilities);

}  // namespace vestral::models::cohere
