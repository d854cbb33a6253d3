#pragma once
// The system text history document `system-text-history.v1.json` and its records. Keys the
// records do not know are skipped; the history checks version, count and records after reading.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace vestral::desktop {

struct SystemTextHistoryRecord {
    std::string id;
    std::uint64_t revision = 0;
    std::string model;
    std::uint64_t created_at_ms = 0;
    std::string source_name;
    std::string language;
    std::string text;
    bool operator==(const SystemTextHistoryRecord&) const = default;

    static constexpr auto json_record = json::record(
        "SystemTextHistoryRecord", json::lenient, json::field("id", &SystemTextHistoryRecord::id),
        json::field("revision", &SystemTextHistoryRecord::revision), json::field("model", &SystemTextHistoryRecord::model),
        json::field("createdAtMs", &SystemTextHistoryRecord::created_at_ms),
        json::field("sourceName", &SystemTextHistoryRecord::source_name),
        json::field("language", &SystemTextHistoryRecord::language), json::field("text", &SystemTextHistoryRecord::text));
};

namespace system_text_history {

// Bears the name of the derived-text store's document, as its error texts show.
struct StoreDocument {
    std::uint32_t version = 0;
    std::vector<SystemTextHistoryRecord> records;
    bool operator==(const StoreDocument&) const = default;

    static constexpr auto json_record =
        json::record("StoreDocument", json::lenient, json::field("version", &StoreDocument::version),
                     json::field("records", &StoreDocument::records));
};

}  // namespace system_text_history

// The whole file text; errors carry line and column.
json::Result<system_text_history::StoreDocument> system_text_history_from_bytes(std::string_view text);

}  // namespace vestral::desktop
