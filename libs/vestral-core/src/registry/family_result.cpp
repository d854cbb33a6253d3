#include "registry/family_result.h"

namespace vestral::registry {

std::optional<std::vector<decoding::BiasPhrase>> requested_bias_phrases(const TranscriptionOptions& options, float default_weight) {
    if (!options.hotwords) return std::nullopt;
    std::vector<decoding::BiasPhrase> phrases;
    for (const std::string& text : *options.hotwords) phrases.push_back({text, options.hotword_boost.value_or(default_weight)});
    return phrases;
}

void add_whole_clip_segment(TranscriptionResult& result, float clip_seconds) {
    if (result.segments.empty() && !result.text.empty()) result.segments.push_back({.start = 0, .end = clip_seconds, .text = result.text});
}

}  // namespace vestral::registry
