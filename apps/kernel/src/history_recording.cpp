/*
 * Turns a finished transcription into a stored history entry and then applies the retention
 * preference. The preference is read first because Off must stop the work before anything is
 * written. Otherwise an entry is built from the transcript and the caller's details, inserted, and
 * its id handed to the pruning step. Failures end up as log lines, not errors, so a caller sees
 * only an entry or none.
 */
#include "history_recording.h"

#include "common/log_redaction.h"
#include "history/history_retention.h"
#include "history/history_store.h"

namespace vestral::kernel {
namespace {

using config::HistoryRetention;

// None when config.json cannot tell: then nothing is pruned, since a guess could delete entries
// the user chose to keep.
std::optional<HistoryRetention> retention_preference(const std::filesystem::path& home) {
    auto retention = config::load_history_retention(home);
    if (retention) return *retention;
    log_redaction::write_log_line("history: retention preference unreadable, nothing pruned: " + retention.error().to_string());
    return std::nullopt;
}

}  // namespace

// The history routes find the store through the same function, so recorded entries and served ones
// share one folder.
std::filesystem::path history_store_dir(const std::filesystem::path& home) { return home / "history"; }

std::optional<history::HistoryEntry> record_transcript(const std::filesystem::path& home,
                                                       const FinishedTranscript& transcript,
                                                       const RecordedTranscript& what) {
    const std::optional<HistoryRetention> retention = retention_preference(home);
    // An unreadable preference is an empty optional, which does not equal Off, so the entry is
    // still recorded.
    if (retention == HistoryRetention::Off) return std::nullopt;
    history::NewHistoryEntry entry;
    entry.model = what.model;
    entry.text = transcript.text;
    entry.segments = transcript.segments;
    for (const SubtitleCue& cue : transcript.subtitle_cues) entry.subtitle_cues.push_back(cue_segment(cue));
    entry.timeline_quality = transcript.timeline_quality;
    entry.timeline_degraded_reason = transcript.timeline_degraded_reason;
    entry.source_name = what.source_name;
    entry.language = transcript.language;
    entry.duration_seconds = transcript.duration_seconds;
    entry.kind = history::HistoryKind::File;
    entry.diarization_active = transcript.diarized;
    entry.provenance = history::HistoryProvenance::UserInitiated;
    entry.output_format = what.format;
    const auto dir = history_store_dir(home);
    auto inserted = history::insert_history_entry(dir, entry);
    if (!inserted) {
        log_redaction::write_log_line("history: " + inserted.error().text);
        return std::nullopt;
    }
    if (retention) {
        // A failed pruning is only logged: the entry is already stored and is still returned.
        if (auto r = history::apply_history_retention(dir, *retention, inserted->id); !r) {
            log_redaction::write_log_line("history: " + r.error().text);
        }
    }
    return std::move(*inserted);
}

}  // namespace vestral::kernel
