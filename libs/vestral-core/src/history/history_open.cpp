#include "history/history_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/poisonable_mutex.h"
#include "history/history_index.h"
#include "history/history_order.h"

namespace vestral::history {

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS history_entries (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    model TEXT NOT NULL,
    created_at_unix_seconds INTEGER NOT NULL,
    source_name TEXT,
    duration_seconds REAL,
    output_format TEXT,
    diarization_active INTEGER,
    provenance TEXT,
    -- Still written because existing files declare it NOT NULL, but never read: rows of
    -- releases 0.1.10 and earlier list all six formats even for text-only entries, so
    -- every read derives the list from segments_json instead.
    formats TEXT NOT NULL,
    preview TEXT NOT NULL,
    text TEXT NOT NULL,
    segments_json TEXT,
    revision INTEGER NOT NULL DEFAULT 0,
    language TEXT
);
CREATE INDEX IF NOT EXISTS history_entries_created_at_idx
    ON history_entries (created_at_unix_seconds DESC, id DESC);
CREATE INDEX IF NOT EXISTS history_entries_kind_idx ON history_entries (kind);
)sql";

constexpr const char* kSearchTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS history_entries_fts USING fts5(id UNINDEXED, search_text, tokenize = 'trigram')";

// The search row of an entry as it is indexed; `search_row` is defined on the connection.
constexpr const char* kSearchRow = "search_row(model, source_name, text) AS search_text";

