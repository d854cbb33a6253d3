#pragma once
// The history store's operations. Each one validates its arguments, opens its own connection,
// runs inside one transaction that keeps the full-text table in step, and closes again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_entry.h"

namespace vestral::history {

struct NewHistoryEntry {
    std::string model;
    std::string text;
    std::vector<config::Segment> segments;
    std::vector<config::Segment> subtitle_cues;
    std::optional<std::string> source_name;
    std::optional<std::string> language;
    std::optional<std::string> timeline_degraded_reason;
    std::optional<float> duration_seconds;
    HistoryKind kind = HistoryKind::File;
    std::optional<bool> diarization_active;
    std::optional<HistoryProvenance> provenance;
    std::optional<TimelineQuality> timeline_quality;
    std::optional<config::ResponseFormat> output_format;
};

struct ReplacementTranscript {
    std::string text;
    std::vector<config::Segment> segments;
    std::vector<config::Segment> subtitle_cues;
    std::optional<TimelineQuality> timeline_quality;
    std::optional<std::string> timeline_degraded_reason;
};

HistoryResult<void> validate_history_id(std::string_view id);

HistoryResult<HistoryEntry> insert_history_entry(const std::filesystem::path& store_dir, const NewHistoryEntry& entry);
HistoryResult<HistoryEntryDetail> replace_history_entry(const std::filesystem::path& store_dir, std::string_view id,
                                                        std::uint64_t expected_revision,
                                                        const ReplacementTranscript& transcript);
// True when the entry was deleted, false when no entry has the id.
HistoryResult<bool> delete_history_entry(const std::filesystem::path& store_dir, std::string_view id,
                                         std::uint64_t expected_revision);
// Removes entries created before `cutoff_unix_seconds`; returns how many.
HistoryResult<std::uint64_t> prune_history_by_age(const std::filesystem::path& store_dir,
                                                  std::int64_t cutoff_unix_seconds);
// Keeps the newest `keep` entries, in the order they are listed; returns how many went.
// `written`, when given and `keep` is not 0, stays in place of the last of them if it is not one.
HistoryResult<std::uint64_t> prune_history_keep_newest(const std::filesystem::path& store_dir, std::uint64_t keep,
                                                       std::optional<std::string_view> written = std::nullopt);
// Those of `ids` that no entry has, in their order; an id the store could not hold is one of them.
HistoryResult<std::vector<std::string>> absent_history_ids(const std::filesystem::path& store_dir,
                                                           const std::vector<std::string>& ids);
HistoryResult<std::optional<HistoryEntryDetail>> get_history_entry(const std::filesystem::path& store_dir,
                                                                   std::string_view id);

}  // namespace vestral::history
