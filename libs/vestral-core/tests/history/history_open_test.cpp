#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history/history_search.h"
#include "history/history_store.h"
#include "history_test_support.h"
#include "small_disk.h"
#include "test_support.h"

namespace vestral::history {
namespace {

using testing::exec;
using testing::raw_db;
using testing::scalar;
using vestral::testing::TempDir;

constexpr const char* kOldSchema =
    "CREATE TABLE history_entries (id TEXT PRIMARY KEY, kind TEXT NOT NULL, model TEXT NOT NULL, "
    "created_at_unix_seconds INTEGER NOT NULL, source_name TEXT, duration_seconds REAL, output_format TEXT, "
    "diarization_active INTEGER, provenance TEXT, formats TEXT NOT NULL, preview TEXT NOT NULL, text TEXT NOT NULL);"
    "INSERT INTO history_entries VALUES ('hist-1', 'file', 'm', 10, NULL, NULL, NULL, NULL, NULL, "
    "'[\"json\",\"markdown\",\"srt\",\"text\",\"verbose_json\",\"vtt\"]', 'p', 'old text');";

TEST(HistoryOpen, OldFileGainsTheNewColumnsOnceAndReadsAsUnrevisedTextOnlyWithoutLanguage) {
    TempDir dir;
    {
        auto db = raw_db(dir.path());
        exec(db, kOldSchema);
    }
    ASSERT_TRUE(open_history_store(dir.path()).has_value());
    auto db = raw_db(dir.path());
    const std::string schema_after_first = scalar(db, "SELECT group_concat(sql, ';') FROM sqlite_master");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM pragma_table_info('history_entries') "
                         "WHERE name IN ('segments_json', 'revision', 'language')"),
              "3");
    ASSERT_TRUE(open_history_store(dir.path()).has_value());
    EXPECT_EQ(scalar(db, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema_after_first);

    auto entry = get_history_entry(dir.path(), "hist-1");
    ASSERT_TRUE(entry.has_value() && entry->has_value());
    EXPECT_EQ((*entry)->entry.revision, 0u);
    EXPECT_TRUE((*entry)->body.segments.empty());
    EXPECT_EQ((*entry)->entry.formats, (std::vector<std::string>{"json", "markdown", "text"}));
    EXPECT_EQ((*entry)->text, "old text");
    EXPECT_FALSE((*entry)->entry.language.has_value());
}

namespace {

// Runs `child` in `n` processes that all start at once; whether each returned true (none when
// the processes could not be made).
std::vector<bool> processes_together(int n, const std::function<bool()>& child) {
    int go[2];
    if (pipe(go) != 0) return {};
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid < 0) break;
        if (pid == 0) {
            close(go[1]);
            char c;
            (void)!read(go[0], &c, 1);  // all start when the pipe closes
            _exit(child() ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    std::vector<bool> succeeded;
    for (pid_t pid : children) {
        int status = 0;
        succeeded.push_back(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return succeeded;
}

}  // namespace

TEST(HistoryOpen, ProcessesUpgradingOneFileTogetherAllSucceed) {
    for (int round = 0; round < 10; ++round) {
        TempDir dir;
        {
            auto db = raw_db(dir.path());
            exec(db, kOldSchema);
        }
        const auto opened = processes_together(4, [&] {
            auto db = open_history_store(dir.path());
            if (!db) fprintf(stderr, "%s\n", db.error().text.c_str());
            return db.has_value();
        });
        EXPECT_EQ(opened, std::vector<bool>(4, true)) << "round " << round;
        // The full-text table the file lacked holds its one entry once.
        auto db = raw_db(dir.path());
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_entries_fts WHERE search_text = 'm  old text'"), "1")
            << "round " << round;
    }
}

// A store of the build that indexed a NUL as it stands: the full-text row of each entry holds
// the model, source name and text as they are, and the file has no user version.
struct OldRow {
    const char* id;
    std::string source_name;
    std::string text;
    const char* search;  // found only once the row is indexed again
};
const OldRow kOldRows[] = {
    {"hist-1", "a.wav", std::string("spoken words\0hidden tail", 24), "hidden tail"},
    {"hist-2", std::string("talk\0late.wav", 13), "plain", "late.wav"},
    {"hist-3", "b.wav", "no nul here", "nul here"},
};

// An old-style write of one entry: the full-text row holds the fields as they are, a NUL included.
void write_old_row(SqliteDb& db, const char* id, std::string_view source_name, std::string_view text) {
    auto entry = db.prepare(
        "INSERT OR REPLACE INTO history_entries (id, kind, model, created_at_unix_seconds, source_name, formats, preview, text) "
        "VALUES (?1, 'file', 'tiny', 10, ?2, '[]', 'p', ?3)");
    ASSERT_TRUE(entry.has_value());
    entry->bind(1, std::string_view(id)).bind(2, source_name).bind(3, text);
    ASSERT_TRUE(db.run(*entry).has_value());
    exec(db, std::string("DELETE FROM history_entries_fts WHERE id = '") + id + "'");
    auto fts = db.prepare("INSERT INTO history_entries_fts (id, search_text) VALUES (?1, ?2)");
    ASSERT_TRUE(fts.has_value());
    const std::string search = "tiny " + std::string(source_name) + " " + std::string(text);
    fts->bind(1, std::string_view(id)).bind(2, std::string_view(search));
    ASSERT_TRUE(db.run(*fts).has_value());
}

// `version`: the user version of the file as that build left it, without what later ones add;
// none for a file this build has opened, shared with an old build that then writes.
void write_old_store(const std::filesystem::path& store, std::optional<int> version = 0) {
    ASSERT_TRUE(open_history_store(store).has_value());
    auto db = raw_db(store);
    if (version) {
        exec(db, "DROP TRIGGER history_search_stale_insert; DROP TRIGGER history_search_stale_update; "
                 "DROP TABLE history_search_stale; PRAGMA user_version = " + std::to_string(*version));
    }
    for (const OldRow& row : kOldRows) write_old_row(db, row.id, row.source_name, row.text);
}

// Each of `kOldRows` is found by its search, and is still there as written.
void expect_searchable(const std::filesystem::path& store) {
    for (const OldRow& row : kOldRows) {
        SCOPED_TRACE(row.id);
        auto page = list_history_entries(store, {.search = row.search});
        ASSERT_TRUE(page.has_value()) << page.error().text;
        EXPECT_EQ(page->total, 1u);
        auto entry = get_history_entry(store, row.id);
        ASSERT_TRUE(entry.has_value() && entry->has_value());
        EXPECT_EQ((*entry)->text, row.text);
        EXPECT_EQ((*entry)->entry.source_name, row.source_name);
    }
}

TEST(HistoryOpen, FullTextRowsCutAtANulAreIndexedAgainOnce) {
    TempDir dir;
    write_old_store(dir.path());
    expect_searchable(dir.path());
    auto db = raw_db(dir.path());
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_entries_fts"), "3");
    // Done once: a row cut the old way after that is left to the writes that renew it.
    exec(db, "UPDATE history_entries_fts SET search_text = 'cut' WHERE id = 'hist-1'");
    ASSERT_TRUE(open_history_store(dir.path()).has_value());
    EXPECT_EQ(scalar(db, "SELECT search_text FROM history_entries_fts WHERE id = 'hist-1'"), "cut");
}

// The repair fails part way (another row's rewrite is refused): nothing of it stays, the store
// cannot be opened meanwhile, and the next open does it all.
TEST(HistoryOpen, ARepairCutShortLeavesTheStoreAsItWas) {
    TempDir dir;
    write_old_store(dir.path());
    {
        auto db = raw_db(dir.path());
        exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON history_entries_fts_content WHEN new.c0 = 'hist-2' "
                 "BEGIN SELECT RAISE(ABORT, 'cut short'); END");
    }
    EXPECT_FALSE(open_history_store(dir.path()).has_value());
    {
        auto db = raw_db(dir.path());
        EXPECT_EQ(scalar(db, "PRAGMA user_version"), "0");
        EXPECT_EQ(scalar(db, "SELECT instr(CAST(search_text AS BLOB), x'00') > 0 FROM history_entries_fts WHERE id = 'hist-1'"), "1");
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_entries"), "3");
        exec(db, "DROP TRIGGER refuse");
    }
    expect_searchable(dir.path());
}

// An older build sharing the file goes on cutting the full-text row of an entry with a NUL
// after the one-off repair: rows it cut after an earlier version's repair, and each entry it adds
// or changes after this one's, are indexed again at the next open.
TEST(HistoryOpen, RowsAnOlderBuildCutsAfterTheRepairAreIndexedAgain) {
    for (std::optional<int> version : {std::optional<int>(1), std::optional<int>()}) {
        SCOPED_TRACE(version ? "after an earlier repair" : "after this repair");
        TempDir dir;
        write_old_store(dir.path(), version);
        expect_searchable(dir.path());
        {
            auto db = raw_db(dir.path());
            write_old_row(db, "hist-3", "b.wav", std::string("changed\0later words", 19));
        }
        auto page = list_history_entries(dir.path(), {.search = "later words"});
        ASSERT_TRUE(page.has_value()) << page.error().text;
        EXPECT_EQ(page->total, 1u);
        // What this build writes is whole: it leaves the next open nothing to write.
        ASSERT_TRUE(insert_history_entry(dir.path(), {.model = "tiny", .text = std::string("a\0b", 3)}).has_value());
        auto db = raw_db(dir.path());
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_search_stale"), "0");
    }
}

// Builds before the old Cyrillic letter forms were indexed as their modern letters indexed them
// as they stand: a file such a build left, and an entry such a build writes into a file this one
// has opened, are indexed again at the next open, though that build clears the marks it knows.
TEST(HistoryOpen, RowsIndexedWithOldLetterFormsAsTheyStandAreIndexedAgain) {
    const struct {
        const char* name;
        bool older_file;
        std::string text;  // with a rounded ve
    } cases[] = {
        {"a file the older build left", true, "ᲀода"},
        {"a file this build opened", false, "ᲀода"},
        {"after a NUL", false, std::string("a\0ᲀода", 11)},
    };
    for (const auto& [name, older_file, text] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        ASSERT_TRUE(open_history_store(dir.path()).has_value());
        {
            auto db = raw_db(dir.path());
            if (older_file) {
                exec(db, "DROP TRIGGER history_search_unfolded_insert; DROP TRIGGER history_search_unfolded_update; "
                         "DROP TABLE history_search_unfolded; PRAGMA user_version = 2");
            }
            write_old_row(db, "hist-1", "a.wav", text);
            exec(db, "DELETE FROM history_search_stale WHERE id = 'hist-1'");
        }
        auto page = list_history_entries(dir.path(), {.search = "вода"});
        ASSERT_TRUE(page.has_value()) << page.error().text;
        EXPECT_EQ(page->total, 1u);
        auto entry = get_history_entry(dir.path(), "hist-1");
        ASSERT_TRUE(entry.has_value() && entry->has_value());
        EXPECT_EQ((*entry)->text, text);
        // What this build writes is indexed so: it leaves the next open nothing to write.
        ASSERT_TRUE(insert_history_entry(dir.path(), {.model = "tiny", .text = text}).has_value());
        auto db = raw_db(dir.path());
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_search_unfolded"), "0");
        EXPECT_EQ(scalar(db, "PRAGMA user_version"), "3");
    }
}

// A disk too full for the set-up still lets the store be read, as it is: the columns it lacks
// read as they would once added, the repair waits, a search finds what it would once the file
// is set up (rows of the full-text table still to index again are not trusted), and a write
// fails with the disk's reason; the file is left as it was. Once there is room the next open
// sets the file up in write-ahead logging, a full-text table it makes holding every entry.
// A store that is up to date is read alike, and so is one whose write-ahead log no other
// connection holds open, for which no shared index of the log can be made.
TEST(HistoryOpen, AStoreThatCannotBeSetUpOnAFullDiskIsStillRead) {
    constexpr const char* kDropColumns =
        "ALTER TABLE history_entries DROP COLUMN language; ALTER TABLE history_entries DROP COLUMN revision; "
        "ALTER TABLE history_entries DROP COLUMN segments_json;";
    constexpr const char* kRollbackJournal = "PRAGMA journal_mode = DELETE";
    const struct {
        const char* name;
        bool set_up_first;  // the rows repaired before `sql` runs
        std::string sql;
        std::optional<int> version = 0;  // as `write_old_store` takes it
        bool held = true;                // another connection holds the file open, as a kernel may
    } kCases[] = {
        {"columns to add", false, kDropColumns},
        {"rows to repair", false, ""},
        {"rows an older build cut after the repair", false, "", std::nullopt},
        {"indexes to make", true, "DROP INDEX history_entries_created_at_idx; DROP INDEX history_entries_kind_idx"},
        {"full-text table to make", true, "DROP TABLE history_entries_fts"},
        {"columns and full-text table", false, std::string(kDropColumns) + "DROP TABLE history_entries_fts"},
        {"rollback journal", true, kRollbackJournal},
        {"rollback journal and rows to repair", false, kRollbackJournal},
        {"up to date, held by none", true, "", 0, false},
        {"rows to repair, held by none", false, "", 0, false},
        {"full-text table to make, held by none", true, "DROP TABLE history_entries_fts", 0, false},
    };
    vestral::testing::with_own_mounts([&] {
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.name);
            TempDir dir;
            vestral::testing::SmallDisk disk(dir.path() / "disk", "size=4m");
            ASSERT_TRUE(disk.mounted) << std::strerror(errno);
            const auto store = disk.at / "history";
            write_old_store(store, c.version);
            if (c.set_up_first) {
                ASSERT_TRUE(open_history_store(store).has_value());
            }
            {
                std::optional<SqliteDb> reader = raw_db(store);
                exec(*reader, c.sql);
                EXPECT_EQ(scalar(*reader, "SELECT count(*) FROM history_entries"), "3");
                if (!c.held) reader.reset();
                ASSERT_TRUE(disk.fill());
                const std::string bytes = vestral::testing::read_bytes(store / kHistoryFileName);
                auto entry = get_history_entry(store, "hist-1");
                ASSERT_TRUE(entry.has_value()) << entry.error().text;
                ASSERT_TRUE(entry->has_value());
                EXPECT_EQ((*entry)->text, kOldRows[0].text);
                EXPECT_EQ((*entry)->entry.revision, 0u);
                // The last two follow a NUL, where a cut full-text row ends.
                for (const char* search : {"spoken", "no", "SPOKEN WORDS", "hidden tail", "late.wav"}) {
                    auto page = list_history_entries(store, {.search = search});
                    ASSERT_TRUE(page.has_value()) << page.error().text;
                    EXPECT_EQ(page->total, 1u) << search;
                }
                // Held by none, a write cannot open the file: the log's shared index finds no room.
                const std::string full =
                    c.held ? "History database query failed: database or disk is full"
                           : "Could not open history database '" + (store / kHistoryFileName).string() + "': disk I/O error";
                auto inserted = insert_history_entry(store, {.model = "tiny", .text = "new"});
                ASSERT_FALSE(inserted.has_value());
                EXPECT_EQ(inserted.error().text, full);
                auto deleted = delete_history_entry(store, "hist-1", 0);
                ASSERT_FALSE(deleted.has_value());
                EXPECT_EQ(deleted.error().text, full);
                EXPECT_EQ(vestral::testing::read_bytes(store / kHistoryFileName), bytes);
                std::filesystem::remove(disk.at / "filler");
            }
            expect_searchable(store);
            auto db = raw_db(store);
            EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
            EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_entries_fts"), "3");
            EXPECT_EQ(scalar(db, "SELECT count(*) FROM pragma_table_info('history_entries') "
                                 "WHERE name IN ('segments_json', 'revision', 'language')"),
                      "3");
        }
    });
}

// Reads of a store on a full disk, with no other connection holding it open.
bool reads_full_disk(const std::filesystem::path& store) {
    for (int round = 0; round < 10; ++round) {
        auto page = list_history_entries(store, {.search = "hidden tail"});
        auto entry = get_history_entry(store, "hist-2");
        if (!page || !entry) fprintf(stderr, "%s\n", (!page ? page.error() : entry.error()).text.c_str());
        if (!page || page->total != 1 || !entry || !*entry) return false;
    }
    return true;
}

// Processes reading a full disk's store at once, with no other connection holding it open,
// two threads in each, wait for the others' turn instead of failing.
TEST(HistoryOpen, ProcessesReadingAFullDiskTogetherAllSucceed) {
    vestral::testing::with_own_mounts([] {
        TempDir dir;
        vestral::testing::SmallDisk disk(dir.path() / "disk", "size=4m");
        ASSERT_TRUE(disk.mounted) << std::strerror(errno);
        const auto store = disk.at / "history";
        write_old_store(store);
        ASSERT_TRUE(disk.fill());
        const auto read = processes_together(4, [&] {
            bool other = false;
            std::thread thread([&] { other = reads_full_disk(store); });
            const bool own = reads_full_disk(store);
            thread.join();
            return own && other;
        });
        EXPECT_EQ(read, std::vector<bool>(4, true));
    });
}

// The stores to read on a disk or in a folder that cannot be written, each closed by its last
// connection, which leaves nothing beside the file: no log, and no shared index of it, which
// SQLite cannot make there.
const struct {
    const char* name;
    std::optional<int> version;  // as `write_old_store` takes it
    bool set_up_first;           // the rows repaired
} kStoresToRead[] = {
    {"up to date", 0, true},
    {"rows to repair", 0, false},
    {"rows an older build cut after the repair", std::nullopt, false},
};

void write_store_to_read(const std::filesystem::path& store, std::optional<int> version, bool set_up_first) {
    write_old_store(store, version);
    if (set_up_first) {
        ASSERT_TRUE(open_history_store(store).has_value());
    }
}

// `store`, which cannot be written, is read and searched as it stands, and a write is refused
// as on a read-only file: nothing is made beside the file.
void expect_read_as_it_stands(const std::filesystem::path& store) {
    const auto file = store / kHistoryFileName;
    const std::string bytes = vestral::testing::read_bytes(file);
    expect_searchable(store);
    const std::string refused = "History database query failed: attempt to write a readonly database";
    auto inserted = insert_history_entry(store, {.model = "tiny", .text = "new"});
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().text, refused);
    auto deleted = delete_history_entry(store, "hist-1", 0);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().text, refused);
    EXPECT_EQ(vestral::testing::read_bytes(file), bytes);
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-shm"));
}