void search_row(sqlite3_context* context, int, sqlite3_value** args) {
    const std::string row =
        search_text(sqlite_value_text(args[0]), sqlite_value_text(args[1]), sqlite_value_text(args[2]));
    sqlite3_result_text64(context, row.data(), row.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

struct AddedColumn {
    const char* name;
    const char* add_sql;
    const char* value_before_added;  // what the rows hold once it is added
};
constexpr AddedColumn kAddedColumns[] = {
    {"segments_json", "ALTER TABLE history_entries ADD COLUMN segments_json TEXT", "NULL"},
    {"revision", "ALTER TABLE history_entries ADD COLUMN revision INTEGER NOT NULL DEFAULT 0", "0"},
    {"language", "ALTER TABLE history_entries ADD COLUMN language TEXT", "NULL"},
};

PoisonableMutex& schema_lock() {
    static PoisonableMutex lock;
    return lock;
}

SqliteResult<bool> has_column(SqliteDb& db, const char* name) {
    auto st = db.prepare("SELECT 1 FROM pragma_table_info('history_entries') WHERE name = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, std::string_view(name));
    return st->step();
}

std::string holds_nul(std::string_view row) {
    return fmt::format("instr(CAST({0}model AS BLOB), x'00') > 0 OR instr(CAST({0}source_name AS BLOB), x'00') > 0 "
                       "OR instr(CAST({0}text AS BLOB), x'00') > 0",
                       row);
}

// U+1C80 to U+1C88, which `search_text` indexes as the letters they fold to; read as bytes, as
// text matching would stop at a NUL.
std::string holds_old_letter_form(std::string_view row) {
    std::string out;
    for (const char* column : {"model", "source_name", "text"}) {
        for (int last_byte = 0x80; last_byte <= 0x88; ++last_byte) {
            out += fmt::format("{}instr(CAST({}{} AS BLOB), x'E1B2{:02X}') > 0", out.empty() ? "" : " OR ", row, column,
                               last_byte);
        }
    }
    return out;
}

// Entries whose full-text rows must be indexed again. From its user version on, triggers name
// each entry written so in the mark's table, whichever build writes it, and an open indexes
// those again: a build that indexes such rows otherwise may share the file. Each mark has its
// own table, as a build knowing an earlier mark clears only the tables it knows.
struct SearchMark {
    const char* table;
    std::string (*holds)(std::string_view row);
    std::int64_t user_version;
};
constexpr SearchMark kSearchMarks[] = {
    // Full-text rows written before a NUL was indexed as a space end at the first NUL, hiding
    // the rest of the transcript from search.
    {"history_search_stale", holds_nul, 2},
    // Rows written before the old letter forms were indexed as the modern letters.
    {"history_search_unfolded", holds_old_letter_form, 3},
};
constexpr std::int64_t kSearchMarksVersion = std::end(kSearchMarks)[-1].user_version;

// Every entry the mark takes is marked too: a file of an earlier version may hold such rows.
// The triggers are made again, as a file may hold them with an older condition.
std::string marking(const SearchMark& mark) {
    const std::string insert = fmt::format("BEGIN INSERT OR IGNORE INTO {} (id) VALUES (NEW.id); END;", mark.table);
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS {0} (id TEXT PRIMARY KEY) WITHOUT ROWID;"
        "DROP TRIGGER IF EXISTS {0}_insert; DROP TRIGGER IF EXISTS {0}_update;"
        "CREATE TRIGGER {0}_insert AFTER INSERT ON history_entries WHEN {1} {2}"
        "CREATE TRIGGER {0}_update AFTER UPDATE ON history_entries WHEN {1} {2}"
        "INSERT OR IGNORE INTO {0} (id) SELECT id FROM history_entries WHERE {3};"
        "PRAGMA user_version = {4};",
        mark.table, mark.holds("NEW."), insert, mark.holds(""), mark.user_version);
}

SqliteResult<std::int64_t> user_version(SqliteDb& db) {
    auto st = db.prepare("PRAGMA user_version");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto row = st->step(); !row) return std::unexpected(std::move(row.error()));
    return st->column_i64(0);
}

// True while full-text rows wait to be indexed again: a file before the last mark may hold
// such rows, and a later one names them.
SqliteResult<bool> search_rows_stale(SqliteDb& db) {
    auto version = user_version(db);
    if (!version) return std::unexpected(std::move(version.error()));
    if (*version < kSearchMarksVersion) return true;
    for (const auto& mark : kSearchMarks) {
        auto st = db.prepare(fmt::format("SELECT 1 FROM {} LIMIT 1", mark.table));
        if (!st) return std::unexpected(std::move(st.error()));
        auto marked = st->step();
        if (!marked || *marked) return marked;
    }
    return false;
}

SqliteResult<bool> up_to_date(SqliteDb& db) {
    for (const auto& column : kAddedColumns) {
        auto present = has_column(db, column.name);
        if (!present || !*present) return present;
    }
    auto stale = search_rows_stale(db);
    if (!stale) return std::unexpected(std::move(stale.error()));
    return !*stale;
}

// Rewrites the full-text rows of the marked entries; the entries stay as they are.
SqliteResult<void> repair_search_rows(SqliteDb& db) {
    std::string marked;
    for (const auto& mark : kSearchMarks) {
        marked += fmt::format("{}SELECT id FROM {}", marked.empty() ? "" : " UNION ", mark.table);
    }
    // The full-text table first: its rows are found by rowid, each entry by its key.
    auto read = db.prepare(fmt::format(
        "SELECT f.rowid, e.model, e.source_name, e.text FROM history_entries_fts f "
        "CROSS JOIN history_entries e ON e.id = f.id WHERE e.id IN ({})",
        marked));
    if (!read) return std::unexpected(std::move(read.error()));
    std::vector<std::pair<std::int64_t, std::string>> rows;
    for (;;) {
        auto row = read->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        rows.emplace_back(read->column_i64(0), search_text(read->column_text(1), read->column_text(2), read->column_text(3)));
    }
    auto write = db.prepare("UPDATE history_entries_fts SET search_text = ?1 WHERE rowid = ?2");
    if (!write) return std::unexpected(std::move(write.error()));
    for (const auto& [rowid, search] : rows) {
        write->bind(1, std::string_view(search)).bind(2, rowid);
        if (auto r = db.run(*write); !r) return r;
        write->reset();
    }
    for (const auto& mark : kSearchMarks) {
        if (auto cleared = db.exec(fmt::format("DELETE FROM {}", mark.table).c_str()); !cleared) return cleared;
    }
    return {};
}

// Inside the write lock: what another process did meanwhile is not done again.
SqliteResult<void> upgrade(SqliteDb& db) {
    for (const auto& column : kAddedColumns) {
        auto present = has_column(db, column.name);
        if (!present) return std::unexpected(std::move(present.error()));
        if (!*present) {
            if (auto added = db.exec(column.add_sql); !added) return added;
        }
    }
    auto version = user_version(db);
    if (!version) return std::unexpected(std::move(version.error()));
    for (const auto& mark : kSearchMarks) {
        if (*version >= mark.user_version) continue;
        if (auto marked = db.exec(marking(mark).c_str()); !marked) return marked;
    }
    return repair_search_rows(db);
}

// Runs `step` inside an immediate transaction; the step looks again once the write lock is
// held, so two processes setting up the same file cannot both add a column or the search rows.
// One transaction: a step cut short leaves the file as it was, to be done at the next open.
SqliteResult<void> in_one_transaction(SqliteDb& db, SqliteResult<void> (*step)(SqliteDb&)) {
    if (auto begin = db.exec("BEGIN IMMEDIATE"); !begin) return begin;
    if (auto done = step(db); !done) {
        (void)db.exec("ROLLBACK");
        return done;
    }
    if (auto commit = db.exec("COMMIT"); !commit) {
        if (db.in_transaction()) (void)db.exec("ROLLBACK");
        return commit;
    }
    return {};
}

SqliteResult<void> migrate(SqliteDb& db) {
    auto current = up_to_date(db);
    if (!current) return std::unexpected(std::move(current.error()));
    if (*current) return {};
    return in_one_transaction(db, upgrade);
}

// Made empty, the table would never find the entries of a file that lacks it. Looks again
// once the write lock is held, so another process's rows are not written twice.
SqliteResult<void> make_search_table(SqliteDb& db) {
    auto indexed = has_search_index(db);
    if (!indexed) return std::unexpected(std::move(indexed.error()));
    if (*indexed) return {};
    if (auto made = db.exec(kSearchTable); !made) return made;
    return db.exec(
        fmt::format("INSERT INTO history_entries_fts (id, search_text) SELECT id, {} FROM history_entries", kSearchRow)
            .c_str());
}

// Runs `attempt` again while another connection keeps it busy, within the busy timeout.
template <class Attempt>
auto until_not_busy(Attempt attempt) {
    const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
    for (;;) {
        auto done = attempt();
        if (done || (done.error().code & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return done;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Changing the journal mode needs the file to itself, and SQLite reports a clash with another
// process doing the same at once without waiting; wait here instead.
SqliteResult<void> switch_to_wal(SqliteDb& db) {
    return until_not_busy([&] { return db.exec("PRAGMA journal_mode = WAL"); });
}

bool for_want_of_space(const SqliteError& e) {
    const int code = e.code & 0xFF;
    return code == SQLITE_FULL || code == SQLITE_READONLY;
}

SqliteResult<bool> has_table(SqliteDb& db, const char* name) {
    auto st = db.prepare("SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, std::string_view(name));
    return st->step();
}

// A disk that cannot take the set-up (`cause`) still lets the history be read: the repair
// waits for a later open, columns the file lacks read as they would once added, and a file
// without its full-text table, or with rows still to index again, is searched through search
// rows made from the entries.
SqliteResult<void> read_as_it_is(SqliteDb& db, const SqliteError& cause) {
    auto entries = has_table(db, "history_entries");
    if (!entries) return std::unexpected(std::move(entries.error()));
    if (!*entries) return std::unexpected(cause);  // nothing to read
    std::string missing;
    for (const auto& column : kAddedColumns) {
        auto present = has_column(db, column.name);
        if (!present) return std::unexpected(std::move(present.error()));
        if (!*present) missing += fmt::format(", {} AS {}", column.value_before_added, column.name);
    }
    // The temporary schema is searched first, so every read of the table reads the view.
    if (!missing.empty()) {
        const std::string view =
            fmt::format("CREATE TEMP VIEW history_entries AS SELECT *{} FROM main.history_entries", missing);
        if (auto made = db.exec(view.c_str()); !made) return made;
    }
    auto indexed = has_search_index(db);
    if (!indexed) return std::unexpected(std::move(indexed.error()));
    if (*indexed) {
        auto stale = search_rows_stale(db);
        if (!stale) return std::unexpected(std::move(stale.error()));
        if (!*stale) return {};
    }
    return db.exec(fmt::format("CREATE TEMP VIEW history_entries_fts AS SELECT id, {} FROM main.history_entries", kSearchRow)
                       .c_str());
}

SqliteResult<void> set_up_schema(SqliteDb& db) {
    if (auto wal = switch_to_wal(db); !wal) return wal;
    if (auto schema = db.exec(kSchema); !schema) return schema;
    // Looked at first without the write lock, which an open of a file that has it never takes.
    auto indexed = has_search_index(db);
    if (!indexed) return std::unexpected(std::move(indexed.error()));
    if (!*indexed) {
        if (auto made = in_one_transaction(db, make_search_table); !made) return made;
    }
    return migrate(db);
}

// How a connection reaches the file.
enum class Access {
    Shared,    // beside other connections, through the log's shared index
    Alone,     // holding the file to itself, the log's index in its own memory
    ReadOnly,  // reading a file that cannot change, without the log or its index
};

// The cause when the file could only be read as it is, none when it is up to date. Runs under
// the schema lock.
SqliteResult<std::optional<SqliteError>> prepare_schema(SqliteDb& db, Access access) {
    db.set_busy_timeout_ms(static_cast<int>(kBusyTimeout.count()));
    if (auto defined = db.define_function("search_row", 3, &search_row); !defined) {
        return std::unexpected(std::move(defined.error()));
    }
    if (auto defined = define_history_order(db); !defined) return std::unexpected(std::move(defined.error()));
    // A file that cannot change is read as it is, its writes refused as a read-only file's.
    auto set_up = access == Access::ReadOnly
                      ? SqliteResult<void>(std::unexpected(SqliteError{SQLITE_READONLY, sqlite3_errstr(SQLITE_READONLY)}))
                      : set_up_schema(db);
    if (set_up) return std::nullopt;
    if (!for_want_of_space(set_up.error())) return std::unexpected(std::move(set_up.error()));
    if (auto read = read_as_it_is(db, set_up.error()); !read) return std::unexpected(std::move(read.error()));
    return std::optional(std::move(set_up.error()));
}

// The transcripts are the user's alone whichever process makes the file first: the desktop runs
// with the user's umask, and SQLite gives the journal files the database file's mode.
void create_private_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd >= 0) ::close(fd);  // any failure is SQLite's to report when it opens the file
}

struct Connection {
    SqliteDb db;
    std::optional<SqliteError> read_as_it_is;  // why the file could not be set up
};

SqliteResult<SqliteDb> open_file(const std::filesystem::path& file) {
    return SqliteDb::open(file.string(),
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

// A connection holding the file to itself from its first read on. It never lets go of a lock,
// so one that waited holding a share would keep all others waiting until its time ran out:
// without a busy timeout it fails at once instead, and a fresh one tries again.
SqliteResult<SqliteDb> open_file_alone(const std::filesystem::path& file) {
    return until_not_busy([&]() -> SqliteResult<SqliteDb> {
        auto db = open_file(file);
        if (!db) return db;
        if (auto held = db->exec("PRAGMA locking_mode = EXCLUSIVE; SELECT 1 FROM sqlite_master LIMIT 1"); !held) {
            return std::unexpected(std::move(held.error()));
        }
        return db;
    });
}

// A file on a disk or in a folder that cannot be written, with a log holding nothing: SQLite
// cannot make the log's index beside it, and takes the file as it stands once told that it
// cannot change. One in a folder that can be written might change, and would be read without
// its locks; a log holding something would not be read; neither is opened this way.
SqliteResult<SqliteDb> open_file_read_only(const std::filesystem::path& file) {
    const std::filesystem::path path = std::filesystem::absolute(file);
    std::error_code ec;
    const bool log_holds = std::filesystem::file_size(path.string() + "-wal", ec) > 0 && !ec;
    if (log_holds || ::faccessat(AT_FDCWD, path.parent_path().c_str(), W_OK, AT_EACCESS) == 0) {
        return std::unexpected(SqliteError{SQLITE_CANTOPEN, "the file can only be read with its log"});
    }
    std::string uri = "file://";
    for (char c : path.string()) {
        if (c == '%' || c == '?' || c == '#') {
            uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
            uri += c;
        }
    }
    return SqliteDb::open(uri + "?mode=ro&immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

SqliteResult<Connection> connect(const std::filesystem::path& file, Access access) {
    // Taken before the file: a thread holding the file to itself never waits for this lock
    // after, so a thread that waits for the file under it cannot wait on a waiter.
    auto guard = schema_lock().lock();  // a poisoned lock is taken over: the set-up is idempotent
    auto db = access == Access::Alone      ? open_file_alone(file)
              : access == Access::ReadOnly ? open_file_read_only(file)
                                           : open_file(file);
    if (!db) return std::unexpected(std::move(db.error()));
    auto ready = prepare_schema(*db, access);
    if (!ready) return std::unexpected(std::move(ready.error()));
    return Connection{std::move(*db), std::move(*ready)};
}

// The write-ahead log is read through an index the connections share in a file beside it,
// which a full disk may leave no room to make once the last connection has removed it. A
// connection that holds the file to itself keeps that index in its own memory instead. Only a
// read goes that way: no write would find room either, and a replacement reads its entry back
// on a second connection while it holds the first. Where the index cannot be made because the
// file's disk or folder cannot be written, the file is read as it stands, and a write is
// refused as on a read-only file.
SqliteResult<Connection> connect_as_room_allows(const std::filesystem::path& file, bool to_write) {
    auto shared = connect(file, Access::Shared);
    if (shared) return shared;
    const int code = shared.error().code;
    if (code == SQLITE_CANTOPEN || code == SQLITE_READONLY_DIRECTORY) {
        auto read = connect(file, Access::ReadOnly);
        return read ? std::move(read) : std::move(shared);
    }
    if (to_write || (code != SQLITE_IOERR_SHMOPEN && code != SQLITE_IOERR_SHMSIZE && code != SQLITE_IOERR_SHMMAP)) return shared;
    return connect(file, Access::Alone);
}

HistoryResult<SqliteDb> open_store(const std::filesystem::path& store_dir, bool to_write) {
    if (auto made = create_dir_all(store_dir, kPrivateFolderMode); !made) {
        return std::unexpected(HistoryStoreError::create_directory(store_dir, std::system_category().message(made.error().code)));
    }
    const std::filesystem::path file = store_dir / kHistoryFileName;
    create_private_file(file);
    auto connection = connect_as_room_allows(file, to_write);
    if (!connection) return std::unexpected(HistoryStoreError::open(file, connection.error().message));
    // A write fails as it would on the up-to-date file, not on the views standing in for it.
    if (to_write && connection->read_as_it_is) {
        return std::unexpected(HistoryStoreError::query(connection->read_as_it_is->message));
    }
    return std::move(connection->db);
}

}  // namespace

SqliteResult<bool> has_search_index(SqliteDb& db) {
    auto table = has_table(db, "history_entries_fts");
    if (!table || !*table) return table;
    // The temporary view standing in for a table not to be trusted hides it.
    auto st = db.prepare("SELECT 1 FROM temp.sqlite_master WHERE name = 'history_entries_fts'");
    if (!st) return std::unexpected(std::move(st.error()));
    auto hidden = st->step();
    if (!hidden) return hidden;
    return !*hidden;
}

SqliteResult<void> unmark_search_row(SqliteDb& db, std::string_view id) {
    for (const auto& mark : kSearchMarks) {
        auto st = db.prepare(fmt::format("DELETE FROM {} WHERE id = ?1", mark.table));
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, id);
        if (auto r = db.run(*st); !r) return r;
    }
    return {};
}

HistoryResult<SqliteDb> open_history_store(const std::filesystem::path& store_dir) { return open_store(store_dir, false); }

HistoryResult<SqliteDb> open_history_store_to_write(const std::filesystem::path& store_dir) {
    return open_store(store_dir, true);
}

}  // namespace vestral::history
