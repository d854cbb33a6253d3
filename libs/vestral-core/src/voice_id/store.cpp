/*
 * Keeps persons, their voice samples and the samples' signatures in one SQLite file, with a fresh
 * connection for each call that reads or writes them. Reads go through connect_reader, which
 * creates nothing and takes an absent library as an empty one. Writes go through Transaction,
 * which makes and lays out the files and then holds the write lock until it commits or is
 * destroyed. A creating write looks up its Idempotency-Key in that transaction, checks the limits,
 * inserts, raises the revisions and keeps its result under the key before the commit, so all of it
 * is stored or none. Edits and deletions do the same without a key.
 */
#include "voice_id/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/random_token.h"
#include "common/utc_timestamp.h"
#include "history/sqlite_db.h"
#include "voice_id/schema.h"

namespace vestral::voice_id {
namespace {

using history::SqliteDb;
using history::SqliteError;
using history::SqliteStatement;
using Kind = StoreError::Kind;

// Serves both as SQLite's own busy timeout on a connection and as the limit of the wait in
// switch_to_wal.
constexpr int kBusyTimeoutMs = 5000;
// How long a kept result answers for its key. stored_result deletes older ones before it looks, so
// a key used again after a day counts as new.
constexpr std::int64_t kIdempotencySeconds = 24 * 3600;
constexpr std::string_view kKeyLockFile = "idempotency-keys.lock";

std::unexpected<StoreError> fail(Kind kind, std::string text) { return std::unexpected(StoreError{kind, std::move(text)}); }
// A full disk fails a write with SQLITE_FULL or, where the log's shared index must be made or
// grown first, with an I/O error on that index ("disk I/O error").
std::unexpected<StoreError> store_failure(const SqliteError& e) {
    // The low byte of an extended SQLite code is its primary code, so the mask catches every form
    // of SQLITE_FULL. The index error is compared whole: its low byte is plain SQLITE_IOERR, which
    // also covers faults that have nothing to do with room.
    if ((e.code & 0xFF) == SQLITE_FULL || e.code == SQLITE_IOERR_SHMSIZE) {
        return fail(Kind::NoRoom, "the disk holding the Voice ID library is full: free some space and try again (" + e.message + ")");
    }
    return fail(Kind::Store, "the Voice ID library failed: " + e.message);
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The prefix and the token's first 32 characters: "person_" gives an id of 39 characters. No
// look-up for a duplicate is made; the tables' primary keys would refuse one and fail the write.
StoreResult<std::string> new_id(std::string_view prefix) {
    auto token = random_token_hex();
    if (!token) return fail(Kind::Store, "no random id could be made: " + token.error().to_string());
    return std::string(prefix) + token->substr(0, 32);
}

// The folder and file are the user's alone, whatever the process's umask. A home not made yet is
// made here, as every other store of it does.
StoreResult<void> prepare_files(const std::filesystem::path& dir, const std::filesystem::path& file) {
    // Works on an existing folder and file too: the modes are set again after the creation, since
    // a creation mode is cut by the umask and does nothing to what is already there.
    if (auto made = create_dir_all(dir, kPrivateFolderMode); !made) {
        return fail(Kind::Store, fmt::format("could not create '{}': {}", dir.string(), std::strerror(made.error().code)));
    }
    ::chmod(dir.c_str(), 0700);
    // O_NOFOLLOW refuses a symbolic link in the file's place, and without O_TRUNC an existing
    // library keeps its content.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(Kind::Store, fmt::format("could not open '{}': {}", file.string(), std::strerror(errno)));
    ::fchmod(fd, 0600);
    ::close(fd);
    return {};
}

// One lock for the whole process, whatever the number of stores, made on first use. It orders this
// process's threads; other processes are held off by SQLite's locks and the busy waits.
std::mutex& schema_lock() {
    static std::mutex lock;
    return lock;
}

// WAL needs the file to itself for a moment; another process switching at once answers busy at
// once instead of waiting, so wait here within the busy timeout.
history::SqliteResult<void> switch_to_wal(SqliteDb& db) {
    // A steady clock, so a change of the system time neither cuts the wait short nor stretches it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        auto wal = db.exec("PRAGMA journal_mode = WAL");
        // Ends on success, on an error other than busy, or at the deadline, when the last busy
        // error is handed back. The switch is tried at least once.
        if (wal || (wal.error().code & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return wal;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A library another version laid out is left untouched: this one would write into tables whose
// meaning it does not know. True once the library is laid out.
StoreResult<bool> check_schema_version(SqliteDb& db) {
    // The table is looked for first: another writer may be laying out a new library right now.
    auto has_meta = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta'");
    if (!has_meta) return store_failure(has_meta.error());
    auto found = has_meta->step();
    if (!found) return store_failure(found.error());
    // The caller decides what this means: a reader reports an empty library, a writer goes on to
    // lay it out.
    if (!*found) return false;  // a new library
    auto st = db.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
    if (!st) return store_failure(st.error());
    auto row = st->step();
    if (!row) return store_failure(row.error());
    // A meta table without a version row passes as laid out, in line with the layout step, which
    // takes it for the current version.
    if (!*row) return true;
    const std::string version = st->column_text(0);
    // Layout 1 passes for readers as well, though they do not convert it: the conversion rebuilds
    // the idempotency table, which the reading methods do not query.
    if (is_known_schema_version(version)) return true;
    return fail(Kind::Store, fmt::format("the Voice ID library has schema version {}, which this version of Vestral cannot use "
                                         "(it may come from a newer version); it was not changed",
                                         version));
}

// Decides whether open_file may fall back to holding the file exclusively.
enum class Use : std::uint8_t { Write, Read };

// The log is read through an index the connections share in a file beside it, which a full disk
// may leave no room to make once the last connection removed it. A reader then holds the file to
// itself for its short while, the index in its own memory; a writer would find no room either.
history::SqliteResult<SqliteDb> open_file(const std::filesystem::path& file, Use use) {
    // SQLite touches a file lazily, so opening alone proves little. The first read makes a failure
    // of the log's index show here, where it can still be answered, and not in some later query.
    // The busy timeout is set before it, so that this read waits as well.
    const auto open = [&](const char* first_read) -> history::SqliteResult<SqliteDb> {
        // SQLITE_OPEN_CREATE is left out: a missing file is an error here, not the start of a new
        // library.
        auto db = SqliteDb::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
        if (!db) return db;
        db->set_busy_timeout_ms(kBusyTimeoutMs);
        if (auto read = db->exec(first_read); !read) return std::unexpected(read.error());
        return db;
    };
    auto shared = open("SELECT 1 FROM sqlite_master LIMIT 1");
    if (shared || use == Use::Write) return shared;
    const int code = shared.error().code;
    // Only a failure to open, size or map the shared index is worth the second try. Busy, damage
    // and other errors would come back the same and are returned as they are.
    if (code != SQLITE_IOERR_SHMOPEN && code != SQLITE_IOERR_SHMSIZE && code != SQLITE_IOERR_SHMMAP) return shared;
    return open("PRAGMA locking_mode = EXCLUSIVE; SELECT 1 FROM sqlite_master LIMIT 1");
}

// The keys' lock file is made with the library, so a request refused later changes no file.
StoreResult<SqliteDb> connect(const std::filesystem::path& dir, const std::filesystem::path& file) {
    // Opens a library for writing, in a fixed order: files, version check, WAL, foreign keys,
    // layout.
    for (const std::filesystem::path& made : {file, dir / kKeyLockFile}) {
        if (auto ready = prepare_files(dir, made); !ready) return std::unexpected(ready.error());
    }
    auto db = open_file(file, Use::Write);
    if (!db) return store_failure(db.error());
    // Comes before the WAL switch and the layout because both write to the file, and a library of
    // an unknown version must stay unchanged. Whether it is laid out yet does not matter here, as
    // lay_out_schema handles both cases.
    if (auto known = check_schema_version(*db); !known) return std::unexpected(known.error());
    // Held to the end of the function, so threads of this process take turns at the switch and the
    // layout.
    std::lock_guard guard(schema_lock());
    if (auto wal = switch_to_wal(*db); !wal) return store_failure(wal.error());
    if (auto done = db->exec("PRAGMA foreign_keys = ON"); !done) return store_failure(done.error());
    if (auto done = lay_out_schema(*db); !done) return store_failure(done.error());
    return std::move(*db);
}

// A read makes nothing, so it needs no room on the disk: a library not laid out yet is none.
StoreResult<std::optional<SqliteDb>> connect_reader(const std::filesystem::path& file) {
    std::error_code error;
    // The type is tested before the error, since an absent file may set both. The link itself is
    // looked at, not its target, so a dangling link does not pass for an absent library but goes
    // on to the open, which refuses links.
    if (std::filesystem::symlink_status(file, error).type() == std::filesystem::file_type::not_found) return std::optional<SqliteDb>{};
    if (error) return fail(Kind::Store, fmt::format("could not open '{}': {}", file.string(), error.message()));
    auto db = open_file(file, Use::Read);
    if (!db) return store_failure(db.error());
    auto laid_out = check_schema_version(*db);
    if (!laid_out) return std::unexpected(laid_out.error());
    // The file can exist without tables when a first write made it but did not get as far as the
    // layout.
    if (!*laid_out) return std::optional<SqliteDb>{};
    return std::optional<SqliteDb>(std::move(*db));
}

// One immediate transaction: rolled back unless committed.
class Transaction {
public:
    static StoreResult<Transaction> begin(const std::filesystem::path& dir, const std::filesystem::path& file) {
        auto db = connect(dir, file);
        if (!db) return std::unexpected(db.error());
        // connect has finished the layout's own transaction by now. Taking the write lock here,
        // before anything is read, means that what a caller checks (revision, limits, key) cannot
        // be changed by another writer before it commits.
        if (auto b = db->exec("BEGIN IMMEDIATE"); !b) return store_failure(b.error());
        return Transaction(std::move(*db));
    }
    Transaction(Transaction&&) = default;
    // The write methods rely on this: they simply return on an error and leave the undoing to it.
    // After a commit there is no transaction left and it does nothing.
    ~Transaction() {
        if (db_.in_transaction()) (void)db_.exec("ROLLBACK");
    }
    SqliteDb& db() { return db_; }
    StoreResult<void> commit() {
        if (auto c = db_.exec("COMMIT"); !c) {
            // A failed COMMIT can leave the transaction open, for instance when it was busy. It is
            // closed at once, and the commit's error is the one reported.
            if (db_.in_transaction()) (void)db_.exec("ROLLBACK");
            return store_failure(c.error());
        }
        return {};
    }

private:
    explicit Transaction(SqliteDb db) : db_(std::move(db)) {}
    SqliteDb db_;
};

// Runs a statement with its bindings to its end.
template <class... Values>
StoreResult<void> run(SqliteDb& db, std::string_view sql, const Values&... values) {
    auto st = db.prepare(sql);
    if (!st) return store_failure(st.error());
    // SQLite counts parameters from 1, and the fold below binds from left to right, so the values
    // must be passed in the order of ?1, ?2 and so on.
    int at = 0;
    (st->bind(++at, values), ...);
    if (auto done = db.run(*st); !done) return store_failure(done.error());
    return {};
}

// Keeps a NULL column apart from an empty text, which a plain column_text would blur.
std::optional<std::string> optional_text(const SqliteStatement& st, int column) {
    if (st.column_type(column) == SQLITE_NULL) return std::nullopt;
    return st.column_text(column);
}

// Samples come in the order they were stored, by rowid. The queries here agree with one another
// because the callers have a transaction open.
StoreResult<std::vector<SampleRecord>> load_samples(SqliteDb& db, const std::string& person_id) {
    auto st = db.prepare(
        "SELECT sample_id, created_at, sample_label, notice_version, capture_method, device_class, input_route, environment_hint, "
        "speech_seconds, snr_estimate, clipping_ratio, vad_coverage, accepted_reason FROM samples WHERE person_id = ?1 ORDER BY rowid");
    if (!st) return store_failure(st.error());
    st->bind(1, std::string_view(person_id));
    std::vector<SampleRecord> out;
    for (;;) {
        auto row = st->step();
        if (!row) return store_failure(row.error());
        if (!*row) break;
        SampleRecord s;
        s.sample_id = st->column_text(0);
        s.created_at = st->column_text(1);
        s.sample_label = optional_text(*st, 2);
        // Trimmed in the record only; the row keeps what was stored. The trimmed form is a view,
        // hence the copy into a string of its own.
        s.capture = {std::string(trimmed_notice_version(st->column_text(3))), st->column_text(4), st->column_text(5), st->column_text(6),
                     optional_text(*st, 7)};
        s.quality = {st->column_double(8), st->column_double(9), st->column_double(10), st->column_double(11), st->column_text(12)};
        out.push_back(std::move(s));
    }
    // A second pass with one query per sample: a person with 3 samples takes 4 queries here. A
    // sample without signatures keeps an empty list.
    for (SampleRecord& s : out) {
        auto spaces = db.prepare("SELECT space_id FROM signatures WHERE sample_id = ?1 ORDER BY space_id");
        if (!spaces) return store_failure(spaces.error());
        spaces->bind(1, std::string_view(s.sample_id));
        for (;;) {
            auto row = spaces->step();
            if (!row) return store_failure(row.error());
            if (!*row) break;
            s.spaces.push_back(spaces->column_text(0));
        }
    }
    return out;
}

// The person of any status; none for an id never stored.
StoreResult<std::optional<PersonRecord>> load_person(SqliteDb& db, const std::string& person_id) {
    auto st = db.prepare("SELECT display_name, color_preference, status, created_at, updated_at, revision FROM persons WHERE person_id = ?1");
    if (!st) return store_failure(st.error());
    st->bind(1, std::string_view(person_id));
    auto row = st->step();
    if (!row) return store_failure(row.error());
    // Absence is not an error at this level; callers turn it into a 404 where it matters. A
    // deleted person is returned with its status, which callers must check.
    if (!*row) return std::optional<PersonRecord>{};
    PersonRecord p{person_id, st->column_text(0), optional_text(*st, 1), st->column_text(2), st->column_text(3), st->column_text(4),
                   static_cast<std::uint64_t>(st->column_i64(5)), {}};
    auto samples = load_samples(db, person_id);
    if (!samples) return std::unexpected(samples.error());
    p.samples = std::move(*samples);
    return p;
}

// What a kernel stores is a unit vector of finite values; anything else was damaged or edited by
// hand and, summed in, would outweigh or erase the person's other samples.
bool is_unit_vector(std::span<const float> v) {
    // Summed in double, so that the rounding of many small float squares does not eat into the
    // tolerance.
    double sum = 0;
    for (float x : v) {
        // Named on its own so that the rule does not hang on how NaN or infinity fares in the
        // comparison below.
        if (!std::isfinite(x)) return false;
        sum += double(x) * x;
    }
    // The tolerance is on the squared length, so the length itself may be off by about 0.0005:
    // 1.0004 squares to 1.0008 and passes, 1.001 squares to 1.002 and fails. An empty vector sums
    // to 0 and fails too.
    return std::abs(sum - 1.0) < 1e-3;
}

// Needs no database, so the creating methods call it before they open a transaction. One bad
// signature refuses the whole sample; a sample with no signatures passes.
StoreResult<void> check_sample(const NewSample& s) {
    if (auto refused = consent_notice_refusal(s.capture.notice_version)) return fail(Kind::Unprocessable, *refused);
    for (const Signature& sig : s.signatures) {
        if (!is_unit_vector(sig.unit_vector)) {
            return fail(Kind::Unprocessable, fmt::format("the voice signature in the space {} is not a unit vector of finite numbers (the speaker-embedding "
                                                         "pack may be damaged): nothing was stored",
                                                         sig.space_id));
        }
    }
    return {};
}

StoreError not_found(std::string_view what, std::string_view id) { return {Kind::NotFound, fmt::format("Voice ID {} {} was not found", what, id)}; }

// The active person under the revision the client saw.
StoreResult<PersonRecord> writable_person(SqliteDb& db, const std::string& person_id, std::optional<std::uint64_t> if_match) {
    auto person = load_person(db, person_id);
    if (!person) return std::unexpected(person.error());
    // A deleted person gets the same answer as an id that was never stored.
    if (!*person || (*person)->status != "active") return std::unexpected(not_found("person", person_id));
    // Without `if_match` the write goes ahead whatever the revision. With it, a client that saw
    // revision 2 is refused once the person is at 3.
    if (if_match && *if_match != (*person)->revision) {
        return fail(Kind::Conflict, fmt::format("Voice ID person {} changed: If-Match revision {}, current revision {}", person_id, *if_match,
                                                (*person)->revision));
    }
    return std::move(**person);
}

// A sample's changes are guarded by its person's revision, so the methods that take a sample id
// start here. Deleting a person removes its samples, so their ids end in a 404 as well.
StoreResult<std::string> person_of_sample(SqliteDb& db, const std::string& sample_id) {
    auto st = db.prepare("SELECT person_id FROM samples WHERE sample_id = ?1");
    if (!st) return store_failure(st.error());
    st->bind(1, std::string_view(sample_id));
    auto row = st->step();
    if (!row) return store_failure(row.error());
    if (!*row) return std::unexpected(not_found("sample", sample_id));
    return st->column_text(0);
}

// What refuses a new sample: for a person, being gone, changed since `if_match` or full of
// samples; for a new person, a library full of persons.
StoreResult<void> sample_refusal(SqliteDb& db, const std::optional<std::string>& person_id, std::optional<std::uint64_t> if_match) {
    // `if_match` counts only in this branch, since a new person has no revision to compare.
    if (person_id) {
        auto person = writable_person(db, *person_id, if_match);
        if (!person) return std::unexpected(person.error());
        // Tested before the insert, so a person one short of the limit may still take a sample and
        // then stands at the limit.
        if (person->samples.size() < kMaxSamplesPerPerson) return {};
        return fail(Kind::Unprocessable, fmt::format("Voice ID person {} already has {} samples, the most one keeps: delete one before adding another",
                                                     *person_id, kMaxSamplesPerPerson));
    }
    // Deleted persons stay as rows but are not counted, so deleting one makes room. A count yields
    // a row even for an empty table, so the step is checked for an error alone.
    auto active = db.prepare("SELECT count(*) FROM persons WHERE status = 'active'");
    if (!active) return store_failure(active.error());
    auto counted = active->step();
    if (!counted) return store_failure(counted.error());
    if (static_cast<std::size_t>(active->column_i64(0)) < kMaxPersons) return {};
    return fail(Kind::Unprocessable,
                fmt::format("the Voice ID library already holds {} persons, the most it keeps: delete one before enrolling another", kMaxPersons));
}

// The person's revision and the library's go up by one.
StoreResult<void> touch(SqliteDb& db, const std::string& person_id) {
    const std::string now = format_utc_timestamp_ms();
    if (auto ok = run(db, "UPDATE persons SET revision = revision + 1, updated_at = ?1 WHERE person_id = ?2", std::string_view(now),
                      std::string_view(person_id));
        !ok) {
        return ok;
    }
    // The meta table holds text, so the number is converted both ways: '7' becomes 8 and is stored
    // as '8'.
    return run(db, "UPDATE meta SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) WHERE key = 'library_revision'");
}

StoreResult<std::uint64_t> library_revision(SqliteDb& db) {
    auto st = db.prepare("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'library_revision'");
    if (!st) return store_failure(st.error());
    auto row = st->step();
    if (!row) return store_failure(row.error());
    // A missing row reads as revision 0.
    return *row ? static_cast<std::uint64_t>(st->column_i64(0)) : 0;
}

// Writes the sample's row and one row per signature, and relies on the caller's transaction to
// drop them together if a later step fails.
StoreResult<void> insert_sample(SqliteDb& db, const std::string& person_id, const NewSample& s) {
    auto id = new_id("sample_");
    if (!id) return std::unexpected(id.error());
    const std::string now = format_utc_timestamp_ms();
    auto st = db.prepare(
        "INSERT INTO samples (sample_id, person_id, created_at, sample_label, notice_version, capture_method, device_class, input_route, "
        "environment_hint, speech_seconds, snr_estimate, clipping_ratio, vad_coverage, accepted_reason) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    if (!st) return store_failure(st.error());
    // The parameter numbers follow the column list of the statement, so a column added there
    // shifts those after it. The label and the hint are optional and are bound as such.
    st->bind(1, std::string_view(*id)).bind(2, std::string_view(person_id)).bind(3, std::string_view(now)).bind(4, s.sample_label);
    st->bind(5, std::string_view(s.capture.notice_version)).bind(6, std::string_view(s.capture.capture_method));
    st->bind(7, std::string_view(s.capture.device_class)).bind(8, std::string_view(s.capture.input_route)).bind(9, s.capture.environment_hint);
    st->bind(10, s.quality.speech_seconds).bind(11, s.quality.snr_estimate).bind(12, s.quality.clipping_ratio).bind(13, s.quality.vad_coverage);
    st->bind(14, std::string_view(s.quality.accepted_reason));
    if (auto done = db.run(*st); !done) return store_failure(done.error());
    // The signatures refer to the sample's row, so with foreign keys on it has to be there first.
    // Two signatures for one space break the primary key and fail the whole write.
    for (const Signature& sig : s.signatures) {
        auto sst = db.prepare("INSERT INTO signatures (sample_id, space_id, vector) VALUES (?1, ?2, ?3)");
        if (!sst) return store_failure(sst.error());
        sst->bind(1, std::string_view(*id)).bind(2, std::string_view(sig.space_id));
        // Stored as the raw bytes of the floats, in the machine's own byte order: 192 floats make
        // a blob of 768 bytes. VoiceIdStore::signatures reads them back the same way.
        sst->bind_blob(3, std::span(reinterpret_cast<const unsigned char*>(sig.unit_vector.data()), sig.unit_vector.size() * sizeof(float)));
        if (auto done = db.run(*sst); !done) return store_failure(done.error());
    }
    return {};
}

// The stored result under the key: none, the same request's, or 422 for another request's.
StoreResult<std::optional<Written>> stored_result(SqliteDb& db, const Idempotency& idem) {
    // Pruning comes first so that an expired result cannot answer. With the time at 100000, rows
    // from before 13600 go and one from exactly 13600 stays. Because of this delete, even a mere
    // look-up needs a write transaction.
    if (auto pruned = run(db, "DELETE FROM idempotency WHERE created_at < ?1", unix_now() - kIdempotencySeconds); !pruned) {
        return std::unexpected(pruned.error());
    }
    // A result kept before results were kept by route answers on every route.
    auto st = db.prepare("SELECT fingerprint, status, person_id FROM idempotency WHERE key = ?1 AND route IN (?2, ?3) ORDER BY route = ?2 DESC LIMIT 1");
    if (!st) return store_failure(st.error());
    // Should the key have both a row for this route and one for any route, the route's own wins:
    // `route = ?2` is 1 for it and 0 for the other, and the larger sorts first.
    st->bind(1, std::string_view(idem.key)).bind(2, std::string_view(idem.route)).bind(3, kAnyRoute);
    auto row = st->step();
    if (!row) return store_failure(row.error());
    if (!*row) return std::optional<Written>{};
    // The key alone does not prove a retry; the request's fingerprint must match as well.
    if (st->column_text(0) != idem.fingerprint) {
        return fail(Kind::Unprocessable, "this Idempotency-Key was already used with a different request");
    }
    const auto status = static_cast<unsigned>(st->column_i64(1));
    const std::string person_id = st->column_text(2);
    // Only the person's id is kept with the result, so a repeated request is answered with the
    // first status but the person as it stands now. If the person was deleted since, the answer is
    // 404.
    auto person = load_person(db, person_id);
    if (!person) return std::unexpected(person.error());
    if (!*person || (*person)->status != "active") return std::unexpected(not_found("person", person_id));
    // The last value marks a replayed result; store_sample gives false for a fresh one.
    return Written{status, std::move(**person), true};
}

// A plain INSERT: a row already there under this key and route would fail the write. stored_result
// has ruled that out earlier in the same transaction.
StoreResult<void> remember(SqliteDb& db, const Idempotency& idem, unsigned status, const std::string& person_id) {
    return run(db, "INSERT INTO idempotency (key, route, fingerprint, status, person_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               std::string_view(idem.key), std::string_view(idem.route), std::string_view(idem.fingerprint), static_cast<std::int64_t>(status),
               std::string_view(person_id), unix_now());
}

// A write under an Idempotency-Key: its transaction, and the earlier result under the key if any.
struct KeyedWrite {
    // Holds the write lock for as long as this object lives uncommitted.
    Transaction tx;
    // When set, the creating methods return it and change nothing; their transaction is then
    // rolled back, the pruning with it.
    std::optional<Written> earlier;
};

StoreResult<KeyedWrite> begin_keyed_write(const std::filesystem::path& dir, const std::filesystem::path& file, const Idempotency& idem) {
    auto tx = Transaction::begin(dir, file);
    if (!tx) return std::unexpected(tx.error());
    // Looked up under the write lock, so two requests with one key cannot both find nothing: the
    // second waits for the first and then sees its result.
    auto stored = stored_result(tx->db(), idem);
    if (!stored) return std::unexpected(stored.error());
    return KeyedWrite{std::move(*tx), std::move(*stored)};
}

// Commits and reads the person back.
StoreResult<PersonRecord> finish(Transaction& tx, const std::string& person_id) {
    // Read before the commit, so the record shows exactly this transaction's state and not a later
    // writer's. It also means that a failed read leaves nothing committed.
    auto person = load_person(tx.db(), person_id);
    if (!person) return std::unexpected(person.error());
    if (auto c = tx.commit(); !c) return std::unexpected(c.error());
    // The inner optional is not tested: the callers have found or inserted this person in the same
    // transaction, and persons' rows are not deleted.
    return std::move(**person);
}

// The new sample stored, the revisions raised and the result kept under its key, then committed.
StoreResult<Written> store_sample(Transaction& tx, const std::string& person_id, const NewSample& sample, const Idempotency& idem, unsigned status) {
    // The order matters at the end: the person is read back after `touch`, so the answer carries
    // the new revision, the one a client needs for its next If-Match.
    if (auto ok = insert_sample(tx.db(), person_id, sample); !ok) return std::unexpected(ok.error());
    if (auto ok = touch(tx.db(), person_id); !ok) return std::unexpected(ok.error());
    // Committed together with the sample, so a retry finds both or neither and cannot store the
    // sample twice.
    if (auto ok = remember(tx.db(), idem, status, person_id); !ok) return std::unexpected(ok.error());
    auto person = finish(tx, person_id);
    if (!person) return std::unexpected(person.error());
    return Written{status, std::move(*person), false};
}

}  // namespace

unsigned StoreError::status() const {
    // Has no default, so a compiler can warn when a new kind is left out. The return after it
    // covers a value outside the enumeration.
    switch (kind) {
        case Kind::BadRequest: return 400;
        case Kind::NotFound: return 404;
        case Kind::Conflict: return 409;
        case Kind::Unprocessable: return 422;
        case Kind::Store: return 500;
        case Kind::NoRoom: return 507;
    }
    return 500;
}

StoreResult<PersonList> VoiceIdStore::list() const {
    auto reader = connect_reader(file());
    if (!reader) return std::unexpected(reader.error());
    PersonList out;
    // No library yet: the answer is a list without persons, not an error.
    if (!*reader) return out;
    SqliteDb* db = &**reader;
    // One read transaction: the persons and the revision belong together.
    if (auto b = db->exec("BEGIN"); !b) return store_failure(b.error());
    // A plain BEGIN takes no lock; this first SELECT fixes the state that the queries after it
    // see. The order is that of enrolment.
    auto st = db->prepare("SELECT person_id FROM persons WHERE status = 'active' ORDER BY rowid");
    if (!st) return store_failure(st.error());
    // The ids are gathered first and each person is then loaded by its own queries.
    std::vector<std::string> ids;
    for (;;) {
        auto row = st->step();
        if (!row) return store_failure(row.error());
        if (!*row) break;
        ids.push_back(st->column_text(0));
    }
    for (const std::string& id : ids) {
        auto person = load_person(*db, id);
        if (!person) return std::unexpected(person.error());
        if (*person) out.persons.push_back(std::move(**person));
    }
    auto revision = library_revision(*db);
    if (!revision) return std::unexpected(revision.error());
    out.revision = *revision;
    (void)db->exec("COMMIT");
    return out;
}

// Gives one vector per person: the sum of the samples' unit vectors in the space, brought back to
// length 1, so each sample weighs the same.
StoreResult<std::vector<PersonSignature>> VoiceIdStore::signatures(const std::string& space_id) const {
    auto reader = connect_reader(file());
    if (!reader) return std::unexpected(reader.error());
    if (!*reader) return std::vector<PersonSignature>{};
    SqliteDb* db = &**reader;
    // A single statement sees a single state, so no transaction is opened. Sorting by person keeps
    // one person's rows together, which the grouping below depends on.
    auto st = db->prepare(
        "SELECT p.person_id, p.display_name, g.vector FROM persons p JOIN samples s ON s.person_id = p.person_id "
        "JOIN signatures g ON g.sample_id = s.sample_id WHERE p.status = 'active' AND g.space_id = ?1 ORDER BY p.rowid, s.rowid");
    if (!st) return store_failure(st.error());
    st->bind(1, std::string_view(space_id));
    std::vector<PersonSignature> out;
    std::vector<std::vector<double>> sums;
    for (;;) {
        auto row = st->step();
        if (!row) return store_failure(row.error());
        if (!*row) break;
        const std::vector<unsigned char> blob = st->column_blob(2);
        // The division drops leftover bytes, and the test after the copy catches them: a blob of
        // 10 bytes gives 2 floats with 2 bytes over and is skipped. The bytes are copied because a
        // byte buffer need not be aligned for floats.
        std::vector<float> v(blob.size() / sizeof(float));
        std::memcpy(v.data(), blob.data(), v.size() * sizeof(float));
        // A damaged row is passed over rather than failing the read for everyone. A person with no
        // usable row is left out of the result.
        if (blob.size() % sizeof(float) != 0 || !is_unit_vector(v)) continue;
        // A new id starts a new group. `out` and `sums` grow together, so one index serves both in
        // the last loop.
        if (out.empty() || out.back().person_id != st->column_text(0)) {
            out.push_back({st->column_text(0), st->column_text(1), {}});
            sums.emplace_back(v.size(), 0.0);
        }
        // The width is set by the person's first usable vector.
        if (v.size() != sums.back().size()) continue;  // a space holds one width; anything else was never written
        for (std::size_t i = 0; i < v.size(); ++i) sums.back()[i] += v[i];
    }
    for (std::size_t p = 0; p < out.size(); ++p) {
        double norm = 0;
        for (double x : sums[p]) norm += x * x;
        norm = std::sqrt(norm);
        // Example: (1, 0) and (0, 1) sum to (1, 1) with length 1.414, giving (0.707, 0.707).
        // Vectors that cancel out have length 0 and give all zeros, which avoids a division by
        // zero.
        for (double x : sums[p]) out[p].unit_vector.push_back(norm > 0 ? static_cast<float>(x / norm) : 0.0f);
    }
    return out;
}

StoreResult<std::map<std::string, std::string>> VoiceIdStore::active_names(std::span<const std::string> person_ids) const {
    auto reader = connect_reader(file());
    if (!reader) return std::unexpected(reader.error());
    std::map<std::string, std::string> out;
    // With no ids asked for, no query is run.
    if (!*reader || person_ids.empty()) return out;
    SqliteDb& db = **reader;
    // One read transaction: every name as of one moment.
    if (auto b = db.exec("BEGIN"); !b) return store_failure(b.error());
    auto st = db.prepare("SELECT display_name FROM persons WHERE person_id = ?1 AND status = 'active'");
    if (!st) return store_failure(st.error());
    for (const std::string& id : person_ids) {
        // The statement is used again for each id, and SQLite refuses new bindings on one that was
        // stepped and not reset.
        st->reset();
        st->bind(1, std::string_view(id));
        auto row = st->step();
        if (!row) return store_failure(row.error());
        // Ids that are unknown or deleted are missing from the map, so callers must expect fewer
        // names than ids. An id given twice yields one entry.
        if (*row) out.emplace(id, st->column_text(0));
    }
    (void)db.exec("COMMIT");
    return out;
}

// An early answer, without a write lock, to whether a sample would be refused. It can be out of
// date by the time of the write, so create_person and add_sample ask sample_refusal again in their
// own transactions.
StoreResult<void> VoiceIdStore::check_new_sample(const std::optional<std::string>& person_id, std::optional<std::uint64_t> if_match) const {
    auto reader = connect_reader(file());
    if (!reader) return std::unexpected(reader.error());
    // Without a library no person can be found, while a new person meets no limit.
    if (!*reader) return person_id ? std::unexpected(not_found("person", *person_id)) : StoreResult<void>{};
    SqliteDb& db = **reader;
    // One read transaction: the person and its samples belong together.
    if (auto b = db.exec("BEGIN"); !b) return store_failure(b.error());
    auto refused = sample_refusal(db, person_id, if_match);
    (void)db.exec("COMMIT");
    return refused;
}

StoreResult<KeyClaim> VoiceIdStore::claim_key(const std::string& key) const {
    const std::filesystem::path lock_file = dir_ / kKeyLockFile;
    // The lock file is made here as well, since a key may be claimed before the first write has
    // made the library.
    if (auto ready = prepare_files(dir_, lock_file); !ready) return std::unexpected(ready.error());
    // Three outcomes: an error, an empty result when another request holds the key, or the claim
    // itself, which passes to the caller.
    auto claim = KeyClaim::take(lock_file, key);
    if (!claim) return fail(Kind::Store, fmt::format("could not claim the Idempotency-Key in '{}': {}", lock_file.string(), std::strerror(claim.error())));
    if (!*claim) return fail(Kind::Conflict, "a request with this Idempotency-Key is in progress");
    return std::move(**claim);
}

// Looks up an earlier result without storing anything new; none means that the request has still
// to be carried out. It opens a write transaction, so it also lays out a library that is not there
// yet.
StoreResult<std::optional<Written>> VoiceIdStore::replay(const Idempotency& idem) const {
    auto write = begin_keyed_write(dir_, file(), idem);
    if (!write) return std::unexpected(write.error());
    // Committed even when nothing was found, which keeps the pruning of expired results.
    if (auto c = write->tx.commit(); !c) return std::unexpected(c.error());
    return std::move(write->earlier);
}

StoreResult<Written> VoiceIdStore::create_person(const std::string& name, const std::optional<std::string>& color, const NewSample& sample,
                                                 const Idempotency& idem) const {
    if (auto bad = check_sample(sample); !bad) return std::unexpected(bad.error());
    auto write = begin_keyed_write(dir_, file(), idem);
    if (!write) return std::unexpected(write.error());
    // Comes before the limit check: a retry of the request that took the last free place must get
    // its result, not a refusal for a full library.
    if (write->earlier) return std::move(*write->earlier);
    Transaction& tx = write->tx;
    // Without a person id this checks the number of persons.
    if (auto refused = sample_refusal(tx.db(), std::nullopt, std::nullopt); !refused) return std::unexpected(refused.error());
    auto id = new_id("person_");
    if (!id) return std::unexpected(id.error());
    const std::string now = format_utc_timestamp_ms();
    // ?4 is used twice, so both times start out equal. The revision starts at 0 and `touch` in
    // store_sample raises it, so a client first sees 1.
    if (auto ok = run(tx.db(),
                      "INSERT INTO persons (person_id, display_name, color_preference, status, created_at, updated_at, revision) "
                      "VALUES (?1, ?2, ?3, 'active', ?4, ?4, 0)",
                      std::string_view(*id), std::string_view(name), color, std::string_view(now));
        !ok) {
        return std::unexpected(ok.error());
    }
    // 201, as a person was created. The status is also kept under the key for retries.
    return store_sample(tx, *id, sample, idem, 201);
}

StoreResult<Written> VoiceIdStore::add_sample(const std::string& person_id, std::optional<std::uint64_t> if_match, const NewSample& sample,
                                              const Idempotency& idem) const {
    if (auto bad = check_sample(sample); !bad) return std::unexpected(bad.error());
    auto write = begin_keyed_write(dir_, file(), idem);
    if (!write) return std::unexpected(write.error());
    // Comes before the revision check. A request sent with If-Match 4 raises the revision to 5, so
    // its own retry, still saying 4, would otherwise end in a conflict.
    if (write->earlier) return std::move(*write->earlier);
    Transaction& tx = write->tx;
    if (auto refused = sample_refusal(tx.db(), person_id, if_match); !refused) return std::unexpected(refused.error());
    // 200, since the person existed before.
    return store_sample(tx, person_id, sample, idem, 200);
}

StoreResult<PersonRecord> VoiceIdStore::update_person(const std::string& person_id, std::optional<std::uint64_t> if_match,
                                                      const std::optional<std::string>& name,
                                                      const std::optional<std::optional<std::string>>& color) const {
    auto tx = Transaction::begin(dir_, file());
    if (!tx) return std::unexpected(tx.error());
    // The loaded person is not needed, just the proof that it is active and at the expected
    // revision.
    if (auto person = writable_person(tx->db(), person_id, if_match); !person) return std::unexpected(person.error());
    if (name) {
        if (auto ok = run(tx->db(), "UPDATE persons SET display_name = ?1 WHERE person_id = ?2", std::string_view(*name), std::string_view(person_id)); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // Two levels of optional: an empty outer one leaves the colour as it is, an empty inner one
    // clears it to NULL.
    if (color) {
        if (auto ok = run(tx->db(), "UPDATE persons SET color_preference = ?1 WHERE person_id = ?2", *color, std::string_view(person_id)); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // The revisions go up even when neither a name nor a colour was given.
    if (auto ok = touch(tx->db(), person_id); !ok) return std::unexpected(ok.error());
    return finish(*tx, person_id);
}

StoreResult<PersonRecord> VoiceIdStore::rename_sample(const std::string& sample_id, std::optional<std::uint64_t> if_match,
                                                      const std::string& label) const {
    auto tx = Transaction::begin(dir_, file());
    if (!tx) return std::unexpected(tx.error());
    // The person is found first because `if_match` is the revision of the person, not of the
    // sample.
    auto person_id = person_of_sample(tx->db(), sample_id);
    if (!person_id) return std::unexpected(person_id.error());
    if (auto person = writable_person(tx->db(), *person_id, if_match); !person) return std::unexpected(person.error());
    if (auto ok = run(tx->db(), "UPDATE samples SET sample_label = ?1 WHERE sample_id = ?2", std::string_view(label), std::string_view(sample_id)); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = touch(tx->db(), *person_id); !ok) return std::unexpected(ok.error());
    return finish(*tx, *person_id);
}

StoreResult<PersonRecord> VoiceIdStore::delete_sample(const std::string& sample_id, std::optional<std::uint64_t> if_match) const {
    auto tx = Transaction::begin(dir_, file());
    if (!tx) return std::unexpected(tx.error());
    auto person_id = person_of_sample(tx->db(), sample_id);
    if (!person_id) return std::unexpected(person_id.error());
    if (auto person = writable_person(tx->db(), *person_id, if_match); !person) return std::unexpected(person.error());
    // The signatures go with the row through the cascade that connect switched on. The person
    // stays, even with no sample left.
    if (auto ok = run(tx->db(), "DELETE FROM samples WHERE sample_id = ?1", std::string_view(sample_id)); !ok) return std::unexpected(ok.error());
    if (auto ok = touch(tx->db(), *person_id); !ok) return std::unexpected(ok.error());
    return finish(*tx, *person_id);
}

StoreResult<std::uint64_t> VoiceIdStore::delete_person(const std::string& person_id, std::optional<std::uint64_t> if_match) const {
    auto tx = Transaction::begin(dir_, file());
    if (!tx) return std::unexpected(tx.error());
    if (auto person = writable_person(tx->db(), person_id, if_match); !person) return std::unexpected(person.error());
    // Samples and signatures go; the person stays as a tombstone, so a later write answers 404.
    if (auto ok = run(tx->db(), "DELETE FROM samples WHERE person_id = ?1", std::string_view(person_id)); !ok) return std::unexpected(ok.error());
    // The changed status hides the person from the lists and makes later writes, a second deletion
    // included, answer 404. The name is blanked because the row itself stays.
    if (auto ok = run(tx->db(), "UPDATE persons SET status = 'deleted', display_name = '' WHERE person_id = ?1", std::string_view(person_id)); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = touch(tx->db(), person_id); !ok) return std::unexpected(ok.error());
    // Read inside the transaction, so it is the number this deletion produced. It is returned in
    // place of the person, who can no longer be shown.
    auto revision = library_revision(tx->db());
    if (!revision) return std::unexpected(revision.error());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return *revision;
}

}  // namespace vestral::voice_id
