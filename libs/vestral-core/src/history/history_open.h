#pragma once
// Opening `history.db` in a store directory: WAL, the schema and the upgrade of older files.
#include <filesystem>

#include "history/history_error.h"
#include "history/sqlite_db.h"

namespace vestral::history {

inline constexpr const char* kHistoryFileName = "history.db";

// A fresh connection for one operation on one thread; never cached or shared. On a disk that
// cannot take the upgrade of an older file, it reads the file as it is.
HistoryResult<SqliteDb> open_history_store(const std::filesystem::path& store_dir);

}  // namespace vestral::history
