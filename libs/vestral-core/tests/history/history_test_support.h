#pragma once
// Raw access to a store's file for the history tests: rows written behind the store's back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "history/history_open.h"
#include "history/sqlite_db.h"

namespace vestral::history::testing {

inline SqliteDb raw_db(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto db = SqliteDb::open((dir / kHistoryFileName).string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
}

inline void exec(SqliteDb& db, const std::string& sql) {
    auto r = db.exec(sql.c_str());
    ASSERT_TRUE(r.has_value()) << r.error().message << " in " << sql;
}

// A single-value query's text form.
inline std::string scalar(SqliteDb& db, const std::string& sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return {};
    auto row = st->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return st->column_type(0) == SQLITE_NULL ? "NULL" : st->column_text(0);
}

}  // namespace vestral::history::testing
