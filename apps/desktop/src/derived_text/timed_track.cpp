#include "derived_text/timed_track.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/sha256.h"
#include "common/text.h"
#include "derived_text/text_rules.h"
#include "json/writer.h"

namespace vestral::derived_text {

namespace {

constexpr double kMaxCueSeconds = 8'640'000'000'000.0;
constexpr std::size_t kMaxCues = 4'096;
constexpr std::size_t kMaxCueText = 65'536;
constexpr std::uint64_t kMaxTrackTextBytes = 268'435'456;
constexpr std::uint64_t kMaxTrackMetadataBytes = 67'108'864;

// Whole milliseconds of a cue time, or the time's own error.
std::expected<std::uint64_t, std::string> cue_ms(double seconds, std::string_view label) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaxCueSeconds) {
        return std::unexpected(fmt::format("The timed translation {} is invalid.", label));
    }
    const double ms = seconds * 1000.0;
    if (ms != std::floor(ms)) return std::unexpected(fmt::format("The timed translation {} is not canonical milliseconds.", label));
    return static_cast<std::uint64_t>(ms);
}

bool canonical_label(std::string_view value) {
    return !value.empty() && value.size() <= 160 && value.find('\0') == std::string_view::npos && canonicalize_derived_text(value) == value;
}

bool canonical_cue_text(std::string_view value) {
    return !value.empty() && value.size() <= kMaxCueText && canonicalize_derived_text(value) == value;
}

std::string cue_id(std::string_view cue_set_id, std::size_t number) { return fmt::format("cue-v1-{}-cue-{:04}", cue_set_id, number); }

}  // namespace

std::expected<std::string, std::string> source_cue_set_text(std::string_view timing_basis, std::string_view timeline_quality,
                                                             std::span<const desktop::TimedTranslationCue> cues) {
    json::Writer w;
    w.begin_object();
    w.key("domain"), w.string("vestral.timed_translation.source_cue_set");
    w.key("schema_version"), w.u64(1);
    w.key("timing_basis"), w.string(timing_basis);
    w.key("source_timeline_quality"), w.string(timeline_quality);
    w.key("cues"), w.begin_array();
    for (const auto& cue : cues) {
        auto start = cue_ms(cue.start, "start");
        if (!start) return std::unexpected(std::move(start.error()));
        auto end = cue_ms(cue.end, "end");
        if (!end) return std::unexpected(std::move(end.error()));
        w.begin_array();
        w.u64(*start), w.u64(*end), w.string(cue.source_text);
        if (cue.timing) {
            w.string(cue.timing->start), w.string(cue.timing->end);
        } else {
            w.null(), w.null();
        }
        w.boolean(cue.paragraph_break_before.value_or(false));
        w.end_array();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

std::expected<std::string, std::string> compute_source_cue_set_id(std::string_view timing_basis, std::string_view timeline_quality,
                                                                  std::span<const desktop::TimedTranslationCue> cues) {
    auto text = source_cue_set_text(timing_basis, timeline_quality, cues);
    if (!text) return text;
    Sha256 sha;
    sha.update(*text);
    const Sha256Digest digest = sha.finish();
    return "cue-set-" + hex_lower(digest);
}

std::expected<void, std::string> validate_timed_translation_content(const desktop::TimedTranslationContent& c) {
    const std::string_view set_id = c.source_cue_set_id;
    if (c.schema_version != 1 || !set_id.starts_with("cue-set-") || !is_lower_hex(set_id.substr(std::min<std::size_t>(8, set_id.size())), 64) ||
        (c.timing_basis != "segments" && c.timing_basis != "subtitle_cues") ||
        (c.source_timeline_quality != "forced_aligned" && c.source_timeline_quality != "native_reliable")) {
        return refuse("The timed translation provenance is invalid.");
    }
    for (auto [value, label] : {std::pair{&c.source_cue_set_id, "source cue set id"}, std::pair{&c.source_language, "source language"},
                                std::pair{&c.target_language, "target language"}}) {
        if (!canonical_label(*value)) return std::unexpected(fmt::format("The {} is invalid.", label));
    }
    if (c.cues.empty() || c.cues.size() > kMaxCues) return refuse("The timed translation cue count is invalid.");
    // Each sum is bounded far below 64 bits by the cue count and the per-cue limits.
    std::uint64_t source_bytes = 0, translated_bytes = 0;
    std::uint64_t metadata_bytes = c.timing_basis.size() + c.source_timeline_quality.size() + c.source_language.size() + c.target_language.size() + 72;
    std::int64_t previous_start = -1;
    for (std::size_t i = 0; i < c.cues.size(); ++i) {
        const auto& cue = c.cues[i];
        const std::string id = cue_id(set_id, i + 1);
        if (cue.id != id || cue.source_cue_id != id) return refuse("The timed translation cue ID is invalid.");
        auto start = cue_ms(cue.start, "start");
        if (!start) return std::unexpected(std::move(start.error()));
        auto end = cue_ms(cue.end, "end");
        if (!end) return std::unexpected(std::move(end.error()));
        if (static_cast<std::int64_t>(*start) < previous_start || *end <= *start) return refuse("The timed translation cue timing is invalid.");
        previous_start = static_cast<std::int64_t>(*start);
        if (!canonical_cue_text(cue.source_text)) return refuse("The timed translation source text is invalid.");
        if (!canonical_cue_text(cue.translated_text)) return refuse("The timed translation translated text is invalid.");
        for (auto [value, label] : {std::pair{&cue.speaker_label, "speaker label"}, std::pair{&cue.person_id, "person id"},
                                    std::pair{&cue.snapshot_label, "snapshot label"}}) {
            if (*value && !canonical_label(**value)) return std::unexpected(fmt::format("The timed translation {} is invalid.", label));
            if (*value) metadata_bytes += (*value)->size();
        }
        if (cue.timing && (cue.timing->start != "explicit" || cue.timing->end != "explicit")) {
            return refuse("The timed translation timing provenance is invalid.");
        }
        if (cue.timing) metadata_bytes += cue.timing->start.size() + cue.timing->end.size();
        source_bytes += cue.source_text.size();
        translated_bytes += cue.translated_text.size();
        metadata_bytes += 2 * id.size();
    }
    if (source_bytes > kMaxTrackTextBytes || translated_bytes > kMaxTrackTextBytes || metadata_bytes > kMaxTrackMetadataBytes) {
        return refuse("The timed translation cue byte budget is exceeded.");
    }
    auto computed = compute_source_cue_set_id(c.timing_basis, c.source_timeline_quality, c.cues);
    if (!computed) return std::unexpected(std::move(computed.error()));
    if (*computed != c.source_cue_set_id) return refuse("The timed translation source cue SHA is invalid.");
    return {};
}

}  // namespace vestral::derived_text
