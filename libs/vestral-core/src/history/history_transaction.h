#pragma once
// One transaction on a fresh connection to a store: rolled back unless committed.
#include <filesystem>

#include "history/history_error.h"
#include "history/sqlite_db.h"

namespace vestral::history {

HistoryStoreError query_error(const SqliteError& e);

class Transaction {
public:
    // `begin_sql` is one of SQLite's BEGIN statements; the transaction may write.
    static HistoryResult<Transaction> begin(const std::filesystem::path& store_dir, const char* begin_sql);
    // A deferred transaction that only reads: one snapshot for several statements.
    static HistoryResult<Transaction> read(const std::filesystem::path& store_dir);
    Transaction(Transaction&&) = default;
    ~Transaction();
    SqliteDb& db() { return db_; }
    HistoryResult<void> commit();

private:
    explicit Transaction(SqliteDb db) : db_(std::move(db)) {}
    static HistoryResult<Transaction> begin_on(HistoryResult<SqliteDb> db, const char* begin_sql);
    SqliteDb db_;
};

}  // namespace vestral::history
