/*
 * Puts the history store under several processes at once, using forked children that each open it
 * by path through the public calls. One test has two writers contend for the same entry and counts
 * what survived; the other kills a writer mid-loop and checks that whatever it had reported is
 * still there. Results come back through exit statuses or a pipe, and the parent inspects the
 * store only after it has reaped the children.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "history/history_store.h"
#include "history_test_support.h"
#include "test_support.h"

namespace vestral::history {
namespace {

using testing::raw_db;
using testing::scalar;
using vestral::testing::TempDir;

// Replaces the entry `rounds` times, re-reading the revision after a conflict, and inserts one
// entry per round; any other failure ends the child with 1.
bool replace_and_insert(const std::filesystem::path& dir, const std::string& id, char tag, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        for (;;) {
            auto current = get_history_entry(dir, id);
            if (!current || !*current) return false;
            // The new text and the revision passed come from the same read, so a tag appended to
            // outdated text is refused as a conflict and built again from a fresh read.
            auto r = replace_history_entry(dir, id, (*current)->entry.revision, {.text = (*current)->text + tag});
            if (r) break;
            if (r.error().kind != HistoryStoreError::Kind::RevisionConflict) {
                fprintf(stderr, "%s\n", r.error().text.c_str());
                return false;
            }
        }
        NewHistoryEntry e{.model = "m", .text = std::string(1, tag)};
        if (auto r = insert_history_entry(dir, e); !r) {
            fprintf(stderr, "%s\n", r.error().text.c_str());
            return false;
        }
    }
    return true;
}

TEST(HistoryProcesses, TwoWritersLoseNoUpdate) {
    TempDir dir;
    auto first = insert_history_entry(dir.path(), {.model = "m", .text = ""});
    ASSERT_TRUE(first.has_value());
    constexpr int kRounds = 15;
    std::vector<pid_t> children;
    for (char tag : {'a', 'b'}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so it never runs on into the parent's loop, checks or
        // cleanup.
        if (pid == 0) _exit(replace_and_insert(dir.path(), first->id, tag, kRounds) ? 0 : 1);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto entry = get_history_entry(dir.path(), first->id);
    ASSERT_TRUE(entry.has_value() && entry->has_value());
    // Both children add 15 tags to an empty text, one revision step each: 30 and 30. An
    // overwritten update would leave the text shorter.
    EXPECT_EQ((*entry)->entry.revision, 2u * kRounds);
    EXPECT_EQ((*entry)->text.size(), 2u * kRounds);
    auto db = raw_db(dir.path());
    // The first entry plus 30 inserts makes 31; replacements must add no row to either table.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_entries"), std::to_string(1 + 2 * kRounds));
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_entries_fts"), std::to_string(1 + 2 * kRounds));
}

TEST(HistoryProcesses, WriterKilledMidLoopKeepsEveryReportedEntry) {
    TempDir dir;
    int ids[2];
    ASSERT_EQ(pipe(ids), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ids[0]);
        for (int i = 0;; ++i) {
            auto r = insert_history_entry(dir.path(), {.model = "m", .text = "entry " + std::to_string(i)});
            if (!r) _exit(1);
            // The id is sent only after the insert has returned, so a kill between the two leaves
            // an entry stored but unreported.
            const std::string line = r->id + "\n";
            if (write(ids[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
        }
    }
    // While the parent held this end open, reading the pipe after the kill would never reach end
    // of file.
    close(ids[1]);
    FILE* reported = fdopen(ids[0], "r");
    ASSERT_NE(reported, nullptr);
    std::vector<std::string> committed;
    char buf[256];
    while (committed.size() < 20 && fgets(buf, sizeof buf, reported) != nullptr) {
        // Drops the trailing newline.
        committed.emplace_back(buf, std::strlen(buf) - 1);
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    while (fgets(buf, sizeof buf, reported) != nullptr) committed.emplace_back(buf, std::strlen(buf) - 1);
    fclose(reported);

    ASSERT_GE(committed.size(), 20u);
    for (const auto& id : committed) {
        auto e = get_history_entry(dir.path(), id);
        ASSERT_TRUE(e.has_value()) << e.error().text;
        EXPECT_TRUE(e->has_value()) << id;
    }
    auto db = raw_db(dir.path());
    EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
    // The tables are compared with each other, not with the reported ids, since an unreported
    // entry may exist.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_entries_fts"), scalar(db, "SELECT count(*) FROM history_entries"));
}

}  // namespace
}  // namespace vestral::history
