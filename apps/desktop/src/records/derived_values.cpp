/*
 * Measures a translation request by serialising it, and finds a transcript's duration from the end
 * times of its parts.
 */
#include "records/derived_values.h"

#include <cmath>

namespace vestral::desktop {

std::expected<void, std::string> check_timed_translation_payload(const CueTranslationRequest& request) {
    // The bound counts bytes of the JSON text, keys and escapes included; exactly 524,288 still
    // passes.
    if (json::to_text(request).size() > kMaxTimedTranslationPayloadBytes) {
        return std::unexpected(std::string("The timed translation payload is too large."));
    }
    return {};
}

std::optional<float> transcript_duration(std::span<const config::Segment> segments, std::span<const config::Segment> cues) {
    std::optional<float> longest;
    // Total order: +0 ranks above -0.
    auto consider = [&](float end) {
        // Unusable ends are skipped, not treated as errors: segment ends of 1.5, NaN and -1 with a
        // cue end of 2.0 give 2.0. If nothing qualifies, the result stays empty and is not 0.
        if (!std::isfinite(end) || end < 0) return;
        if (!longest || end > *longest || (end == *longest && std::signbit(*longest) && !std::signbit(end))) longest = end;
    };
    for (const auto& s : segments) consider(s.end);
    for (const auto& c : cues) consider(c.end);
    return longest;
}

}  // namespace vestral::desktop
