/*
 * Tests writing, replacing, deleting and pruning history entries in a real SQLite store inside a
 * temporary directory. The store functions are called as a client would call them, while a second,
 * raw connection prepares states that are hard to reach otherwise and inspects the tables
 * directly. Two rules run through the tests: the full-text table must hold one row for each entry
 * after a write, and a replace or delete must name the revision the entry currently has. Other
 * tests cover id clashes within a millisecond, refusals that happen before any file is created,
 * and writes that meet another connection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "after_next_commit.h"
#include "history/history_search.h"
#include "history/history_store.h"
#include "history_test_support.h"
#include "test_support.h"

namespace vestral::history {
namespace {

using testing::exec;
using testing::raw_db;
using testing::scalar;
using vestral::testing::TempDir;

// The lists are compared element by element, so their alphabetical order matters as well as their
// content.
const std::vector<std::string> kStoredTextFormats = {"json", "markdown", "text"};
const std::vector<std::string> kStoredTimedFormats = {"json", "markdown", "srt", "text", "vtt"};

// The times are fixed because these tests only need an entry to have timing at all, which is what
// adds `srt` and `vtt` to its formats.
config::Segment segment(std::string text) { return {.start = 0, .end = 1, .text = std::move(text)}; }

// Fills in just the model and the text; a test sets the further fields it needs on the returned
// value.
NewHistoryEntry new_entry(std::string text) {
    NewHistoryEntry e;
    e.model = "tiny";
    e.text = std::move(text);
    return e;
}

// A failed insert marks the test as failed but does not stop it: the caller then goes on with a
// default entry, so later failures in the same test may merely follow from this one.
HistoryEntry insert(const TempDir& dir, const NewHistoryEntry& e) {
    auto r = insert_history_entry(dir.path(), e);
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return r ? *r : HistoryEntry{};
}

// The full-text rows must name exactly the entries.
void expect_fts_in_step(const TempDir& dir) {
    // The first query finds full-text rows without an entry, the second entries without a
    // full-text row. Neither notices an id indexed twice, which is why the counts are compared
    // too: two full-text rows for one entry pass both queries but give 2 against 1.
    auto db = raw_db(dir.path());
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_entries_fts WHERE id NOT IN (SELECT id FROM history_entries)"), "0");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_entries WHERE id NOT IN (SELECT id FROM history_entries_fts)"), "0");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_entries_fts"), scalar(db, "SELECT count(*) FROM history_entries"));
}

// Takes, by raw inserts into a new store, the id of each millisecond of the next two seconds on
// the clock, each with its first `retries` retries ("-1" on) after it.
void take_coming_ids(const TempDir& dir, int retries) {
    // The ids are counted from this moment, so the insert under test has to run within the next
    // two seconds to meet a taken one.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Creates the tables; the raw INSERT below would otherwise have nowhere to write.
    ASSERT_TRUE(open_history_store(dir.path()).has_value());
    auto db = raw_db(dir.path());
    // `n` gives the milliseconds 0 to 2000, `r` the empty suffix followed by `-1` up to
    // `-retries`, and the cross join pairs them. With 0 retries that makes 2001 plain ids; with 10
    // it makes 2001 times 11, or 22011 rows. Only the entries table is filled, so the full-text
    // table is out of step until the caller deals with it.
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2000), "
             "k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < " + std::to_string(retries) + "), "
             "r(s) AS (SELECT '' UNION ALL SELECT '-' || j FROM k WHERE j > 0) "
             "INSERT INTO history_entries (id, kind, model, created_at_unix_seconds, formats, preview, text) "
             "SELECT 'hist-' || (" + std::to_string(now_ms) + " + i) || s, 'file', 'm', 0, '[]', '', '' FROM n, r");
}

TEST(HistoryStore, InsertRefusesBadFieldsBeforeTouchingTheFile) {
    struct Case {
        std::string model;
        std::optional<float> duration;
        std::string text;
    } cases[] = {
        {"   ", std::nullopt, "Invalid history record field 'model': must be non-empty"},
        {"m", -0.5f, "Invalid history record field 'duration_seconds': must be finite and non-negative"},
        {"m", std::numeric_limits<float>::infinity(), "Invalid history record field 'duration_seconds': must be finite and non-negative"},
        {"m", std::nanf(""), "Invalid history record field 'duration_seconds': must be finite and non-negative"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        NewHistoryEntry e = new_entry("t");
        e.model = c.model;
        e.duration_seconds = c.duration;
        // The `store` directory does not exist yet. Its absence after the loop shows that the
        // fields are checked before anything is opened or created.
        auto r = insert_history_entry(dir.path() / "store", e);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, HistoryStoreError::Kind::InvalidField);
        EXPECT_EQ(r.error().text, c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "store"));
    // Negative zero is not less than zero, so it passes the non-negative rule just as zero does.
    for (float ok : {0.0f, -0.0f}) {
        NewHistoryEntry e = new_entry("t");
        e.duration_seconds = ok;
        EXPECT_TRUE(insert_history_entry(dir.path(), e).has_value());
    }
}

TEST(HistoryStore, InsertTrimsNamesStoresBodyOnlyWhenTimedAndKeepsSearchText) {
    TempDir dir;
    NewHistoryEntry plain = new_entry("hello there");
    plain.model = "  tiny  ";
    // A source name that is blank after trimming is stored as NULL and not as an empty string,
    // while a blank model is refused.
    plain.source_name = "   ";
    const HistoryEntry a = insert(dir, plain);
    EXPECT_EQ(a.model, "tiny");
    EXPECT_EQ(a.source_name, std::nullopt);
    EXPECT_EQ(a.formats, kStoredTextFormats);
    EXPECT_EQ(a.revision, 0u);

    NewHistoryEntry timed = new_entry("hi");
    timed.source_name = " clip.wav ";
    timed.segments = {segment("hi")};
    const HistoryEntry b = insert(dir, timed);
    EXPECT_EQ(b.source_name, "clip.wav");
    EXPECT_EQ(b.formats, kStoredTimedFormats);

    NewHistoryEntry cues = new_entry("c");
    // No segments are set here, so the timed formats can come only from the cues.
    cues.subtitle_cues = {segment("c")};
    const HistoryEntry c = insert(dir, cues);
    EXPECT_EQ(c.formats, kStoredTimedFormats);

    auto db = raw_db(dir.path());
    EXPECT_EQ(scalar(db, "SELECT coalesce(segments_json, 'NULL') FROM history_entries WHERE id = '" + a.id + "'"), "NULL");
    EXPECT_EQ(scalar(db, "SELECT source_name IS NULL FROM history_entries WHERE id = '" + a.id + "'"), "1");
    // The search text is model, source name and text joined by single spaces. The missing source
    // name still takes its place, hence the two spaces after `tiny`.
    EXPECT_EQ(scalar(db, "SELECT search_text FROM history_entries_fts WHERE id = '" + a.id + "'"), "tiny  hello there");
    EXPECT_EQ(scalar(db, "SELECT formats FROM history_entries WHERE id = '" + b.id + "'"),
              R"(["json","markdown","srt","text","vtt"])");
    // One rule on write and read: cues alone still make the entry timed.
    auto read = get_history_entry(dir.path(), c.id);
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->entry.formats, kStoredTimedFormats);
    EXPECT_EQ((*read)->body.subtitle_cues, cues.subtitle_cues);
    expect_fts_in_step(dir);
}

TEST(HistoryStore, IdClashesGetASuffixFromTheMillisecondId) {
    TempDir dir;
    // Every plain id of the next two seconds is taken, so the insert must clash once.
    ASSERT_NO_FATAL_FAILURE(take_coming_ids(dir, 0));
    {
        auto db = raw_db(dir.path());
        // The raw rows have no full-text partners. They are added here so that the check at the
        // end judges the insert alone.
        exec(db, "INSERT INTO history_entries_fts (id, search_text) SELECT id, '' FROM history_entries");
    }
    const HistoryEntry e = insert(dir, new_entry("t"));
    ASSERT_TRUE(e.id.ends_with("-1")) << e.id;
    // Cutting the two characters of `-1` leaves the plain millisecond id, which must belong to an
    // existing entry: the suffix is used because of a clash, not by default.
    auto base = get_history_entry(dir.path(), e.id.substr(0, e.id.size() - 2));
    ASSERT_TRUE(base.has_value());
    EXPECT_TRUE(base->has_value()) << e.id;
    expect_fts_in_step(dir);
}

// Retries in one millisecond count past 9: the entries are listed, paged and kept newest first
// by that count, not by the text of their ids ("-10" before "-9").
TEST(HistoryStore, RetriedIdsOfOneMillisecondKeepTheirCreationOrder) {
    TempDir dir;
    // Every id of the next two seconds and its first ten retries are taken.
    ASSERT_NO_FATAL_FAILURE(take_coming_ids(dir, 10));
    const HistoryEntry made = insert(dir, new_entry("t"));
    ASSERT_TRUE(made.id.ends_with("-11")) << made.id;
    // The suffix `-11` is three characters long.
    const std::string base = made.id.substr(0, made.id.size() - 3);
    // Skips the five characters of `hist-` and adds one millisecond. That id has no suffix, yet it
    // must be listed before all the retries of the millisecond before it.
    const std::string later = "hist-" + std::to_string(std::stoll(base.substr(5)) + 1);
    // Thirteen ids in all: the later one, retries 11 down to 1, and the plain id, which was
    // created first and so comes last.
    std::vector<std::string> newest_first = {later, made.id};
    for (int retry = 10; retry >= 1; --retry) newest_first.push_back(base + "-" + std::to_string(retry));
    newest_first.push_back(base);
    {
        // The next millisecond's entry and those of this one, all in the entry's second.
        auto db = raw_db(dir.path());
        exec(db, "DELETE FROM history_entries WHERE id <> '" + later + "' AND id <> '" + base + "' AND id NOT GLOB '" + base + "-*'");
        // With the creation second equal everywhere, only the ids can decide the order.
        exec(db, "UPDATE history_entries SET created_at_unix_seconds = " + std::to_string(made.created_at_unix_seconds));
    }
    std::vector<std::string> listed;
    // Pages of 4 over 13 entries start at 0, 4, 8, 12 and 16 and hold 4, 4, 4, 1 and 0 entries.
    // The last one lies past the end and must still report the full total. An order that differed
    // between pages would show up as a repeated or missing id.
    for (std::uint64_t offset = 0; offset < newest_first.size() + 4; offset += 4) {
        auto page = list_history_entries(dir.path(), {.limit = 4, .offset = offset});
        ASSERT_TRUE(page.has_value()) << page.error().text;
        EXPECT_EQ(page->total, newest_first.size());
        for (const auto& e : page->data) listed.push_back(e.id);
    }
    EXPECT_EQ(listed, newest_first);

    // Pruning has to rank entries as the listing does. The three kept are the later id, `-11` and
    // `-10`; by text `-9` would outrank both retries.
    auto pruned = prune_history_keep_newest(dir.path(), 3);
    ASSERT_TRUE(pruned.has_value()) << pruned.error().text;
    auto kept = list_history_entries(dir.path(), {});
    ASSERT_TRUE(kept.has_value());
    std::vector<std::string> kept_ids;
    for (const auto& e : kept->data) kept_ids.push_back(e.id);
    EXPECT_EQ(kept_ids, std::vector<std::string>(newest_first.begin(), newest_first.begin() + 3));
}

TEST(HistoryStore, ReplaceRaisesRevisionAndRefusesStaleOrMissing) {
    TempDir dir;
    NewHistoryEntry n = new_entry("first words");
    n.source_name = "s.wav";
    const HistoryEntry e = insert(dir, n);
    {
        auto db = raw_db(dir.path());
        // Starts from a revision other than 0, so that the raised value must come from the stored
        // one.
        exec(db, "UPDATE history_entries SET revision = 3");
    }
    ReplacementTranscript t{.text = "second words", .segments = {segment("second words")}};
    auto r = replace_history_entry(dir.path(), e.id, 3, t);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->entry.revision, 4u);
    EXPECT_EQ(r->text, "second words");
    EXPECT_EQ(r->entry.formats, kStoredTimedFormats);
    EXPECT_EQ(r->entry.preview, "second words");

    // The same call as before now fails: the first replace moved the entry from 3 to 4, so a
    // caller still holding 3 would overwrite words it has not seen.
    auto stale = replace_history_entry(dir.path(), e.id, 3, t);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().text, "History entry revision conflict: expected 3, current 4");
    auto missing = replace_history_entry(dir.path(), "hist-0", 0, t);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "History entry not found: hist-0");

    auto db = raw_db(dir.path());
    // The query has no WHERE, as a single row is expected: the old search text was replaced and
    // not added to. Model and source name come from the entry, since the replacement does not
    // carry them.
    EXPECT_EQ(scalar(db, "SELECT search_text FROM history_entries_fts"), "tiny s.wav second words");
    expect_fts_in_step(dir);
}

// A deletion or a pruning that lands right after a replace commits leaves the replace's answer
// the state it stored, not a missing entry.
TEST(HistoryStore, AReplaceAnswersWhatItStoredWhateverFollowsItsCommit) {
    // Both followers remove the entry, and both report whether they really did. The delete names
    // revision 1, which exists only once the replace has been committed; the prune uses the
    // largest possible cutoff, so the entry's age does not matter.
    const std::pair<const char*, std::function<HistoryResult<bool>(const TempDir&, const HistoryEntry&)>> followers[] = {
        {"delete", [](const TempDir& dir, const HistoryEntry& e) { return delete_history_entry(dir.path(), e.id, 1); }},
        {"prune", [](const TempDir& dir, const HistoryEntry&) -> HistoryResult<bool> {
             auto pruned = prune_history_by_age(dir.path(), std::numeric_limits<std::int64_t>::max());
             if (!pruned) return std::unexpected(pruned.error());
             return *pruned == 1;
         }}};
    for (const auto& [name, follow] : followers) {
        TempDir dir;
        const HistoryEntry e = insert(dir, new_entry("first words"));
        std::optional<HistoryResult<bool>> followed;
        // Set up after the insert, because otherwise the insert's own commit would be the next one
        // and the entry would be gone before the replace.
        vestral::testing::AfterNextCommit after([&] { followed = follow(dir, e); });
        auto r = replace_history_entry(dir.path(), e.id, 0, {.text = "second words", .segments = {segment("second words")}});
        // Without this the test could pass with no follower having run at all. The two stars below
        // reach through the optional and the result to the bool.
        ASSERT_TRUE(followed.has_value()) << name;
        EXPECT_TRUE(followed->has_value() && **followed) << name;
        ASSERT_TRUE(r.has_value()) << name << ": " << r.error().text;
        EXPECT_EQ(r->entry.id, e.id) << name;
        EXPECT_EQ(r->entry.revision, 1u) << name;
        EXPECT_EQ(r->text, "second words") << name;
        EXPECT_EQ(r->entry.formats, kStoredTimedFormats) << name;
        ASSERT_EQ(r->body.segments.size(), 1u) << name;
        EXPECT_EQ(r->body.segments[0].text, "second words") << name;
        // The removal did take effect, so the replace's answer cannot have been read from the
        // store afterwards.
        auto gone = get_history_entry(dir.path(), e.id);
        ASSERT_TRUE(gone.has_value()) << name;
        EXPECT_FALSE(gone->has_value()) << name;
        expect_fts_in_step(dir);
    }
}

TEST(HistoryStore, DeleteChecksRevisionAndKeepsFullTextInStep) {
    TempDir dir;
    const HistoryEntry e = insert(dir, new_entry("keep me"));
    auto stale = delete_history_entry(dir.path(), e.id, 1);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().text, "History entry revision conflict: expected 1, current 0");
    expect_fts_in_step(dir);
    // The refused delete must leave both the entry and its full-text row in place.
    EXPECT_TRUE(get_history_entry(dir.path(), e.id)->has_value());

    auto gone = delete_history_entry(dir.path(), e.id, 0);
    ASSERT_TRUE(gone.has_value());
    EXPECT_TRUE(*gone);
    // Deleting an entry that is already gone succeeds with `false`, unlike a replace, which
    // reports a missing entry as an error.
    auto again = delete_history_entry(dir.path(), e.id, 0);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
    EXPECT_FALSE(get_history_entry(dir.path(), e.id)->has_value());
    expect_fts_in_step(dir);
}

TEST(HistoryStore, BadIdsAndRevisionsAreRefusedBeforeAnyFileIsTouched) {
    TempDir dir;
    // A path that is never created, so a call that opened the store before checking its arguments
    // would leave a trace.
    const auto store = dir.path() / "never";
    struct Case {
        std::string id;
        std::uint64_t revision;
        std::string text;
    } cases[] = {
        {"a/b", 0, "Invalid history id 'a/b': must contain only ASCII letters, digits, '-' or '_'"},
        {std::string(161, 'a'), 0, "Invalid history id '" + std::string(161, 'a') + "': must be at most 160 bytes"},
        {"", 0, "Invalid history id '': must be non-empty"},
        {"hist-1", 9223372036854775808ull, "History entry revision is outside the supported range: 9223372036854775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto del = delete_history_entry(store, c.id, c.revision);
        ASSERT_FALSE(del.has_value());
        EXPECT_EQ(del.error().text, c.text);
        auto rep = replace_history_entry(store, c.id, c.revision, {});
        ASSERT_FALSE(rep.has_value());
        EXPECT_EQ(rep.error().text, c.text);
        // Reading takes no revision, so the case with a valid id and a revision out of range does
        // not apply to it.
        if (c.revision == 0) {
            auto get = get_history_entry(store, c.id);
            ASSERT_FALSE(get.has_value());
            EXPECT_EQ(get.error().text, c.text);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(store));
    // 160 bytes is the last length allowed, one less than the refused case above. The id is valid
    // but unknown, so the answer is an empty result and not an error.
    auto longest = get_history_entry(dir.path(), std::string(160, 'a'));
    ASSERT_TRUE(longest.has_value());
    EXPECT_FALSE(longest->has_value());
}

TEST(HistoryStore, ReplaceAtTheLargestRevisionIsOutOfRange) {
    TempDir dir;
    const HistoryEntry e = insert(dir, new_entry("t"));
    {
        auto db = raw_db(dir.path());
        exec(db, "UPDATE history_entries SET revision = 9223372036854775807");
    }
    // The given revision matches the stored one and is itself in range, so this is no conflict. It
    // is the raise by one that would leave the signed 64-bit range, and the replace must then
    // change nothing, as the unchanged text shows.
    auto r = replace_history_entry(dir.path(), e.id, 9223372036854775807ull, {.text = "u"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "History entry revision is outside the supported range: 9223372036854775807");
    EXPECT_EQ((*get_history_entry(dir.path(), e.id))->text, "t");
}

TEST(HistoryStore, PruningRemovesBothRowsOfTheSameEntries) {
    TempDir dir;
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(insert(dir, new_entry("t" + std::to_string(i))).id);
    {
        auto db = raw_db(dir.path());
        // created: 99, 100, 100, 100
        exec(db, "UPDATE history_entries SET created_at_unix_seconds = 100");
        exec(db, "UPDATE history_entries SET created_at_unix_seconds = 99 WHERE id = '" + ids[0] + "'");
    }
    // The cutoff is exclusive: the entry created at 99 goes, the three created at exactly 100
    // stay.
    auto by_age = prune_history_by_age(dir.path(), 100);
    ASSERT_TRUE(by_age.has_value());
    EXPECT_EQ(*by_age, 1u);
    expect_fts_in_step(dir);

    auto newest = prune_history_keep_newest(dir.path(), 2);
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(*newest, 1u);
    // `ids[0]` is left out of the sort because the pruning by age has already removed it.
    // Afterwards `ids[3]` is the newest of the three left and `ids[1]` the one that keeping two
    // removes.
    std::sort(ids.begin() + 1, ids.end());  // the larger ids win a tie on the second
    const std::vector<std::string> kept = {ids[3], ids[2]};
    auto page = list_history_entries(dir.path(), {});
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->data.size(), 2u);
    EXPECT_EQ(page->data[0].id, kept[0]);
    EXPECT_EQ(page->data[1].id, kept[1]);
    expect_fts_in_step(dir);

    // Zero is a real limit that empties the store, not a way of saying unlimited.
    auto all = prune_history_keep_newest(dir.path(), 0);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, 2u);
    expect_fts_in_step(dir);
}

TEST(HistoryStore, AbsentIdsAreThoseNoEntryHasInTheirOrder) {
    TempDir dir;
    const HistoryEntry kept = insert(dir, new_entry("kept"));
    const HistoryEntry pruned = insert(dir, new_entry("pruned"));
    ASSERT_TRUE(delete_history_entry(dir.path(), pruned.id, pruned.revision).value());
    // `a/b` could never be a valid id, yet here it is reported as absent instead of failing the
    // call as it does for get, replace and delete. The kept id appears twice and is left out both
    // times.
    auto absent = absent_history_ids(dir.path(), {pruned.id, kept.id, "a/b", "hist-0", kept.id});
    ASSERT_TRUE(absent.has_value()) << absent.error().text;
    EXPECT_EQ(*absent, (std::vector<std::string>{pruned.id, "a/b", "hist-0"}));
}

// Another connection holds the write lock for a moment: every write waits it out instead of
// failing at once with "database is locked".
TEST(HistoryStore, WritesWaitForAnotherWriterToFinish) {
    TempDir dir;
    const HistoryEntry replaced = insert(dir, new_entry("replaced"));
    const HistoryEntry deleted = insert(dir, new_entry("deleted"));
    // The failure's text, empty on success.
    auto failure = [](const auto& r) { return r ? std::string() : r.error().text; };
    // Every kind of write gets a turn. The limits of the two prunes are chosen to remove nothing:
    // no entry is dated before 0, and there are far fewer than 100. The replaced and deleted
    // entries each have their own row, so the revisions noted at insertion are still current when
    // their turn comes.
    const std::pair<const char*, std::function<std::string()>> writes[] = {
        {"insert", [&] { return failure(insert_history_entry(dir.path(), new_entry("new"))); }},
        {"replace", [&] { return failure(replace_history_entry(dir.path(), replaced.id, replaced.revision, {.text = "again"})); }},
        {"delete", [&] { return failure(delete_history_entry(dir.path(), deleted.id, deleted.revision)); }},
        {"prune by age", [&] { return failure(prune_history_by_age(dir.path(), 0)); }},
        {"prune to newest", [&] { return failure(prune_history_keep_newest(dir.path(), 100)); }},
    };
    for (const auto& [name, write] : writes) {
        auto holder = raw_db(dir.path());
        // Takes the write lock at once, before anything is written; a plain BEGIN would take it
        // only at the first write and leave the tested call unhindered.
        exec(holder, "BEGIN IMMEDIATE");
        // The lock has to be released from a second thread, since this one is blocked inside the
        // write for those 200 milliseconds.
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            exec(holder, "COMMIT");
        });
        const std::string failed = write();
        // The thread uses `holder` by reference, so it must end before the connection goes out of
        // scope. Destroying a thread that was not joined would also end the whole program.
        release.join();
        EXPECT_EQ(failed, "") << name;
    }
    expect_fts_in_step(dir);
}

}  // namespace
}  // namespace vestral::history
