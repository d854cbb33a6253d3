#pragma once
// The order entries are listed and kept in, newest first: by creation second, then by id, a
// retry's count compared as a number, so "hist-T-10" (made after "hist-T-9") comes before it.
#include <string_view>

#include "history/sqlite_db.h"

namespace vestral::history {

// An ORDER BY of `history_entries` rows; needs `define_history_order` on the connection.
inline constexpr std::string_view kNewestFirst = "created_at_unix_seconds DESC, id COLLATE history_id DESC";

SqliteResult<void> define_history_order(SqliteDb& db);

}  // namespace vestral::history
