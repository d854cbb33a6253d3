/*
 * Wraps SQLite's C calls so that handles have one owner and failures come back as values. An open
 * SqliteDb prepares statements; a statement is bound, stepped row by row and read through its
 * columns, and needs reset() before it is bound again. Statements keep the raw connection handle,
 * which step() uses to fetch error details.
 */
#include "history/sqlite_db.h"

namespace vestral::history {

namespace {

// Reads the connection's most recent error, so call it right after the failing call, before
// another one on the same connection replaces the code and text.
SqliteError error_of(sqlite3* db) { return {sqlite3_extended_errcode(db), sqlite3_errmsg(db)}; }

}  // namespace

std::string_view sqlite_value_text(sqlite3_value* value) {
    // The text call comes before the byte count because it may convert the value, and the count
    // must describe the converted form. The view borrows SQLite's memory.
    const unsigned char* text = sqlite3_value_text(value);
    if (text == nullptr) return {};
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's text may go away
    // before the statement runs.
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
    sqlite3_bind_double(stmt_, index, value);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::nullopt_t) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

SqliteStatement& SqliteStatement::bind_blob(int index, std::span<const unsigned char> bytes) {
    sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
}

std::vector<unsigned char> SqliteStatement::column_blob(int index) const {
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, index));
    // SQLite gives a null pointer for NULL and for a zero-length blob, so both read as empty;
    // column_type() tells them apart.
    return data ? std::vector<unsigned char>(data, data + sqlite3_column_bytes(stmt_, index)) : std::vector<unsigned char>{};
}

SqliteResult<bool> SqliteStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(db_));
}

std::string SqliteStatement::column_text(int index) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

SqliteResult<SqliteDb> SqliteDb::open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // Takes the handle before the result is checked, since a failed open usually still yields one
    // that must be closed. With no handle at all, the text below comes from the code alone.
    SqliteDb owner(db);
    if (rc != SQLITE_OK) {
        if (db == nullptr) return std::unexpected(SqliteError{rc, sqlite3_errstr(rc)});
        return std::unexpected(error_of(db));
    }
    sqlite3_extended_result_codes(db, 1);
    return owner;
}

SqliteResult<void> SqliteDb::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(error_of(db_));
    return {};
}

SqliteResult<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        return std::unexpected(error_of(db_));
    }
    return SqliteStatement(db_, stmt);
}

SqliteResult<void> SqliteDb::run(SqliteStatement& statement) {
    for (;;) {
        auto row = statement.step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return {};
    }
}

SqliteResult<void> SqliteDb::define_function(const char* name, int args, void (*call)(sqlite3_context*, int, sqlite3_value**)) {
    // SQLITE_DETERMINISTIC lets SQLite reuse a result for equal arguments, so `call` must depend
    // on nothing else.
    if (sqlite3_create_function_v2(db_, name, args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, call, nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        return std::unexpected(error_of(db_));
    }
    return {};
}

SqliteResult<void> SqliteDb::define_collation(const char* name, int (*compare)(void*, int, const void*, int, const void*)) {
    if (sqlite3_create_collation_v2(db_, name, SQLITE_UTF8, nullptr, compare, nullptr) != SQLITE_OK) {
        return std::unexpected(error_of(db_));
    }
    return {};
}

SqliteError SqliteDb::last_error() const { return error_of(db_); }

}  // namespace vestral::history
