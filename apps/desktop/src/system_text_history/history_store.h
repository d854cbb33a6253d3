#pragma once
// The system text history: results of the platform's own recogniser, kept in one JSON document
// in the home directory, read and rewritten whole. A file that cannot be read as a valid
// document is reported and never overwritten. None of these operations locks: callers that
// change the store hold `SystemTextHistoryStore`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/poisonable_mutex.h"
#include "records/system_text_history_records.h"

namespace vestral::system_text_history {

using desktop::SystemTextHistoryRecord;
using desktop::system_text_history::StoreDocument;

inline constexpr std::string_view kFileName = "system-text-history.v1.json";
inline constexpr std::string_view kIdPrefix = "apple-file-";
inline constexpr std::string_view kModel = "Apple Speech";
inline constexpr std::size_t kMaxRecords = 5'000;
inline constexpr std::uint64_t kMaxFileBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxCreatedAtMs = 8'640'000'000'000'000;

inline constexpr std::string_view kInvalidId = "The system transcription history id is invalid.";
inline constexpr std::string_view kNotFound = "System transcription history entry was not found.";
inline constexpr std::string_view kWrongWindow = "System transcription history is only available in the main window.";
inline constexpr std::string_view kUnavailable = "System text history is unavailable.";

// Serialises every load-modify-save of the document within the application.
struct SystemTextHistoryStore {
    PoisonableMutex mutex;
};

// "apple-file-" and 1 to 128 letters, digits, '_' or '-'.
bool valid_history_id(std::string_view id);
// The part after the prefix alone.
bool valid_request_id(std::string_view request_id);
// Not longer than `max_bytes`, not blank, no NUL; else "The {label} is empty or too large.".
std::expected<void, std::string> check_text_field(std::string_view value, std::size_t max_bytes, std::string_view label);

std::expected<StoreDocument, std::string> load_system_text_history(const std::filesystem::path& home);
std::expected<void, std::string> save_system_text_history(const std::filesystem::path& home, const StoreDocument& document);
// A copy of the first record with exactly this id (its form is not checked).
std::expected<SystemTextHistoryRecord, std::string> find_system_text_history_record(const std::filesystem::path& home,
                                                                                     std::string_view id);
// False, with the file untouched, when no record has the id.
std::expected<bool, std::string> delete_system_text_history_record(const std::filesystem::path& home, std::string_view id);
// The record only while it is still at `revision`.
std::expected<SystemTextHistoryRecord, std::string> get_system_text_history_record_for_revision(
    const std::filesystem::path& home, std::string_view id, std::uint64_t revision);

}  // namespace vestral::system_text_history
