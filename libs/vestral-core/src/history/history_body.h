#pragma once
// The JSON body kept for timed transcripts, the derived format list and the preview.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/transcript.h"
#include "json/record.h"

namespace vestral::history {

enum class TimelineQuality : std::uint8_t { NativeReliable, ForcedAligned, NativeApproximate };

constexpr auto json_variants(TimelineQuality) {
    return std::array<json::Variant<TimelineQuality>, 3>{{{"native_reliable", TimelineQuality::NativeReliable},
                                                          {"forced_aligned", TimelineQuality::ForcedAligned},
                                                          {"native_approximate", TimelineQuality::NativeApproximate}}};
}

struct PersistedTranscriptBody {
    std::vector<config::Segment> segments;
    std::vector<config::Segment> subtitle_cues;
    std::optional<TimelineQuality> timeline_quality;
    std::optional<std::string> timeline_degraded_reason;
    bool operator==(const PersistedTranscriptBody&) const = default;

    // The array form takes the members by position; only `segments` is required in either form.
    static constexpr auto json_record = json::record(
        "PersistedTranscriptBody", json::lenient, json::field("segments", &PersistedTranscriptBody::segments),
        json::field("subtitle_cues", &PersistedTranscriptBody::subtitle_cues, json::defaulted(), json::omit_if_empty),
        json::field("timeline_quality", &PersistedTranscriptBody::timeline_quality, json::defaulted(),
                    json::omit_if_absent),
        json::field("timeline_degraded_reason", &PersistedTranscriptBody::timeline_degraded_reason,
                    json::defaulted(), json::omit_if_absent));

    // A body is stored only when it has something timed to keep.
    bool has_timed_content() const { return !segments.empty() || !subtitle_cues.empty(); }
};

// Never fails: a body that cannot be read (or NULL) is empty; the bare segment array of older
// releases is accepted.
PersistedTranscriptBody decode_persisted_body(const std::optional<std::string>& segments_json);
std::string encode_persisted_body(const PersistedTranscriptBody& body);

// "json", "markdown", "text", plus "srt" and "vtt" when there is timed content; byte order.
std::vector<std::string> derive_history_formats(bool has_timed_segments);
// Whitespace runs collapse to one space; the first 160 Unicode scalar values are kept.
std::string history_preview(std::string_view text);

}  // namespace vestral::history
