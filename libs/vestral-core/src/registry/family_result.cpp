/*
 * Small conversions between request options, decoder phrases and the finished transcript, with no
 * state of their own.
 */
#include "registry/family_result.h"

namespace vestral::registry {

std::optional<std::vector<decoding::BiasPhrase>> weighted_bias_phrases(const std::optional<std::vector<std::string>>& hotwords,
                                                                       std::optional<float> boost, float default_weight) {
    if (!hotwords) return std::nullopt;
    // An empty hotword list gives an empty vector, not nullopt. A boost of 0 is kept as 0, since
    // only a missing boost takes the default.
    std::vector<decoding::BiasPhrase> phrases;
    for (const std::string& text : *hotwords) phrases.push_back({text, boost.value_or(default_weight)});
    return phrases;
}

std::optional<std::vector<decoding::BiasPhrase>> requested_bias_phrases(const TranscriptionOptions& options, float default_weight) {
    return weighted_bias_phrases(options.hotwords, options.hotword_boost, default_weight);
}

void add_whole_clip_segment(TranscriptionResult& result, float clip_seconds) {
    // Existing segments are left untouched, so a second call adds nothing.
    if (result.segments.empty() && !result.text.empty()) result.segments.push_back({.start = 0, .end = clip_seconds, .text = result.text});
}

}  // namespace vestral::registry
