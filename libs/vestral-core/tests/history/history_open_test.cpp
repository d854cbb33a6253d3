#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "history/history_store.h"
#include "history_test_support.h"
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

TEST(HistoryOpen, ProcessesUpgradingOneFileTogetherAllSucceed) {
    for (int round = 0; round < 10; ++round) {
        TempDir dir;
        {
            auto db = raw_db(dir.path());
            exec(db, kOldSchema);
        }
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 4; ++i) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(go[1]);
                char c;
                (void)!read(go[0], &c, 1);  // all start when the pipe closes
                auto db = open_history_store(dir.path());
                if (!db) fprintf(stderr, "%s\n", db.error().text.c_str());
                _exit(db ? 0 : 1);
            }
            children.push_back(pid);
        }
        close(go[0]);
        close(go[1]);
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
    }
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
