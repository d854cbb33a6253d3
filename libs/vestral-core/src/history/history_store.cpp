/*
 * Stores, reads, replaces and deletes transcript entries, keeping a full-text row in
 * `history_entries_fts` beside each change to `history_entries`. A writing call checks its
 * arguments first, then opens a transaction, changes both tables in it and commits last, so an
 * error on the way returns before the commit. Replacing and deleting also compare the caller's
 * expected revision with the stored one, so a change based on a stale read is refused. The two
 * prunings differ only in their SQL and share one routine that runs it. Database errors are turned
 * into history errors by small helpers, and expected absences come back as values in most of the
 * reads.
 */
#include "history/history_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/unicode_trim.h"
#include "history/history_index.h"
#include "history/history_open.h"
#include "history/history_order.h"
#include "history/history_transaction.h"
#include "json/record.h"

namespace vestral::history {

namespace {

// Revisions are unsigned in the interface but stored in SQLite's signed 64-bit integers, so this
// is the largest one a row can hold.
constexpr std::uint64_t kMaxRevision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Counts the suffixed ids tried after the plain one: up to 1001 attempts, the last ending in
// "-1000".
constexpr int kMaxIdRetries = 1000;

HistoryResult<SqliteStatement> prepare(SqliteDb& db, std::string_view sql) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(query_error(st.error()));
    return std::move(*st);
}

HistoryResult<void> run(SqliteDb& db, SqliteStatement& st) {
    if (auto r = db.run(st); !r) return std::unexpected(query_error(r.error()));
    return {};
}

// Must run before a revision is cast for binding, since a larger value would turn negative there.
// The maximum itself passes; replacing refuses it separately, as it needs room for one more.
HistoryResult<void> check_revision(std::uint64_t expected) {
    if (expected > kMaxRevision) return std::unexpected(HistoryStoreError::revision_out_of_range(expected));
    return {};
}

// The row is whole, so the marks the entry left for the next open to index it again go: that
// open need not write.
HistoryResult<void> write_fts_row(SqliteDb& db, std::string_view id, std::string_view search) {
    // A plain insert that does not look for an older row with this id: a caller that rewrites an
    // entry has to delete its rows first, or the entry would be indexed under its old text too.
    auto st = prepare(db, "INSERT INTO history_entries_fts (id, search_text) VALUES (?1, ?2)");
    if (!st) return std::unexpected(st.error());
    st->bind(1, id).bind(2, search);
    if (auto r = run(db, *st); !r) return r;
    if (auto r = unmark_search_row(db, id); !r) return std::unexpected(query_error(r.error()));
    return {};
}

// Finding no row to delete is a success.
HistoryResult<void> delete_fts_rows(SqliteDb& db, std::string_view id) {
    auto st = prepare(db, "DELETE FROM history_entries_fts WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    return run(db, *st);
}

// The stored body, or none when there is nothing timed to keep.
std::optional<std::string> body_json(const PersistedTranscriptBody& body) {
    if (!body.has_timed_content()) return std::nullopt;
    return encode_persisted_body(body);
}

// Insertion calls the same derivation for the entry it returns, so the stored column and the
// returned formats agree.
std::string formats_json(bool has_body) { return json::to_text(derive_history_formats(has_body)); }

std::int64_t unix_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto n = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 reads as 0, so neither the unsigned creation second nor the id made
    // from this gets a negative number.
    return n < 0 ? 0 : static_cast<std::int64_t>(n);
}

// SQLite keeps the primary code in the low byte of an extended one: 1555 (a primary key clash) is
// 0x613, and 0x13 is 19, SQLITE_CONSTRAINT.
bool is_constraint(const SqliteError& e) { return (e.code & 0xFF) == SQLITE_CONSTRAINT; }

// The revision of the row with `id`, or none.
HistoryResult<std::optional<std::uint64_t>> stored_revision(SqliteStatement& st) {
    // The statement must be bound and select the revision as its first column. It is left on the
    // row, so the caller can still read further columns from it.
    auto row = st.step();
    if (!row) return std::unexpected(query_error(row.error()));
    if (!*row) return std::nullopt;
    const std::int64_t revision = st.column_i64(0);
    // A negative revision would wrap in the cast below, -1 becoming 18446744073709551615, so it is
    // reported as an error instead.
    if (st.column_type(0) != SQLITE_INTEGER || revision < 0) {
        return std::unexpected(HistoryStoreError::query(fmt::format("Integer {} out of range", revision)));
    }
    return static_cast<std::uint64_t>(revision);
}

// The entry with `id` as `db` sees it (inside a transaction, as that transaction made it), or none.
HistoryResult<std::optional<HistoryEntryDetail>> read_detail(SqliteDb& db, std::string_view id) {
    auto st = prepare(db, fmt::format("SELECT {}, e.text FROM history_entries e WHERE e.id = ?1", kEntryColumns));
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::unexpected(query_error(row.error()));
    if (!*row) return std::nullopt;
    HistoryEntryDetail detail;
    auto entry = row_to_entry(*st, &detail.body);
    if (!entry) return std::unexpected(entry.error());
    detail.entry = std::move(*entry);
    // Columns count from 0, so the text, selected right after the `kEntryColumnCount` shared ones,
    // has that number as its index. Another column put before it in the SELECT would shift it.
    constexpr int kTextColumn = kEntryColumnCount;
    // A NULL or a blob here is an error, not an empty transcript.
    if (st->column_type(kTextColumn) != SQLITE_TEXT) {
        return std::unexpected(HistoryStoreError::query(fmt::format("Invalid column type at index: {}, name: text", kTextColumn)));
    }
    detail.text = st->column_text(kTextColumn);
    return detail;
}

}  // namespace

