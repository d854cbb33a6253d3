/*
 * Creates the library's tables and carries a layout 1 library over to layout 2, inside one
 * immediate transaction. The table script runs on every call, and its IF NOT EXISTS and OR IGNORE
 * clauses leave existing tables and rows as they are. The version read afterwards therefore tells
 * the two cases apart: a new library has just been given '2', while an old one still says '1' and
 * gets the conversion script. A failure at any step rolls the whole layout back.
 */
#include "voice_id/schema.h"

namespace vestral::voice_id {
namespace {

using history::SqliteDb;
using history::SqliteResult;

constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT OR IGNORE INTO meta (key, value) VALUES ('schema_version', '2'), ('library_revision', '0');
CREATE TABLE IF NOT EXISTS persons (
    person_id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    color_preference TEXT,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    revision INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS samples (
    sample_id TEXT PRIMARY KEY,
    person_id TEXT NOT NULL REFERENCES persons (person_id) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    sample_label TEXT,
    notice_version TEXT NOT NULL,
    capture_method TEXT NOT NULL,
    device_class TEXT NOT NULL,
    input_route TEXT NOT NULL,
    environment_hint TEXT,
    speech_seconds REAL NOT NULL,
    snr_estimate REAL NOT NULL,
    clipping_ratio REAL NOT NULL,
    vad_coverage REAL NOT NULL,
    accepted_reason TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS samples_person_idx ON samples (person_id);
CREATE TABLE IF NOT EXISTS signatures (
    sample_id TEXT NOT NULL REFERENCES samples (sample_id) ON DELETE CASCADE,
    space_id TEXT NOT NULL,
    vector BLOB NOT NULL,
    PRIMARY KEY (sample_id, space_id)
);
CREATE TABLE IF NOT EXISTS idempotency (
    key TEXT NOT NULL,
    route TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    status INTEGER NOT NULL,
    person_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (key, route)
);
)sql";

// Layout 1 kept one result per key; each is kept for any route (kAnyRoute).
constexpr const char* kFromLayout1 = R"sql(
CREATE TABLE idempotency_by_route (
    key TEXT NOT NULL,
    route TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    status INTEGER NOT NULL,
    person_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (key, route)
);
INSERT INTO idempotency_by_route (key, route, fingerprint, status, person_id, created_at)
    SELECT key, '', fingerprint, status, person_id, created_at FROM idempotency;
DROP TABLE idempotency;
ALTER TABLE idempotency_by_route RENAME TO idempotency;
UPDATE meta SET value = '2' WHERE key = 'schema_version';
)sql";

// A meta table without the version row reads as the current layout, so no conversion is run on it.
SqliteResult<std::string> schema_version(SqliteDb& db) {
    auto st = db.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return *row ? st->column_text(0) : std::string(kSchemaVersion);
}

// The tables come first, so that meta exists when the version is read. On a layout 1 library that
// step skips the old idempotency table, which is still there under its name.
SqliteResult<void> lay_out_in(SqliteDb& db) {
    if (auto made = db.exec(kTables); !made) return made;
    auto version = schema_version(db);
    if (!version) return std::unexpected(version.error());
    // SQLite cannot change a table's primary key in place, hence the copy, drop and rename. The
    // script ends by setting the version to '2', so a later call does not repeat it.
    if (*version == "1") return db.exec(kFromLayout1);
    return {};
}

}  // namespace

bool is_known_schema_version(std::string_view version) { return version == "1" || version == kSchemaVersion; }

SqliteResult<void> lay_out_schema(SqliteDb& db) {
    // Takes the write lock at once: of two connections laying out together, the second waits and
    // then finds the work done.
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
    auto laid_out = lay_out_in(db);
    if (laid_out) laid_out = db.exec("COMMIT");
    // SQLite ends the transaction by itself on some errors, so one is rolled back here only while
    // still open. The caller gets the first error, not the rollback's.
    if (!laid_out && db.in_transaction()) (void)db.exec("ROLLBACK");
    return laid_out;
}

}  // namespace vestral::voice_id
