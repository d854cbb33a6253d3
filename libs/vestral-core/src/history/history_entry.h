#pragma once
// One history row as the store hands it out, and the decoding of a row read with
// `kEntryColumns`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/transcript.h"
#include "history/history_body.h"
#include "history/history_error.h"
#include "history/sqlite_db.h"

namespace vestral::history {

enum class HistoryKind : std::uint8_t { File, Live };
enum class HistoryProvenance : std::uint8_t { Recorded, UserInitiated };

std::string_view history_kind_name(HistoryKind kind);
std::string_view history_provenance_name(HistoryProvenance provenance);

struct HistoryEntry {
    std::string id;
    HistoryKind kind = HistoryKind::File;
    std::string model;
    std::uint64_t created_at_unix_seconds = 0;
    std::optional<std::string> source_name;
    // The language the run detected or was given; entries written before it was kept have none.
    std::optional<std::string> language;
    std::optional<float> duration_seconds;
    std::optional<config::ResponseFormat> output_format;
    std::optional<bool> diarization_active;
    std::optional<HistoryProvenance> provenance;
    std::vector<std::string> formats;
    std::string preview;
    std::uint64_t revision = 0;
};

struct HistoryEntryDetail {
    HistoryEntry entry;
    std::string text;
    PersistedTranscriptBody body;
};

inline constexpr std::string_view kEntryColumns =
    "e.id, e.kind, e.model, e.created_at_unix_seconds, e.source_name, e.duration_seconds, e.output_format, "
    "e.diarization_active, e.provenance, e.segments_json, e.preview, e.revision, e.language";
// A column selected after `kEntryColumns` is at this index.
inline constexpr int kEntryColumnCount = 13;

// Fails with `Query` on a column it cannot decode; the body never fails a read. The decoded
// body is handed back through `body` when the caller wants it.
HistoryResult<HistoryEntry> row_to_entry(const SqliteStatement& row, PersistedTranscriptBody* body = nullptr);

}  // namespace vestral::history
