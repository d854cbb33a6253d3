#pragma once
// The Voice ID library's tables. Layout 2 keeps the results of writes by their Idempotency-Key and
// the route that took it, so that one key may serve a request on each creating route; a library of
// layout 1 (by the key alone) is brought to it by its first write, its rows kept.
#include <string_view>

#include "history/sqlite_db.h"

namespace vestral::voice_id {

inline constexpr std::string_view kSchemaVersion = "2";

// The route of a result kept by an earlier layout, which did not record it: such a result answers
// for its key on every route until it expires, as it did when it was kept.
inline constexpr std::string_view kAnyRoute = "";

// A layout this version reads: its own, or one its writes bring up to it.
bool is_known_schema_version(std::string_view version);

// Lays out a new library, or brings an earlier one up to date, in one transaction: a reader that
// finds the meta table finds every table, in one layout. The connection is in no transaction.
history::SqliteResult<void> lay_out_schema(history::SqliteDb& db);

}  // namespace vestral::voice_id