// One in a folder that can be written, which another connection may be writing, is read only
// with its locks: where the log's index cannot be opened (SQLite follows no link), the read fails.
TEST(HistoryOpen, AStoreInAFolderThatCannotBeWrittenIsStillRead) {
    for (const auto& c : kStoresToRead) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // for the user the test runs as
        const int rc = vestral::testing::run_unprivileged([&] {
            const auto store = dir.path() / "history ?#%41";  // none of it read as a URI's
            write_store_to_read(store, c.version, c.set_up_first);
            ::chmod(store.c_str(), 0500);
            expect_read_as_it_stands(store);
            ::chmod(store.c_str(), 0700);
            std::filesystem::create_symlink("elsewhere", store / (std::string(kHistoryFileName) + "-shm"));
            auto entry = get_history_entry(store, "hist-1");
            EXPECT_FALSE(entry.has_value());
            return !::testing::Test::HasFailure();
        });
        EXPECT_EQ(rc, 0);
    }
}

// A log left holding entries the file lacks cannot be read there either: the read fails rather
// than miss them.
TEST(HistoryOpen, AStoreOnADiskThatCannotBeWrittenIsStillRead) {
    vestral::testing::with_own_mounts([] {
        for (const auto& c : kStoresToRead) {
            SCOPED_TRACE(c.name);
            TempDir dir;
            vestral::testing::SmallDisk disk(dir.path() / "disk", "size=4m");
            ASSERT_TRUE(disk.mounted) << std::strerror(errno);
            const auto store = disk.at / "history";
            write_store_to_read(store, c.version, c.set_up_first);
            ASSERT_TRUE(disk.make_read_only()) << std::strerror(errno);
            expect_read_as_it_stands(store);
        }
        TempDir dir;
        vestral::testing::SmallDisk disk(dir.path() / "disk", "size=4m");
        ASSERT_TRUE(disk.mounted) << std::strerror(errno);
        const auto store = disk.at / "history";
        write_store_to_read(store, 0, true);
        // A writer that ends without closing leaves its deletion in the log alone.
        const auto written = processes_together(1, [&]() -> bool {
            auto db = raw_db(store);
            exec(db, "PRAGMA wal_autocheckpoint = 0");
            exec(db, "DELETE FROM history_entries WHERE id = 'hist-3'");
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        });
        ASSERT_EQ(written, std::vector<bool>{true});
        std::filesystem::remove(store / (std::string(kHistoryFileName) + "-shm"));
        ASSERT_TRUE(disk.make_read_only()) << std::strerror(errno);
        auto entry = get_history_entry(store, "hist-3");
        ASSERT_FALSE(entry.has_value());
        EXPECT_EQ(entry.error().kind, HistoryStoreError::Kind::Open);
    });
}

