/*
 * Estimates a request's logit count to choose between holding the whole matrix and streaming it,
 * and cuts a flat logits buffer into row views that stay within it.
 */
#include "models/sensevoice/decode_path.h"

#include <algorithm>

#include "common/checked_math.h"

namespace vestral::models::sensevoice {

SenseVoiceDecodePath choose_sensevoice_decode_path(std::uint64_t feature_values, std::uint64_t feature_dim, std::uint64_t vocab_size,
                                                   bool cpu_runner, bool phrase_bias) {
    if (phrase_bias || !cpu_runner) return SenseVoiceDecodePath::FullLogits;
    const std::uint64_t rows = feature_values / std::max<std::uint64_t>(feature_dim, 1);
    const auto with_prompt = checked_add(rows, kSenseVoicePromptRows);
    // An overflow in either step streams. With a vocabulary of 25000, 331 feature rows give 335 *
    // 25000 = 8375000 values and stay whole; 332 give 8400000 and stream.
    const auto values = with_prompt ? checked_mul(*with_prompt, vocab_size) : std::nullopt;
    return values && *values <= kSenseVoiceFullLogitsValues ? SenseVoiceDecodePath::FullLogits : SenseVoiceDecodePath::StreamedGreedy;
}

std::vector<LogitRowView> sensevoice_logit_rows(std::span<const float> logits, std::uint64_t width, std::uint64_t first, std::uint64_t end) {
    std::vector<LogitRowView> out;
    for (std::uint64_t row = first; row < end; ++row) {
        const auto start = checked_mul(row, width);
        // Subtracting avoids an overflow in start + width. Ten values at width 4 yield rows 0 and
        // 1; the partial third is dropped.
        if (!start || *start > logits.size() || width > logits.size() - *start) break;
        out.push_back({*start, width});
    }
    return out;
}

}  // namespace vestral::models::sensevoice
