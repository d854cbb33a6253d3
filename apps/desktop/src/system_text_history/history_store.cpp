/*
 * Loads, checks and rewrites the history document. A load goes from file size to bytes to parsed
 * records to a check of each record, and the first failure refuses the document as a whole.
 * Finding and deleting start from such a load, and deleting saves only when something was removed.
 * Saving does not look at the file it replaces, so a caller must begin with a successful load to
 * keep an unreadable file from being overwritten.
 */
#include "system_text_history/history_store.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/unicode_trim.h"
#include "json/record.h"

namespace vestral::system_text_history {

namespace {

// Plain ASCII ranges, independent of the locale; bytes above 127 arrive as positive values and are
// refused.
bool id_character(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Runs for each record on load, so tightening a limit here would make documents that were saved
// under the old one fail to load.
std::expected<void, std::string> check_record(const SystemTextHistoryRecord& record) {
    if (!valid_history_id(record.id)) return std::unexpected(std::string(kInvalidId));
    if (record.revision != 1 || record.model != kModel || record.created_at_ms < 1 || record.created_at_ms > kMaxCreatedAtMs) {
        return std::unexpected(std::string("System transcription history contains an invalid record; it was not overwritten."));
    }
    if (auto ok = check_text_field(record.source_name, 512, "source name"); !ok) return ok;
    if (auto ok = check_text_field(record.language, 64, "language"); !ok) return ok;
    return check_text_field(record.text, 1'048'576, "transcript");
}

}  // namespace

// The 128 bytes exclude the prefix: with the 11 bytes of "apple-file-" a full id has at most 139.
bool valid_request_id(std::string_view request_id) {
    return !request_id.empty() && request_id.size() <= 128 && std::all_of(request_id.begin(), request_id.end(), id_character);
}

// The prefix test must come first, because substr throws when the id is shorter than the prefix.
bool valid_history_id(std::string_view id) { return id.starts_with(kIdPrefix) && valid_request_id(id.substr(kIdPrefix.size())); }

std::expected<void, std::string> check_text_field(std::string_view value, std::size_t max_bytes, std::string_view label) {
    // The size is that of the untrimmed value, so blanks around the text count towards the limit;
    // the value itself is not changed.
    if (value.size() > max_bytes || trim_unicode_whitespace(value).empty() || value.find('\0') != std::string_view::npos) {
        return std::unexpected(fmt::format("The {} is empty or too large.", label));
    }
    return {};
}

std::expected<StoreDocument, std::string> load_system_text_history(const std::filesystem::path& home) {
    const std::filesystem::path path = home / kFileName;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // No file yet means an empty history. Other errors, such as a denied permission, are reported,
    // since taking them for an empty history would let the next create replace the file.
    if (ec == std::errc::no_such_file_or_directory) return StoreDocument{1, {}};
    if (ec) return std::unexpected(IoError::from_errno(ec.value()).to_string());
    // Tested before reading, so an oversized file is not brought into memory; the read gets the
    // same limit because the file can change between the two calls.
    if (size > kMaxFileBytes) return std::unexpected(std::string("System transcription history is too large; it was not overwritten."));
    auto bytes = read_file(path, kMaxFileBytes);
    if (!bytes) return std::unexpected(bytes.error().to_string());
    auto document = desktop::system_text_history_from_bytes(*bytes);
    if (!document) return std::unexpected(std::string("System transcription history is damaged; it was not overwritten."));
    if (document->version != 1 || document->records.size() > kMaxRecords) {
        return std::unexpected(std::string("System transcription history version or record count is invalid; it was not overwritten."));
    }
    for (const auto& record : document->records) {
        if (auto ok = check_record(record); !ok) return std::unexpected(std::move(ok.error()));
    }
    // Moves the records out of the expected rather than copying up to 5,000 transcripts.
    return std::move(*document);
}

std::expected<void, std::string> save_system_text_history(const std::filesystem::path& home, const StoreDocument& document) {
    // The home directory may not exist at the first save.
    if (auto made = create_dir_all(home, kPrivateFolderMode); !made) return std::unexpected(made.error().to_string());
    const std::string bytes = json::to_text(document, json::Style::Pretty);
    // The same limit as on load, applied to the indented text that will be written, so a save
    // cannot produce a file that the next load refuses for its size.
    if (bytes.size() > kMaxFileBytes) {
        return std::unexpected(std::string("System transcription history is too large. Delete older history before retrying."));
    }
    if (auto written = write_file_atomically(home / kFileName, bytes, kPrivateFileMode); !written) return std::unexpected(written.error().to_string());
    return {};
}

std::expected<SystemTextHistoryRecord, std::string> find_system_text_history_record(const std::filesystem::path& home,
                                                                                     std::string_view id) {
    auto document = load_system_text_history(home);
    if (!document) return std::unexpected(std::move(document.error()));
    auto found = std::find_if(document->records.begin(), document->records.end(), [id](const auto& r) { return r.id == id; });
    if (found == document->records.end()) return std::unexpected(std::string(kNotFound));
    return std::move(*found);
}

std::expected<bool, std::string> delete_system_text_history_record(const std::filesystem::path& home, std::string_view id) {
    auto document = load_system_text_history(home);
    if (!document) return std::unexpected(std::move(document.error()));
    // Removes each record that has the id. A count of zero returns before the save, which leaves
    // the file alone.
    if (std::erase_if(document->records, [id](const auto& r) { return r.id == id; }) == 0) return false;
    if (auto saved = save_system_text_history(home, *document); !saved) return std::unexpected(std::move(saved.error()));
    return true;
}

std::expected<SystemTextHistoryRecord, std::string> get_system_text_history_record_for_revision(
    const std::filesystem::path& home, std::string_view id, std::uint64_t revision) {
    if (!valid_history_id(id)) return std::unexpected(std::string(kInvalidId));
    auto record = find_system_text_history_record(home, id);
    // A lookup error passes through unchanged; only a record that was found can be stale.
    if (record && record->revision != revision) return std::unexpected(std::string("The native history selection revision is stale."));
    return record;
}

}  // namespace vestral::system_text_history
