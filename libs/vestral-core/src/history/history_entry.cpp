/*
 * Converts one row of the history table into a HistoryEntry. Each column's storage class is
 * checked before its value is used, and the first mismatch ends the conversion with an error
 * naming the column. The stored segments are decoded on the way, because the list of formats
 * depends on whether they hold timed content.
 */
#include "history/history_entry.h"

#include <fmt/format.h>

namespace vestral::history {

namespace {

// Positions in the selected row, so a query passed to row_to_entry must return its columns in this
// order.
enum Column : int {
    kId,
    kKind,
    kModel,
    kCreatedAt,
    kSourceName,
    kDuration,
    kOutputFormat,
    kDiarization,
    kProvenance,
    kSegmentsJson,
    kPreview,
    kRevision,
    kLanguage,
};

// Same order as Column, used for error messages. The assertion below checks the count but not the
// order.
constexpr std::string_view kColumnNames[] = {
    "id",         "kind",          "model",   "created_at_unix_seconds", "source_name", "duration_seconds",
    "output_format", "diarization_active", "provenance", "segments_json", "preview", "revision", "language"};
static_assert(std::size(kColumnNames) == kEntryColumnCount);

std::string_view storage_class(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// An integer in the second column reads "Invalid column type Integer at index: 1, name: kind".
HistoryStoreError wrong_type(const SqliteStatement& row, int column) {
    return HistoryStoreError::query(fmt::format("Invalid column type {} at index: {}, name: {}",
                                                storage_class(row.column_type(column)), column,
                                                kColumnNames[column]));
}

HistoryResult<std::string> required_text(const SqliteStatement& row, int column) {
    // SQLite converts values on request, so without this test a number would quietly come back as
    // text.
    if (row.column_type(column) != SQLITE_TEXT) return std::unexpected(wrong_type(row, column));
    return row.column_text(column);
}

HistoryResult<std::optional<std::string>> optional_text(const SqliteStatement& row, int column) {
    const int type = row.column_type(column);
    // NULL is a valid absent value here, unlike in required_text; any other non-text class is
    // still an error.
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_TEXT) return std::unexpected(wrong_type(row, column));
    return row.column_text(column);
}

HistoryResult<std::int64_t> required_integer(const SqliteStatement& row, int column) {
    if (row.column_type(column) != SQLITE_INTEGER) return std::unexpected(wrong_type(row, column));
    return row.column_i64(column);
}

}  // namespace

std::string_view history_kind_name(HistoryKind kind) { return kind == HistoryKind::Live ? "live" : "file"; }

std::string_view history_provenance_name(HistoryProvenance provenance) {
    return provenance == HistoryProvenance::Recorded ? "recorded" : "user_initiated";
}

HistoryResult<HistoryEntry> row_to_entry(const SqliteStatement& row, PersistedTranscriptBody* body) {
    HistoryEntry e;
    auto id = required_text(row, kId);
    if (!id) return std::unexpected(id.error());
    e.id = std::move(*id);
    auto kind = required_text(row, kKind);
    if (!kind) return std::unexpected(kind.error());
    // Anything other than exactly "live" counts as a file entry.
    e.kind = *kind == "live" ? HistoryKind::Live : HistoryKind::File;
    auto model = required_text(row, kModel);
    if (!model) return std::unexpected(model.error());
    e.model = std::move(*model);
    auto created = required_integer(row, kCreatedAt);
    if (!created) return std::unexpected(created.error());
    // A negative time becomes 0, since the field is unsigned and a plain cast would give a huge
    // value.
    e.created_at_unix_seconds = *created < 0 ? 0 : static_cast<std::uint64_t>(*created);
    auto source = optional_text(row, kSourceName);
    if (!source) return std::unexpected(source.error());
    e.source_name = std::move(*source);

    switch (row.column_type(kDuration)) {
        case SQLITE_NULL: break;
        case SQLITE_INTEGER:
        // A whole number of seconds may be stored as an integer, so both numeric classes are
        // accepted.
        case SQLITE_FLOAT: e.duration_seconds = static_cast<float>(row.column_double(kDuration)); break;
        default: return std::unexpected(wrong_type(row, kDuration));
    }
    auto format = optional_text(row, kOutputFormat);
    if (!format) return std::unexpected(format.error());
    if (*format) {
        // An unknown format name is ignored and the field keeps its default, so the row still
        // loads.
        if (auto parsed = config::parse_response_format(**format)) e.output_format = *parsed;
    }
    switch (row.column_type(kDiarization)) {
        case SQLITE_NULL: break;
        case SQLITE_INTEGER: e.diarization_active = row.column_i64(kDiarization) != 0; break;
        default: return std::unexpected(wrong_type(row, kDiarization));
    }
    auto provenance = optional_text(row, kProvenance);
    if (!provenance) return std::unexpected(provenance.error());
    // Comparing an empty optional with text is false, so NULL and unknown names both leave the
    // default.
    if (*provenance == "recorded") e.provenance = HistoryProvenance::Recorded;
    if (*provenance == "user_initiated") e.provenance = HistoryProvenance::UserInitiated;
    auto segments_json = optional_text(row, kSegmentsJson);
    if (!segments_json) return std::unexpected(segments_json.error());
    auto preview = required_text(row, kPreview);
    if (!preview) return std::unexpected(preview.error());
    e.preview = std::move(*preview);
    auto revision = required_integer(row, kRevision);
    if (!revision) return std::unexpected(revision.error());
    // Unlike the creation time, a negative revision is refused rather than changed to 0.
    if (*revision < 0) {
        return std::unexpected(HistoryStoreError::query(
            fmt::format("Integer {} out of range at index {}", *revision, static_cast<int>(kRevision))));
    }
    e.revision = static_cast<std::uint64_t>(*revision);
    auto language = optional_text(row, kLanguage);
    if (!language) return std::unexpected(language.error());
    e.language = std::move(*language);

    // Decoding cannot fail, so unreadable JSON only costs the entry its "srt" and "vtt" formats.
    PersistedTranscriptBody decoded = decode_persisted_body(*segments_json);
    e.formats = derive_history_formats(decoded.has_timed_content());
    // Written only after every column has passed, so on an error the caller's body is untouched.
    // Formats are derived first because the move empties `decoded`.
    if (body != nullptr) *body = std::move(decoded);
    return e;
}

}  // namespace vestral::history