TEST(HistoryOpen, DirectoryThatCannotBeCreatedNamesItAndMakesNoFile) {
    TempDir dir;
    vestral::testing::write_bytes(dir / "plain", "x");
    const auto store = dir.path() / "plain" / "history";
    auto db = open_history_store(store);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind, HistoryStoreError::Kind::CreateDirectory);
    EXPECT_TRUE(db.error().text.starts_with("Could not create history directory '" + store.string() + "': "))
        << db.error().text;
    EXPECT_FALSE(std::filesystem::exists(store / kHistoryFileName));
}

TEST(HistoryOpen, NonDatabaseFileIsRefusedAndLeftUntouched) {
    TempDir dir;
    const std::string bytes = "this is not a database, just some text that is long enough to be a header....";
    vestral::testing::write_bytes(dir / kHistoryFileName, bytes);
    auto db = open_history_store(dir.path());
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().text,
              "Could not open history database '" + (dir / kHistoryFileName).string() + "': file is not a database");
    EXPECT_EQ(vestral::testing::read_bytes(dir / kHistoryFileName), bytes);
    EXPECT_FALSE(std::filesystem::exists(dir / "history.db-wal"));
}

TEST(HistoryOpen, FreshFileIsInWalMode) {
    TempDir dir;
    ASSERT_TRUE(open_history_store(dir.path()).has_value());
    auto db = raw_db(dir.path());
    EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
}


// The desktop opens the history too (remote transcripts, deletions) with the user's umask: a
// store it creates holds the transcripts for the user alone, as the kernel's does.
TEST(HistoryOpen, AStoreMadeUnderAnOpenUmaskIsTheUsersAlone) {
    TempDir dir;
    const auto store = dir.path() / "home" / "history";
    const mode_t previous = ::umask(022);
    NewHistoryEntry entry;
    entry.model = "m";
    entry.text = "private words";
    auto inserted = insert_history_entry(store, entry);
    auto db = open_history_store(store);  // held open: its write-ahead log stays on disk
    ::umask(previous);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().text;
    ASSERT_TRUE(db.has_value()) << db.error().text;
    ASSERT_TRUE(db->exec("BEGIN IMMEDIATE; DELETE FROM history_entries WHERE id = 'none'; COMMIT"));
    for (const auto& [path, mode] : std::initializer_list<std::pair<std::filesystem::path, unsigned>>{
             {dir.path() / "home", 0700u}, {store, 0700u}, {store / kHistoryFileName, 0600u}, {store / "history.db-wal", 0600u}}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, mode) << path;
    }
}

}  // namespace
}  // namespace vestral::history
