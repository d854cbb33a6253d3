#pragma once
// One Moonshine request decoded greedily: the cross caches filled from the encoder rows, the
// shared seq2seq loop from [bos] over a budget of the runtime's self-attention span (max_ctx − 1
// tokens unless its plan says fewer), and the trimmed text with its one segment of words when
// asked for.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "decoding/decode_stop_reason.h"
#include "decoding/phrase_bias_encoding.h"
#include "ggml_runtime/job_cancel.h"
#include "models/moonshine/decoder.h"
#include "models/moonshine/tokenizer.h"

namespace vestral::models::moonshine {

inline constexpr const char* kMoonshineDecodePolicy = "moonshine.greedy.seq2seq.v1";

struct MoonshineDecodeRequest {
    bool word_timestamps = false;
    float duration_seconds = 0;
    std::optional<std::vector<decoding::BiasPhrase>> phrases;
};

struct MoonshineGreedyResult {
    std::string text;
    std::vector<config::Segment> segments;
    std::vector<std::uint32_t> token_ids;
    decoding::DecodeStopReason stop_status = decoding::DecodeStopReason::EndToken;
};

std::expected<MoonshineGreedyResult, MoonshineGraphError> moonshine_greedy_decode(MoonshineRuntime& runtime, const MoonshineTokenizer& tokenizer,
                                                                                 const MoonshineEncoderOutput& rows, const MoonshineDecodeRequest& request,
                                                                                 const ggml_runtime::JobCancelToken& control);

// The tokens' result as the request wants it: the text trimmed and, when asked, its one segment
// of words timed from the tokens' probabilities.
std::expected<MoonshineGreedyResult, MoonshineGraphError> finish_moonshine_decode(const MoonshineTokenizer& tokenizer, const MoonshineDecodeRequest& request,
                                                                                 MoonshineGreedyResult result, std::span<const float> probabilities);

}  // namespace vestral::models::moonshine
