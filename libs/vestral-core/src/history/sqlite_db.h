#pragma once
// A thin owner of one SQLite connection and its prepared statements. Errors carry SQLite's own
// text and its extended result code, so callers can tell a constraint clash from other failures.
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::history {

struct SqliteError {
    int code = SQLITE_ERROR;  // extended result code
    std::string message;
};

template <class T>
using SqliteResult = std::expected<T, SqliteError>;

// The text of an argument of an SQL function, NULs included; empty for NULL.
std::string_view sqlite_value_text(sqlite3_value* value);

class SqliteStatement {
public:
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    SqliteStatement(SqliteStatement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    ~SqliteStatement() { sqlite3_finalize(stmt_); }

    // Parameters count from 1.
    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, double value);
    SqliteStatement& bind(int index, std::nullopt_t);
    SqliteStatement& bind_blob(int index, std::span<const unsigned char> bytes);
    template <class T>
    SqliteStatement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }

    // Ready to run again; the bindings stay.
    void reset() { sqlite3_reset(stmt_); }
    // True while a row is available; false once the statement is done.
    SqliteResult<bool> step();

    int column_type(int index) const { return sqlite3_column_type(stmt_, index); }
    std::string column_text(int index) const;
    std::int64_t column_i64(int index) const { return sqlite3_column_int64(stmt_, index); }
    double column_double(int index) const { return sqlite3_column_double(stmt_, index); }
    std::vector<unsigned char> column_blob(int index) const;

private:
    friend class SqliteDb;
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

class SqliteDb {
public:
    static SqliteResult<SqliteDb> open(const std::string& path, int flags);

    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;
    SqliteDb(SqliteDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    ~SqliteDb() { sqlite3_close_v2(db_); }

    SqliteResult<void> exec(const char* sql);
    SqliteResult<SqliteStatement> prepare(std::string_view sql);
    // Runs a statement that returns no rows to its end.
    SqliteResult<void> run(SqliteStatement& statement);
    bool in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
    std::int64_t changes() const { return sqlite3_changes64(db_); }
    void set_busy_timeout_ms(int ms) { sqlite3_busy_timeout(db_, ms); }
    // A deterministic SQL function of `args` text arguments, on this connection only.
    SqliteResult<void> define_function(const char* name, int args, void (*call)(sqlite3_context*, int, sqlite3_value**));
    // A collation comparing UTF-8 texts, on this connection only.
    SqliteResult<void> define_collation(const char* name, int (*compare)(void*, int, const void*, int, const void*));
    SqliteError last_error() const;

private:
    explicit SqliteDb(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

}  // namespace vestral::history
