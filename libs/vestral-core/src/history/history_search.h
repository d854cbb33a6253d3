#pragma once
// Listing and searching entries, newest first. The search text never becomes SQL: it is bound
// as a quoted full-text string, or, when it is too short for the trigram index or holds a letter
// whose case the index does not fold, compared as a substring with the same case folding; a
// long one is looked up by its start and compared whole. A search holding a NUL is refused.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "history/history_entry.h"

namespace vestral::history {

struct HistoryQuery {
    std::optional<std::string> search;  // substring of model, source name or text
    std::optional<HistoryKind> kind;
    std::uint64_t limit = 50;
    std::uint64_t offset = 0;
};

struct HistoryPage {
    std::vector<HistoryEntry> data;
    std::uint64_t total = 0;  // entries matching the query, regardless of limit and offset
};

HistoryResult<HistoryPage> list_history_entries(const std::filesystem::path& store_dir, const HistoryQuery& query);

}  // namespace vestral::history
