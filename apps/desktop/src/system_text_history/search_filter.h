#pragma once
// The search of the system text history list: a plain substring of the lower-cased fields.
// Nothing in the query is a pattern; every byte matches only itself.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/system_text_history_records.h"

namespace vestral::system_text_history {

// The Unicode default lower-case mapping (full mappings, final sigma, no locale rules).
std::string unicode_lowercase(std::string_view text);

// Trimmed and lower-cased; refused when longer than 1,024 bytes after trimming or holding NUL.
std::expected<std::string, std::string> prepare_search_query(const std::optional<std::string>& search);

// The records whose source name, model, language or text contains the query, in stored order;
// an empty query keeps them all.
std::vector<desktop::SystemTextHistoryRecord> filter_system_text_history_records(
    std::vector<desktop::SystemTextHistoryRecord> records, const std::string& query);

}  // namespace vestral::system_text_history
