#pragma once
// One FireRed AED request decoded greedily: the cross-KV filled from the encoder rows, the shared
// seq2seq loop from <sos> within min(decoder table − 1, encoder frames) tokens, and the text. A
// budget used up gives the partial text with stop reason 2.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "decoding/decode_stop_reason.h"
#include "ggml_runtime/job_cancel.h"
#include "models/firered_aed/decoder/decoder_runtime.h"

namespace vestral::models::firered_aed {

inline constexpr const char* kFireRedAedDecodePolicy = "firered-aed.greedy.seq2seq.v0";

struct FireRedGreedyResult {
    std::string text;
    std::vector<std::uint32_t> token_ids;
    decoding::DecodeStopReason stop_status = decoding::DecodeStopReason::EndToken;
};

// Generation budget: min(decoder_pe_len − 1, encoder frames); both errors are the schedule's.
std::expected<std::uint64_t, std::string> firered_aed_generation_budget(const FireRedConfig& config, std::uint64_t encoder_frames);

// The tokens' text: pieces joined without control and byte pieces, word markers as spaces,
// trimmed; an id outside the table is refused.
std::expected<std::string, std::string> firered_aed_token_text(std::span<const std::string> vocabulary, std::span<const std::uint32_t> ids);

std::expected<FireRedGreedyResult, FireRedAedDecoderError> firered_aed_greedy_decode(FireRedAedDecoderRuntime& runtime, std::span<const std::string> vocabulary,
                                                                                   std::span<const float> encoder_rows, std::uint64_t frames,
                                                                                   const ggml_runtime::JobCancelToken& control);

}  // namespace vestral::models::firered_aed
