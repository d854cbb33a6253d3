#pragma once
// What family executors make of a request's options and of their decode: the phrases to bias
// toward, and a transcript whose text stands in at least one segment.
#include <optional>
#include <string>
#include <vector>

#include "decoding/phrase_bias_encoding.h"
#include "registry/executor_interface.h"

namespace vestral::registry {

// The hotwords, each at `boost` or else `default_weight`; none without hotwords.
std::optional<std::vector<decoding::BiasPhrase>> weighted_bias_phrases(const std::optional<std::vector<std::string>>& hotwords,
                                                                       std::optional<float> boost, float default_weight);
// The request's hotwords at the request's boost.
std::optional<std::vector<decoding::BiasPhrase>> requested_bias_phrases(const TranscriptionOptions& options, float default_weight);

// The kernel joins a window's text from its segments: text without any gets one over the clip.
void add_whole_clip_segment(TranscriptionResult& result, float clip_seconds);

}  // namespace vestral::registry
