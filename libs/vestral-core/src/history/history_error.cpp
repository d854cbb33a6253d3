/*
 * Words the failures of the history store: a factory pairs one `Kind` with a sentence that fmt
 * fills from its arguments. The text is an owned copy, so the views passed in need only last for
 * the call.
 */
#include "history/history_error.h"

#include <fmt/format.h>

namespace vestral::history {

using Kind = HistoryStoreError::Kind;

HistoryStoreError HistoryStoreError::invalid_id(std::string_view id, std::string_view reason) {
    return {Kind::InvalidId, fmt::format("Invalid history id '{}': {}", id, reason)};
}

HistoryStoreError HistoryStoreError::invalid_field(std::string_view field, std::string_view message) {
    return {Kind::InvalidField, fmt::format("Invalid history record field '{}': {}", field, message)};
}

HistoryStoreError HistoryStoreError::not_found(std::string_view id) {
    return {Kind::NotFound, fmt::format("History entry not found: {}", id)};
}

// Both numbers have the same type, so swapping them still compiles and only the message turns
// wrong: (3, 5) reads "expected 3, current 5".
HistoryStoreError HistoryStoreError::revision_conflict(std::uint64_t expected, std::uint64_t current) {
    return {Kind::RevisionConflict,
            fmt::format("History entry revision conflict: expected {}, current {}", expected, current)};
}

HistoryStoreError HistoryStoreError::revision_out_of_range(std::uint64_t revision) {
    return {Kind::RevisionOutOfRange,
            fmt::format("History entry revision is outside the supported range: {}", revision)};
}

HistoryStoreError HistoryStoreError::invalid_speaker_assignment(std::string_view message) {
    return {Kind::InvalidSpeakerAssignment, fmt::format("Invalid speaker assignment: {}", message)};
}

// The cause comes as text: `open_store` turns the error code into the system's message first.
HistoryStoreError HistoryStoreError::create_directory(const std::filesystem::path& dir, std::string_view cause) {
    return {Kind::CreateDirectory, fmt::format("Could not create history directory '{}': {}", dir.string(), cause)};
}

HistoryStoreError HistoryStoreError::open(const std::filesystem::path& file, std::string_view cause) {
    return {Kind::Open, fmt::format("Could not open history database '{}': {}", file.string(), cause)};
}

// `open_store` also returns this for a write when the file could only be read as it is, with the
// reason its set-up failed as the cause.
HistoryStoreError HistoryStoreError::query(std::string_view cause) {
    return {Kind::Query, fmt::format("History database query failed: {}", cause)};
}

}  // namespace vestral::history
