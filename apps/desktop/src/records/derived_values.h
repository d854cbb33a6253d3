#pragma once
// Values derived from decoded records: the size bound of a timed translation batch and the
// duration of a remote transcript.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "config/transcript.h"
#include "json/record.h"
#include "records/platform_speech_requests.h"

namespace vestral::desktop {

inline constexpr std::size_t kMaxTimedTranslationPayloadBytes = 524'288;

// Fails with "The timed translation payload is too large." when the compact form of the checked
// request exceeds the bound.
std::expected<void, std::string> check_timed_translation_payload(const CueTranslationRequest& request);

// The largest end time that is finite and not negative among segments and subtitle cues.
std::optional<float> transcript_duration(std::span<const config::Segment> segments, std::span<const config::Segment> cues);

}  // namespace vestral::desktop
