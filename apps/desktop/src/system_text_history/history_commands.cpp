/*
 * Carries out the main window's create, get and list requests on the stored history. Each command
 * refuses other windows, takes the store's mutex and finds the home directory before it reads the
 * document, and it holds the lock until it returns. Nothing is cached here: the document is loaded
 * afresh for each request, and create writes it back whole. Failures travel back as text in the
 * expected's error, so the first failing step decides what the page is told.
 */
#include "system_text_history/history_commands.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/unicode_trim.h"
#include "config/paths.h"
#include "system_text_history/search_filter.h"

namespace vestral::system_text_history {

namespace {

// Counted in code points, not bytes: 240 four-byte characters make a preview of 960 bytes.
constexpr std::size_t kPreviewCharacters = 240;

std::expected<std::filesystem::path, std::string> home_dir() {
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(std::string(config::kHomeDirUnresolved));
    return *home;
}

// The first characters (code points) of the trimmed text.
std::string preview_of(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    std::size_t at = 0;
    for (std::size_t n = 0; n < kPreviewCharacters && at < trimmed.size(); ++n) {
        std::uint32_t cp = 0;
        const std::size_t length = decode_utf8_at(trimmed, at, cp);
        // A length of 0 still moves one byte on, so bytes that do not decode count as one
        // character each and cannot stall the loop.
        at += length == 0 ? 1 : length;
    }
    return std::string(trimmed.substr(0, at));
}

}  // namespace

std::expected<std::uint64_t, std::string> system_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count has to be refused before the cast to unsigned, which would turn it into an
    // enormous time.
    if (since.count() < 0) return std::unexpected(std::string("The system clock is invalid."));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return static_cast<std::uint64_t>(ms);
}

std::expected<SystemTextHistoryRecord, std::string> system_text_history_create(std::string_view window, SystemTextHistoryStore& store,
                                                                               const desktop::CreateSystemTextHistoryRequest& request) {
    if (window != "main") return std::unexpected(std::string(kWrongWindow));
    // Held from the load to the save. With a gap between them, two creates could load the same
    // document and the later save would drop the earlier one's record.
    auto guard = store.mutex.lock();
    if (guard.poisoned()) return std::unexpected(std::string(kUnavailable));
    auto home = home_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    // Checked before it is joined to the prefix, so the id built below has the form that loading
    // demands: "a1" becomes "apple-file-a1".
    if (!valid_request_id(request.request_id)) return std::unexpected(std::string(kInvalidId));
    // The byte limits match those check_record applies on load. A field let through here but
    // refused there would make the whole document unloadable.
    if (auto ok = check_text_field(request.source_name, 512, "source name"); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_text_field(request.language, 64, "language"); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_text_field(request.text, 1'048'576, "transcript"); !ok) return std::unexpected(std::move(ok.error()));
    const std::string id = std::string(kIdPrefix) + request.request_id;
    auto document = load_system_text_history(*home);
    if (!document) return std::unexpected(std::move(document.error()));
    // A repeat of the same request gets the stored record back with its first creation time, and
    // nothing is written. This comes before the check for a full history, so a retry still
    // succeeds when the limit has been reached meanwhile.
    for (const auto& record : document->records) {
        if (record.id != id) continue;
        if (record.source_name == request.source_name && record.language == request.language && record.text == request.text) return record;
        return std::unexpected(std::string("The system transcription history id already belongs to another result."));
    }
    if (document->records.size() >= kMaxRecords) {
        return std::unexpected(std::string("System transcription history is full. Delete older history before retrying."));
    }
    auto now = system_clock_ms();
    if (!now) return std::unexpected(std::move(now.error()));
    // Revision 1 and kModel are the only values check_record accepts when the document is read
    // again.
    SystemTextHistoryRecord record{id, 1, std::string(kModel), *now, request.source_name, request.language, request.text};
    document->records.push_back(record);
    // The record is returned only once it is saved; after a failure the changed document is just a
    // local copy that is dropped.
    if (auto saved = save_system_text_history(*home, *document); !saved) return std::unexpected(std::move(saved.error()));
    return record;
}

std::expected<SystemTextHistoryRecord, std::string> system_text_history_get(std::string_view window, SystemTextHistoryStore& store,
                                                                            const std::string& id) {
    if (window != "main") return std::unexpected(std::string(kWrongWindow));
    // The lookup itself does not check the form of the id, so it is done here, and a bad id costs
    // no lock or file read.
    if (!valid_history_id(id)) return std::unexpected(std::string(kInvalidId));
    auto guard = store.mutex.lock();
    if (guard.poisoned()) return std::unexpected(std::string(kUnavailable));
    auto home = home_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    return find_system_text_history_record(*home, id);
}

std::expected<SystemTextHistoryPage, std::string> system_text_history_list(std::string_view window, SystemTextHistoryStore& store,
                                                                           const desktop::ListSystemTextHistoryRequest& request) {
    if (window != "main") return std::unexpected(std::string(kWrongWindow));
    auto guard = store.mutex.lock();
    if (guard.poisoned()) return std::unexpected(std::string(kUnavailable));
    auto home = home_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    if (request.limit && (*request.limit < 1 || *request.limit > 100)) {
        return std::unexpected(std::string("System transcription history list limit must be between 1 and 100."));
    }
    // An offset equal to kMaxRecords is still accepted and gives an empty page.
    if (request.offset && *request.offset > kMaxRecords) {
        return std::unexpected(std::string("System transcription history list offset is too large."));
    }
    auto query = prepare_search_query(request.search);
    if (!query) return std::unexpected(std::move(query.error()));
    auto document = load_system_text_history(*home);
    if (!document) return std::unexpected(std::move(document.error()));
    auto kept = filter_system_text_history_records(std::move(document->records), *query);
    // Newest first, and the larger id first within the same millisecond, so that successive pages
    // keep one order: "apple-file-a2" comes before "apple-file-a1".
    std::stable_sort(kept.begin(), kept.end(), [](const SystemTextHistoryRecord& a, const SystemTextHistoryRecord& b) {
        return a.created_at_ms != b.created_at_ms ? a.created_at_ms > b.created_at_ms : a.id > b.id;
    });
    SystemTextHistoryPage page;
    page.total = kept.size();
    // Clamping the offset keeps it from passing the end. With 120 matches, offset 100 and no
    // limit, the end is min(150, 120) = 120 and the page holds 20 entries.
    const std::size_t offset = std::min<std::size_t>(request.offset.value_or(0), kept.size());
    const std::size_t end = std::min<std::size_t>(offset + request.limit.value_or(50), kept.size());
    for (std::size_t i = offset; i < end; ++i) {
        const auto& r = kept[i];
        page.entries.push_back({r.id, r.revision, r.model, r.created_at_ms, r.source_name, r.language, preview_of(r.text)});
    }
    return page;
}

}  // namespace vestral::system_text_history
