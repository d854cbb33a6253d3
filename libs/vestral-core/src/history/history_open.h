#pragma once
// Opening `history.db` in a store directory: WAL, the schema and the upgrade of older files.
#include <filesystem>
#include <string_view>

#include "history/history_error.h"
#include "history/sqlite_db.h"

namespace vestral::history {

inline constexpr const char* kHistoryFileName = "history.db";

// A fresh connection for one operation on one thread; never cached or shared. On a disk that
// cannot take the set-up of an older file (a full or read-only one), it reads the file as it is.
HistoryResult<SqliteDb> open_history_store(const std::filesystem::path& store_dir);
// The same for an operation that writes: a file that could only be read as it is fails it with
// SQLite's reason, the disk full or read-only.
HistoryResult<SqliteDb> open_history_store_to_write(const std::filesystem::path& store_dir);

// False on a connection reading a file as it is without its full-text table, or with rows of
// it still to index again: its search rows are made from the entries, and a search compares
// each of them outright.
SqliteResult<bool> has_search_index(SqliteDb& db);

// Clears the marks that have the entry's full-text row indexed again at the next open, once
// the row is written whole.
SqliteResult<void> unmark_search_row(SqliteDb& db, std::string_view id);

}  // namespace vestral::history
