/*
 * Stores transcript JSON in the local history database and maps stored rows to the view records
 * handed back to the caller. Create and replace each refuse other windows, resolve the home
 * directory, check the size cap and parse the JSON before one store call on `history` under that
 * home. Any failure up to there returns as text with no row written. Create also resolves a media
 * grant, and reads the retention setting twice over: first to decide whether to store at all, then
 * to prune. No state is kept here between calls.
 */
#include "remote_compute/remote_history.h"

#include <cstdio>

#include "config/engine_config.h"
#include "config/paths.h"
#include "history/history_retention.h"
#include "history/history_store.h"
#include "records/derived_values.h"
#include "records/transcript_body_records.h"

namespace vestral::remote_compute {
namespace {

using config::HistoryRetention;

constexpr std::string_view kMainWindowText = "Remote transcript history is only available in the main window.";
constexpr std::string_view kSizeText = "Remote transcript exceeds the local history size limit.";

// The cast goes by numeric value, so both enums must keep the same enumerators in the same order.
// Reordering one would still compile and store the wrong quality. An absent quality stays absent.
std::optional<history::TimelineQuality> stored_quality(const std::optional<desktop::TimelineQuality>& q) {
    if (!q) return std::nullopt;
    return static_cast<history::TimelineQuality>(*q);
}

// Both enum mappings are two-way tests with a fallback: a kind other than Live is shown as File,
// and a provenance other than Recorded as UserInitiated. A new enumerator on the history side
// would fall into those without a compile error.
desktop::HistoryEntryView entry_view(const history::HistoryEntry& e) {
    desktop::HistoryEntryView v;
    v.id = e.id;
    v.kind = e.kind == history::HistoryKind::Live ? desktop::HistoryEntryKind::Live : desktop::HistoryEntryKind::File;
    v.model = e.model;
    v.created_at_unix_seconds = e.created_at_unix_seconds;
    v.source_name = e.source_name;
    v.duration_seconds = e.duration_seconds;
    if (e.output_format) v.output_format = std::string(config::response_format_name(*e.output_format));
    v.diarization_active = e.diarization_active;
    if (e.provenance) {
        v.provenance = *e.provenance == history::HistoryProvenance::Recorded ? desktop::RecordingProvenance::Recorded
                                                                             : desktop::RecordingProvenance::UserInitiated;
    }
    v.formats = e.formats;
    v.preview = e.preview;
    v.revision = e.revision;
    return v;
}

}  // namespace

std::expected<std::optional<desktop::HistoryEntryView>, std::string> remote_transcript_history_create(
    std::string_view window, media_grants::MediaGrantRegistry& grants, const desktop::RemoteHistoryRequest& request) {
    if (window != "main") return std::unexpected(std::string(kMainWindowText));
    auto grant = media_grants::resolve_media_grant(grants, request.grant_id);
    if (!grant) return std::unexpected(grant.error());
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(std::string(config::kHomeDirUnresolved));
    auto retention = config::load_history_retention(*home);
    if (!retention) return std::unexpected(retention.error().to_string());
    // Off is a success with an empty result, not an error. It returns ahead of the size and parse
    // checks, so with history off even an oversized or malformed transcript gives an empty result.
    if (*retention == HistoryRetention::Off) return std::optional<desktop::HistoryEntryView>{};
    // Both limits are inclusive: a transcript of exactly 16777216 bytes passes and one more is
    // refused. Checking before the parse keeps an oversized body from being parsed.
    if (request.transcript_json.size() > kMaxRemoteHistoryTranscriptBytes || request.model.size() > kMaxRemoteHistoryModelBytes) {
        return std::unexpected(std::string(kSizeText));
    }
    auto body = desktop::transcript_body_from_bytes(request.transcript_json);
    if (!body) return std::unexpected(body.error().message);

    history::NewHistoryEntry entry;
    entry.kind = history::HistoryKind::File;
    entry.model = request.model;
    // The name is taken from the resolved grant, not from the request.
    entry.source_name = (*grant)->display_name;
    entry.duration_seconds = desktop::transcript_duration(body->segments, body->subtitle_cues);
    entry.output_format = config::ResponseFormat::VerboseJson;
    // One segment with a speaker is enough. The flag describes the result, not what was asked for,
    // and is false when there are no segments.
    entry.diarization_active = std::any_of(body->segments.begin(), body->segments.end(), [](const config::Segment& s) { return s.speaker.has_value(); });
    entry.provenance = history::HistoryProvenance::Recorded;
    entry.text = body->text;
    entry.segments = body->segments;
    entry.subtitle_cues = body->subtitle_cues;
    entry.timeline_quality = stored_quality(body->timeline_quality);
    entry.timeline_degraded_reason = body->timeline_degraded_reason;
    const std::filesystem::path store = *home / "history";
    // The insert has to come first, because the prune below is given the new row's id.
    auto inserted = history::insert_history_entry(store, entry);
    if (!inserted) return std::unexpected(inserted.error().text);
    // A failed prune does not undo the stored transcript; it is only reported.
    if (auto pruned = history::apply_history_retention(store, *retention, inserted->id); !pruned) {
        std::fprintf(stderr, "Could not prune local remote-transcript history: %s\n", pruned.error().text.c_str());
    }
    return std::optional<desktop::HistoryEntryView>(entry_view(*inserted));
}

std::expected<desktop::HistoryEntryView, std::string> remote_transcript_history_replace(std::string_view window,
                                                                                        const desktop::RemoteHistoryReplaceRequest& request) {
    if (window != "main") return std::unexpected(std::string(kMainWindowText));
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(std::string(config::kHomeDirUnresolved));
    if (request.transcript_json.size() > kMaxRemoteHistoryTranscriptBytes) return std::unexpected(std::string(kSizeText));
    auto body = desktop::transcript_body_from_bytes(request.transcript_json);
    if (!body) return std::unexpected(body.error().message);
    // Create accepts a transcript without timing, a replacement does not; either of the two lists
    // is enough.
    if (body->segments.empty() && body->subtitle_cues.empty()) {
        return std::unexpected(std::string("Refined transcript must include timed segments or subtitle cues."));
    }
    // Filled by position, so the order must follow the fields of ReplacementTranscript.
    history::ReplacementTranscript replacement{body->text, body->segments, body->subtitle_cues, stored_quality(body->timeline_quality),
                                               body->timeline_degraded_reason};
    // The revision goes along with the id to name what is being replaced. Retention is neither
    // read nor applied here, so a row kept earlier can be refined even if the setting is now Off.
    auto replaced = history::replace_history_entry(*home / "history", request.id, request.revision, replacement);
    if (!replaced) return std::unexpected(replaced.error().text);
    return entry_view(replaced->entry);
}

}  // namespace vestral::remote_compute
