#pragma once
// A timed translation is kept only in its canonical form and only with the identifier of the
// source cues it was made from: "cue-set-" and the SHA-256 of a fixed JSON text of those cues,
// which the front end computes the same way.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "records/derived_text_content.h"

namespace vestral::derived_text {

// The text the cue-set identifier hashes.
std::expected<std::string, std::string> source_cue_set_text(std::string_view timing_basis, std::string_view timeline_quality,
                                                             std::span<const desktop::TimedTranslationCue> cues);
std::expected<std::string, std::string> compute_source_cue_set_id(std::string_view timing_basis, std::string_view timeline_quality,
                                                                  std::span<const desktop::TimedTranslationCue> cues);

// Provenance, languages, cue ids, times, texts, labels and byte budgets, then the identifier.
std::expected<void, std::string> validate_timed_translation_content(const desktop::TimedTranslationContent& content);

}  // namespace vestral::derived_text
