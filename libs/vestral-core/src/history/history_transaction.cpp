/*
 * Opens a connection to the store, starts a transaction on it and hands both out as one object.
 * Both factories pass through begin_on, so a failed open or BEGIN yields an error instead of a
 * Transaction, and leaving scope without commit() undoes the writes.
 */
#include "history/history_transaction.h"

#include "history/history_open.h"

namespace vestral::history {

HistoryStoreError query_error(const SqliteError& e) { return HistoryStoreError::query(e.message); }

HistoryResult<Transaction> Transaction::begin_on(HistoryResult<SqliteDb> db, const char* begin_sql) {
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto b = db->exec(begin_sql); !b) return std::unexpected(query_error(b.error()));
    return Transaction(std::move(*db));
}

HistoryResult<Transaction> Transaction::begin(const std::filesystem::path& store_dir, const char* begin_sql) {
    return begin_on(open_history_store_to_write(store_dir), begin_sql);
}

HistoryResult<Transaction> Transaction::read(const std::filesystem::path& store_dir) {
    return begin_on(open_history_store(store_dir), "BEGIN DEFERRED");
}

Transaction::~Transaction() {
    // False after a commit and on a moved-from object, whose handle is null, so no stray ROLLBACK
    // is sent.
    if (db_.in_transaction()) (void)db_.exec("ROLLBACK");
}

HistoryResult<void> Transaction::commit() {
    auto c = db_.exec("COMMIT");
    if (!c) {
        // A failed commit (a busy database, say) can leave the transaction open.
        if (db_.in_transaction()) (void)db_.exec("ROLLBACK");
        return std::unexpected(query_error(c.error()));
    }
    return {};
}

}  // namespace vestral::history
