/*
 * Offers the history to the main window as three commands and gives the JSON shape of a list
 * answer. The commands lock the store they are handed, so callers pass it unlocked. Create and get
 * return whole records while list returns shortened ones, so a page lists first and then gets an
 * entry by its id to show the full text.
 */
#pragma once
// The main window's commands over the system text history: create (idempotent per request
// id), get, and a searched, newest-first list of previews.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "records/remote_history_requests.h"
#include "records/text_provider_requests.h"
#include "system_text_history/history_store.h"

namespace vestral::system_text_history {

// One row of a list. The list command fills it by position, so the order of the members must stay
// in step with the initialiser there.
struct SystemTextHistoryListEntry {
    std::string id;
    std::uint64_t revision = 0;
    std::string model;
    std::uint64_t created_at_ms = 0;
    std::string source_name;
    std::string language;
    std::string preview;

    using T = SystemTextHistoryListEntry;
    // The JSON keys differ from the member names, as created_at_ms travels as "createdAtMs"; the
    // page depends on the keys.
    static constexpr auto json_record = json::record(
        "SystemTextHistoryListEntry", json::strict, json::field("id", &T::id), json::field("revision", &T::revision),
        json::field("model", &T::model), json::field("createdAtMs", &T::created_at_ms), json::field("sourceName", &T::source_name),
        json::field("language", &T::language), json::field("preview", &T::preview));
};

struct SystemTextHistoryPage {
    std::vector<SystemTextHistoryListEntry> entries;
    // Counts the matches on all pages, not the entries here: a page of 50 entries may carry a
    // total of 120.
    std::uint64_t total = 0;

    static constexpr auto json_record = json::record("SystemTextHistoryPage", json::strict,
                                                     json::field("entries", &SystemTextHistoryPage::entries),
                                                     json::field("total", &SystemTextHistoryPage::total));
};

// Milliseconds since the epoch, saturating; "The system clock is invalid." before the epoch.
std::expected<std::uint64_t, std::string> system_clock_ms();

// Reusing a request id with other content is an error, never an update.
std::expected<SystemTextHistoryRecord, std::string> system_text_history_create(std::string_view window, SystemTextHistoryStore& store,
                                                                               const desktop::CreateSystemTextHistoryRequest& request);
std::expected<SystemTextHistoryRecord, std::string> system_text_history_get(std::string_view window, SystemTextHistoryStore& store,
                                                                            const std::string& id);
// The limit is 1 to 100 and 50 when absent; the offset is 0 when absent. An offset past the last
// match gives no entries but still the total.
std::expected<SystemTextHistoryPage, std::string> system_text_history_list(std::string_view window, SystemTextHistoryStore& store,
                                                                           const desktop::ListSystemTextHistoryRequest& request);

}  // namespace vestral::system_text_history