// The length is counted in bytes: 160 pass, 161 do not. The ranges are spelled out, so the locale
// has no say, and the bytes of a non-ASCII UTF-8 character fall outside them whether `char` is
// signed or not.
HistoryResult<void> validate_history_id(std::string_view id) {
    if (id.empty()) return std::unexpected(HistoryStoreError::invalid_id(id, "must be non-empty"));
    if (id.size() > 160) return std::unexpected(HistoryStoreError::invalid_id(id, "must be at most 160 bytes"));
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return std::unexpected(
                HistoryStoreError::invalid_id(id, "must contain only ASCII letters, digits, '-' or '_'"));
        }
    }
    return {};
}

HistoryResult<HistoryEntry> insert_history_entry(const std::filesystem::path& store_dir, const NewHistoryEntry& entry) {
    HistoryEntry e;
    e.model = std::string(trim_unicode_whitespace(entry.model));
    if (e.model.empty()) return std::unexpected(HistoryStoreError::invalid_field("model", "must be non-empty"));
    // A missing duration is accepted and so is zero; NaN and the infinities fail `isfinite`.
    if (entry.duration_seconds && !(std::isfinite(*entry.duration_seconds) && *entry.duration_seconds >= 0.0f)) {
        return std::unexpected(HistoryStoreError::invalid_field("duration_seconds", "must be finite and non-negative"));
    }
    // Deferred is enough here: the first statement run below is the insert itself, so the write
    // lock is held before the full-text table is touched and no earlier read can go stale.
    auto tx = Transaction::begin(store_dir, "BEGIN DEFERRED");
    if (!tx) return std::unexpected(std::move(tx.error()));
    SqliteDb& db = tx->db();

    if (entry.source_name) {
        std::string_view trimmed = trim_unicode_whitespace(*entry.source_name);
        // A name of whitespace alone counts as no name; the language below is treated the same
        // way.
        if (!trimmed.empty()) e.source_name = std::string(trimmed);
    }
    // Encoded before the rest because its presence alone decides the formats, both in the returned
    // entry and in the row.
    const std::optional<std::string> body = body_json(
        {entry.segments, entry.subtitle_cues, entry.timeline_quality, entry.timeline_degraded_reason});
    e.formats = derive_history_formats(body.has_value());
    e.preview = history_preview(entry.text);
    // One reading of the clock: the second and the id of an entry never disagree on its order.
    const std::int64_t made_ms = unix_now_ms();
    e.created_at_unix_seconds = static_cast<std::uint64_t>(made_ms / 1000);
    // At 1700000000123 ms the second is 1700000000 and the id "hist-1700000000123"; a clash makes
    // it "hist-1700000000123-1".
    const std::string base_id = fmt::format("hist-{}", made_ms);
    e.kind = entry.kind;
    e.duration_seconds = entry.duration_seconds;
    e.output_format = entry.output_format;
    e.diarization_active = entry.diarization_active;
    e.provenance = entry.provenance;
    if (entry.language) {
        std::string_view trimmed = trim_unicode_whitespace(*entry.language);
        if (!trimmed.empty()) e.language = std::string(trimmed);
    }

    // The revision is not among the columns, so a new row takes the table's default for it.
    auto st = prepare(db,
                      "INSERT INTO history_entries (id, kind, model, created_at_unix_seconds, source_name, "
                      "duration_seconds, output_format, diarization_active, provenance, formats, preview, text, "
                      "segments_json, language) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    if (!st) return std::unexpected(st.error());
    // Parameter 1, the id, is left to the loop below. The others are bound once and outlast a
    // reset, so a retry binds the id alone.
    st->bind(2, history_kind_name(e.kind))
        .bind(3, std::string_view(e.model))
        .bind(4, static_cast<std::int64_t>(e.created_at_unix_seconds))
        .bind(5, e.source_name)
        .bind(6, e.duration_seconds ? std::optional<double>(*e.duration_seconds) : std::nullopt)
        .bind(7, e.output_format ? std::optional(config::response_format_name(*e.output_format)) : std::nullopt)
        .bind(8, e.diarization_active ? std::optional<std::int64_t>(*e.diarization_active ? 1 : 0) : std::nullopt)
        .bind(9, e.provenance ? std::optional(history_provenance_name(*e.provenance)) : std::nullopt)
        .bind(10, formats_json(body.has_value()))
        .bind(11, std::string_view(e.preview))
        .bind(12, std::string_view(entry.text))
        .bind(13, body)
        .bind(14, e.language);
    // Two inserts in one millisecond clash on the id; the suffix counts from the base id.
    for (int retry = 0;; ++retry) {
        e.id = retry == 0 ? base_id : fmt::format("{}-{}", base_id, retry);
        st->bind(1, std::string_view(e.id));
        auto r = db.run(*st);
        if (r) break;
        // A constraint failure undoes just the failed statement and leaves the transaction open,
        // so the next id can be tried in it. Other errors return at once, and the clash itself is
        // returned when the retries run out.
        if (!is_constraint(r.error()) || retry == kMaxIdRetries) return std::unexpected(query_error(r.error()));
        // SQLite refuses to bind to a statement that was stepped and not reset.
        st->reset();
    }
    // Indexes the trimmed model and source name as stored, under the id the loop settled on, so it
    // has to follow the loop.
    if (auto fts = write_fts_row(db, e.id, search_text(e.model, e.source_name.value_or(""), entry.text)); !fts) {
        return std::unexpected(fts.error());
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return e;
}

// A malformed id is an error, while a well-formed one with no entry gives an empty optional. The
// single SELECT is its own snapshot, so no transaction is opened.
HistoryResult<std::optional<HistoryEntryDetail>> get_history_entry(const std::filesystem::path& store_dir,
                                                                   std::string_view id) {
    if (auto v = validate_history_id(id); !v) return std::unexpected(v.error());
    auto db = open_history_store(store_dir);
    if (!db) return std::unexpected(std::move(db.error()));
    return read_detail(*db, id);
}

// Returns the missing ids in the order given; an id listed twice and missing is returned twice.
HistoryResult<std::vector<std::string>> absent_history_ids(const std::filesystem::path& store_dir,
                                                           const std::vector<std::string>& ids) {
    auto db = open_history_store(store_dir);
    if (!db) return std::unexpected(std::move(db.error()));
    auto st = prepare(*db, "SELECT 1 FROM history_entries WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> absent;
    for (const std::string& id : ids) {
        // An id that breaks the rules is reported as absent rather than failing the whole call.
        if (!validate_history_id(id)) {
            absent.push_back(id);
            continue;
        }
        st->bind(1, std::string_view(id));
        auto row = st->step();
        if (!row) return std::unexpected(query_error(row.error()));
        // Readies the statement for the next id. `row` already holds whether a row was found, so
        // it may be read after the reset.
        st->reset();
        if (!*row) absent.push_back(id);
    }
    return absent;
}

// Swaps the transcript and keeps the id, model, source name and creation second, so the entry
// stays at its place in the list. Each success raises the revision by one: of two callers that
// both read revision 3, the first writes 4 and the second gets a conflict of 3 against 4.
HistoryResult<HistoryEntryDetail> replace_history_entry(const std::filesystem::path& store_dir, std::string_view id,
                                                        std::uint64_t expected_revision,
                                                        const ReplacementTranscript& transcript) {
    if (auto v = validate_history_id(id); !v) return std::unexpected(v.error());
    if (auto r = check_revision(expected_revision); !r) return std::unexpected(r.error());
    // Immediate: a deferred read-then-write fails at once under WAL when another writer
    // commits in between, instead of waiting out the busy timeout.
    auto tx = Transaction::begin(store_dir, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(std::move(tx.error()));
    SqliteDb& db = tx->db();

    auto read = prepare(db, "SELECT revision, model, source_name FROM history_entries WHERE id = ?1");
    if (!read) return std::unexpected(read.error());
    read->bind(1, id);
    auto current = stored_revision(*read);
    if (!current) return std::unexpected(current.error());
    if (!*current) return std::unexpected(HistoryStoreError::not_found(id));
    if (**current != expected_revision) {
        return std::unexpected(HistoryStoreError::revision_conflict(expected_revision, **current));
    }
    // Read while the statement still stands on the row: the full-text row is rebuilt whole below,
    // and the caller supplies only the new text.
    const std::string model = read->column_text(1);
    const std::string source_name = read->column_text(2);
    // One more would overflow the stored integer. Coming after the comparison, this is reported
    // only when the entry really is at that revision.
    if (expected_revision == kMaxRevision) return std::unexpected(HistoryStoreError::revision_out_of_range(expected_revision));

    const std::optional<std::string> body =
        body_json({transcript.segments, transcript.subtitle_cues, transcript.timeline_quality,
                   transcript.timeline_degraded_reason});
    // The revision need not be repeated in the WHERE: the write lock taken at the start keeps the
    // one just compared current.
    auto update = prepare(db,
                          "UPDATE history_entries SET text = ?1, segments_json = ?2, preview = ?3, formats = ?4, "
                          "revision = ?5 WHERE id = ?6");
    if (!update) return std::unexpected(update.error());
    update->bind(1, std::string_view(transcript.text))
        .bind(2, body)
        .bind(3, history_preview(transcript.text))
        .bind(4, formats_json(body.has_value()))
        .bind(5, static_cast<std::int64_t>(expected_revision + 1))
        .bind(6, id);
    if (auto r = run(db, *update); !r) return std::unexpected(r.error());
    // The deletion has to come first; after the insert it would remove the new row as well, since
    // both carry the same id.
    if (auto r = delete_fts_rows(db, id); !r) return std::unexpected(r.error());
    if (auto r = write_fts_row(db, id, search_text(model, source_name, transcript.text)); !r) {
        return std::unexpected(r.error());
    }
    // Read before the commit: a deletion or pruning landing right after it must not turn this
    // stored write into a missing entry.
    auto written = read_detail(db, id);
    if (!written) return std::unexpected(std::move(written.error()));
    if (!*written) return std::unexpected(HistoryStoreError::not_found(id));
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return std::move(**written);
}

// True when the entry was deleted, false when there is none with this id, and a conflict when it
// exists at another revision.
HistoryResult<bool> delete_history_entry(const std::filesystem::path& store_dir, std::string_view id,
                                         std::uint64_t expected_revision) {
    if (auto v = validate_history_id(id); !v) return std::unexpected(v.error());
    if (auto r = check_revision(expected_revision); !r) return std::unexpected(r.error());
    auto tx = Transaction::begin(store_dir, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(std::move(tx.error()));
    SqliteDb& db = tx->db();

    // With the revision in the WHERE, the comparison and the deletion are one step.
    auto del = prepare(db, "DELETE FROM history_entries WHERE id = ?1 AND revision = ?2");
    if (!del) return std::unexpected(del.error());
    del->bind(1, id).bind(2, static_cast<std::int64_t>(expected_revision));
    if (auto r = run(db, *del); !r) return std::unexpected(r.error());
    // Counts the rows of the latest statement, so it must be read before the full-text deletion
    // runs.
    if (db.changes() > 0) {
        if (auto r = delete_fts_rows(db, id); !r) return std::unexpected(r.error());
        if (auto c = tx->commit(); !c) return std::unexpected(c.error());
        return true;
    }
    // Nothing matched, which means either no such entry or another revision; this lookup tells
    // them apart.
    auto read = prepare(db, "SELECT revision FROM history_entries WHERE id = ?1");
    if (!read) return std::unexpected(read.error());
    read->bind(1, id);
    auto current = stored_revision(*read);
    if (!current) return std::unexpected(current.error());
    if (*current) return std::unexpected(HistoryStoreError::revision_conflict(expected_revision, **current));
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return false;
}

namespace {

// Runs the two deletions of a pruning (full-text rows first) with `bind` applied to both.
template <class Bind>
HistoryResult<std::uint64_t> prune(const std::filesystem::path& store_dir, std::string_view fts_sql,
                                   std::string_view entries_sql, Bind bind) {
    // Immediate: a write to the full-text table reads it before taking the write lock, so in a
    // deferred transaction it fails at once while another connection writes, without waiting.
    auto tx = Transaction::begin(store_dir, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(std::move(tx.error()));
    SqliteDb& db = tx->db();
    // The order matters for pruning by age: its full-text deletion finds the ids through
    // `history_entries`, and once those rows were gone it would match nothing and leave their text
    // searchable.
    auto fts = prepare(db, fts_sql);
    if (!fts) return std::unexpected(fts.error());
    bind(*fts);
    if (auto r = run(db, *fts); !r) return std::unexpected(r.error());
    auto entries = prepare(db, entries_sql);
    if (!entries) return std::unexpected(entries.error());
    bind(*entries);
    if (auto r = run(db, *entries); !r) return std::unexpected(r.error());
    // Read straight after the second deletion, so it counts entries and not full-text rows.
    const auto deleted = static_cast<std::uint64_t>(db.changes());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return deleted;
}

}  // namespace

// The cut-off itself is kept: with 1699395200, a week before 1700000000, an entry of that second
// stays and one of 1699395199 goes.
HistoryResult<std::uint64_t> prune_history_by_age(const std::filesystem::path& store_dir,
                                                  std::int64_t cutoff_unix_seconds) {
    return prune(store_dir,
                 "DELETE FROM history_entries_fts WHERE id IN "
                 "(SELECT id FROM history_entries WHERE created_at_unix_seconds < ?1)",
                 "DELETE FROM history_entries WHERE created_at_unix_seconds < ?1",
                 [&](SqliteStatement& st) { st.bind(1, cutoff_unix_seconds); });
}

HistoryResult<std::uint64_t> prune_history_keep_newest(const std::filesystem::path& store_dir, std::uint64_t keep,
                                                       std::optional<std::string_view> written) {
    // Capped because a cast could turn a huge count negative, which LIMIT reads as no limit and
    // `?1 > 0` as nothing to keep.
    const auto limit = static_cast<std::int64_t>(std::min(keep, kMaxRevision));
    // ?1 the count, ?2 the entry that stays or NULL. Entries dated after the clock (set back, or
    // imported) outrank every new one: without ?2 five of them would drop each new transcript.
    const std::string kept = fmt::format(
        "WITH keep AS (SELECT id FROM history_entries WHERE id = ?2 AND ?1 > 0 UNION ALL "
        "SELECT id FROM (SELECT id FROM history_entries WHERE id IS NOT ?2 ORDER BY {} "
        "LIMIT ?1 - (SELECT count(*) FROM history_entries WHERE id = ?2 AND ?1 > 0))) ",
        kNewestFirst);
    // Each deletion works out the kept ids anew. The first touches only the full-text table, so
    // the second arrives at the same set.
    return prune(store_dir, kept + "DELETE FROM history_entries_fts WHERE id NOT IN (SELECT id FROM keep)",
                 kept + "DELETE FROM history_entries WHERE id NOT IN (SELECT id FROM keep)",
                 [&](SqliteStatement& st) { st.bind(1, limit).bind(2, written); });
}

}  // namespace vestral::history
