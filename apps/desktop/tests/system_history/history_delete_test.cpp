// The orchestrated deletion against the kernel's history database, the system text history and
// the derived-text store in a temporary home, and with each step failing in turn.
#include <gtest/gtest.h>

#include <string>

#include "../dispatch/invoke_harness.h"
#include "derived_text/derived_text_commands.h"
#include "derived_text/text_rules.h"
#include "history/history_store.h"
#include "history_delete/orchestrated_delete.h"
#include "test_support.h"

namespace vestral::history_delete {
namespace {

using derived_text::DerivedTextVersion;
using derived_text::StoreDocument;

// Builds one stored translation. The scope doubles as the source id, so the tests can look a text
// up by either field. The source revision must equal the entry's own for the text to belong to its
// current state.
DerivedTextVersion derived_version(const std::string& scope, std::uint64_t version, std::uint64_t source_revision = 1) {
    return {derived_text::derived_text_record_id(scope, "deepl", version), scope, "deepl", version, scope, source_revision, "translate", "google_free",
            "google", desktop::PlainTextContent{"Hallo"}, 1000, std::nullopt};
}

// Starts with one entry in each history store, derived texts for both and a grant on the kernel
// entry. Tests change these through run() and then read the stores again.
class HistoryDeletion : public ::testing::Test {
protected:
    HistoryDeletion() {
        auto entry = history::insert_history_entry(home.path() / "history", {.model = "tiny", .text = "hello there"});
        // The database assigns the id and the revision, so the tests use these members and not
        // literals.
        kernel_id = entry.value().id;
        kernel_revision = entry.value().revision;
        system_text_history::StoreDocument texts{1, {{"apple-file-r1", 1, "Apple Speech", 5, "a.wav", "en", "text"}}};
        EXPECT_TRUE(system_text_history::save_system_text_history(home.path(), texts));
        StoreDocument derived;
        // These counts explain the expected results: deleting the kernel entry removes one text,
        // deleting apple-file-r1 removes two, and "other" belongs to neither and must survive.
        derived.records = {derived_version("history:" + kernel_id, 1, kernel_revision), derived_version("history:apple-file-r1", 1),
                           derived_version("history:apple-file-r1", 2), derived_version("other", 1)};
        EXPECT_TRUE(derived_text::save_derived_text_store(home.path(), derived));
        // Grants live in the store object, not in the derived-text file, so they can be revoked
        // even when that file cannot be read.
        store.grants["g1"].source_id = "history:" + kernel_id;
    }

    // The steps are passed in, so a test can replace one of them with a failing one; store_steps()
    // gives the real ones.
    std::expected<HistoryDeleteResult, std::string> run(const desktop::HistoryDeleteRequest& request, const DeletionSteps& steps) {
        return history_delete_orchestrated("main", texts, store, request, steps);
    }
    // The two layers differ: value() fails on a database that cannot be read, while an empty
    // optional inside means the entry is gone.
    bool kernel_entry_exists() { return history::get_history_entry(home.path() / "history", kernel_id).value().has_value(); }
    // Reads the file anew on each call, so a check sees what was saved and not a copy in memory.
    StoreDocument derived() { return derived_text::load_derived_text_store(home.path()).value(); }
    std::size_t derived_of(const std::string& source) {
        const auto document = derived();
        return std::count_if(document.records.begin(), document.records.end(), [&](const auto& v) { return v.source_id == source; });
    }
    // What the history page can list of the kernel entry's derived texts.
    bool kernel_texts_listed() {
        // Asks with the id and revision the entry had when it was created, also after its
        // deletion. A refused query counts as "not listed", just like an empty list.
        const std::string source = "history:" + kernel_id;
        auto listed = derived_text::derived_text_history_metadata(
            "main", store, {kernel_id, kernel_revision, "daemon", source, kernel_revision, std::nullopt, std::nullopt});
        return listed && !listed->empty();
    }
    // A tombstone marks a deletion whose clean-up is still owed; none should remain once the
    // clean-up is complete.
    bool tombstoned(const std::string& history_id) {
        const auto document = derived();
        return std::any_of(document.tombstones.begin(), document.tombstones.end(), [&](const auto& t) { return t.history_id == history_id; });
    }

    testing::TempDir home;
    testing::ScopedEnv env{"VESTRAL_HOME", home.path().string()};
    system_text_history::SystemTextHistoryStore texts;
    derived_text::DerivedTextStore store;
    std::string kernel_id;
    std::uint64_t kernel_revision = 0;
};

TEST_F(HistoryDeletion, KernelAndDesktopEntriesGoWithTheirDerivedTextsAndRepeatsFindNothing) {
    const DeletionSteps steps = store_steps(store);
    // The three values say whether the source is gone, how many derived texts this call removed,
    // and whether a retry is still owed.
    EXPECT_EQ(run({kernel_id, "daemon", kernel_revision}, steps), (HistoryDeleteResult{true, 1, false}));
    EXPECT_FALSE(kernel_entry_exists());
    EXPECT_TRUE(store.grants.empty());
    EXPECT_EQ(run({"apple-file-r1", "desktop", 1}, steps), (HistoryDeleteResult{true, 2, false}));
    // Deleting the last record keeps the file, with an empty list.
    EXPECT_EQ(testing::read_bytes(home.path() / "system-text-history.v1.json"), "{\n  \"version\": 1,\n  \"records\": []\n}");
    const auto left = derived();
    ASSERT_EQ(left.records.size(), 1u);
    EXPECT_EQ(left.records[0].scope_id, "other");
    EXPECT_TRUE(left.tombstones.empty());
    // Repeating a finished deletion succeeds and removes nothing, so a caller that missed the
    // first answer can simply ask again.
    EXPECT_EQ(run({"apple-file-r1", "desktop", 1}, steps), (HistoryDeleteResult{true, 0, false}));
}

TEST_F(HistoryDeletion, RefusalsChangeNothing) {
    const DeletionSteps steps = store_steps(store);
    struct Case {
        desktop::HistoryDeleteRequest request;
        std::string error;
    };
    // Revision 0 is refused here for "desktop", while a later test passes 0 with "daemon" for an
    // absent id and gets an answer. Storage names are case-sensitive, and a desktop id needs its
    // "apple-file-" prefix. The last case names a revision the entry does not have, so a caller
    // with an outdated view cannot delete it.
    const Case cases[] = {
        {{"apple-file-r1", "desktop", 0}, "The history deletion revision is invalid."},
        {{"apple-file-r1", "Desktop", 1}, "The history deletion storage is invalid."},
        {{"r1", "desktop", 1}, "The system transcription history id is invalid."},
        {{kernel_id, "daemon", 8'640'000'000'000'001}, "The history deletion revision is invalid."},
        {{"../x", "daemon", 1}, ""},  // the database's own id check, through the unavailable text
        {{kernel_id, "daemon", kernel_revision + 1},
         "The daemon history source revision changed; retry deletion with the current source revision."},
    };
    // The cases share one set of stores, so anything a refusal changed would also show in the
    // cases after it.
    for (const Case& c : cases) {
        auto result = run(c.request, steps);
        ASSERT_FALSE(result) << c.request.id;
        // An empty expected error means that the database supplies the end of the message, so just
        // its fixed beginning is compared.
        if (!c.error.empty()) EXPECT_EQ(result.error(), c.error);
        else EXPECT_TRUE(result.error().starts_with("The daemon history source is unavailable: ")) << result.error();
        EXPECT_TRUE(kernel_entry_exists());
        EXPECT_TRUE(derived().tombstones.empty()) << "a refused deletion leaves no tombstone";
    }
    EXPECT_EQ(history_delete_orchestrated("live-overlay", texts, store, {kernel_id, "daemon", kernel_revision}, steps).error(),
              "System transcription history is only available in the main window.");
}

TEST_F(HistoryDeletion, ATombstoneOfAnotherStorageBlocksTheDeletion) {
    StoreDocument document = derived();
    // The tombstone names "daemon" for an id that the request below places in "desktop". The
    // mismatch must stop the deletion before the record itself is touched.
    document.tombstones.push_back({"apple-file-r1", "daemon", "history:apple-file-r1", 1, 7});
    ASSERT_TRUE(derived_text::save_derived_text_store(home.path(), document));
    EXPECT_EQ(run({"apple-file-r1", "desktop", 1}, store_steps(store)).error(),
              "The history deletion context does not match the current source revision.");
    EXPECT_EQ(system_text_history::find_system_text_history_record(home.path(), "apple-file-r1").value().id, "apple-file-r1");
}

// The two stores share the "history:" source form, so a request naming the store that lacks the
// id must leave the texts and grants of the entry the other store holds under that id.
TEST_F(HistoryDeletion, TheWrongStorageLeavesTheOtherEntrysDerivedTexts) {
    // Precondition: the kernel database does not know this id, so the "daemon" request below names
    // the wrong store.
    ASSERT_TRUE(history::get_history_entry(home.path() / "history", "apple-file-r1").value() == std::nullopt);
    store.grants["g2"].source_id = "history:apple-file-r1";
    const DeletionSteps steps = store_steps(store);
    // The source counts as deleted because the named store has no such entry, but the other store
    // still holds the id, so no text is removed and no tombstone is left.
    EXPECT_EQ(run({"apple-file-r1", "daemon", 0}, steps), (HistoryDeleteResult{true, 0, false}));
    EXPECT_EQ(derived_of("history:apple-file-r1"), 2u);
    EXPECT_FALSE(tombstoned("apple-file-r1"));
    EXPECT_EQ(store.grants.count("g2"), 1u);
    EXPECT_EQ(system_text_history::find_system_text_history_record(home.path(), "apple-file-r1").value().id, "apple-file-r1");
    // The entry's own deletion still takes its texts.
    EXPECT_EQ(run({"apple-file-r1", "desktop", 1}, steps), (HistoryDeleteResult{true, 2, false}));
    EXPECT_EQ(store.grants.count("g2"), 0u);
    // Once neither store holds the id, texts left under it are cleaned whichever storage is named.
    StoreDocument document = derived();
    // Simulates a text left behind after the deletion: version 3 is the one record under this id
    // now, hence the count of 1 below.
    document.records.push_back(derived_version("history:apple-file-r1", 3));
    ASSERT_TRUE(derived_text::save_derived_text_store(home.path(), document));
    EXPECT_EQ(run({"apple-file-r1", "daemon", 0}, steps), (HistoryDeleteResult{true, 1, false}));
    // The kernel entry's own text has outlived all three requests for the other id.
    EXPECT_EQ(derived_of("history:" + kernel_id), 1u);
}

// A damaged derived-text store must not make the entry undeletable; it is left as it is, and the
// repeated request cleans up once the store reads again.
TEST_F(HistoryDeletion, ADamagedDerivedStoreStillDeletesTheEntryAndTheRetryCleansUp) {
    // Kept so that the store can be put back later with the texts it held before the damage.
    const StoreDocument intact = derived();
    const auto file = home.path() / "derived-text-tracks.v1.json";
    testing::write_bytes(file, "{");
    const DeletionSteps steps = store_steps(store);
    const desktop::HistoryDeleteRequest request{kernel_id, "daemon", kernel_revision};
    // The entry is deleted although no text could be reached: 0 removed, and the last value tells
    // the caller to repeat the request.
    EXPECT_EQ(run(request, steps), (HistoryDeleteResult{true, 0, true}));
    EXPECT_FALSE(kernel_entry_exists());
    EXPECT_TRUE(store.grants.empty());
    EXPECT_EQ(testing::read_bytes(file), "{");

    // Brings back the text of an entry that no longer exists. It must not be listed, even before
    // the retry removes it.
    ASSERT_TRUE(derived_text::save_derived_text_store(home.path(), intact));
    EXPECT_FALSE(kernel_texts_listed());
    // No tombstone could be saved in the damaged file, so the retry has to work from the request
    // alone, with the entry already gone.
    EXPECT_EQ(run(request, steps), (HistoryDeleteResult{true, 1, false}));
    EXPECT_EQ(derived_of("history:" + kernel_id), 0u);
    EXPECT_FALSE(tombstoned(kernel_id));
}

// The clean-up owed for a deleted entry is finished by the repeated request even while the store
// that never held the entry cannot be read.
class HistoryDeletionRetry : public HistoryDeletion, public ::testing::WithParamInterface<const char*> {};

TEST_P(HistoryDeletionRetry, IsNotBlockedByTheOtherStore) {
    // Wrapped in a string_view because comparing two const char* values would compare addresses,
    // not text.
    const bool daemon = std::string_view(GetParam()) == "daemon";
    const desktop::HistoryDeleteRequest request{daemon ? kernel_id : "apple-file-r1", GetParam(), daemon ? kernel_revision : 1};
    const std::string source = "history:" + request.id;
    const StoreDocument intact = derived();
    // The damage makes the first request delete the entry but leave its texts, which creates the
    // clean-up that the retry has to finish.
    testing::write_bytes(home.path() / "derived-text-tracks.v1.json", "{");
    const DeletionSteps steps = store_steps(store);
    ASSERT_EQ(run(request, steps), (HistoryDeleteResult{true, 0, true}));
    ASSERT_TRUE(derived_text::save_derived_text_store(home.path(), intact));
    // Breaks the store the request does not name: the text history file for "daemon", the database
    // for "desktop". This comes after the first request, which therefore saw both history stores
    // intact.
    testing::write_bytes(daemon ? home.path() / "system-text-history.v1.json" : home.path() / "history" / "history.db", "not a store");
    const auto retried = run(request, steps);
    ASSERT_TRUE(retried) << retried.error();
    // The counts are those the fixture saved: one text for the kernel entry, two for
    // apple-file-r1.
    EXPECT_EQ(*retried, (HistoryDeleteResult{true, daemon ? 1u : 2u, false}));
    EXPECT_EQ(derived_of(source), 0u);
    EXPECT_FALSE(tombstoned(request.id));
    EXPECT_EQ(derived_of("other"), 1u);
}

// Uses the storage name as the test's suffix, so a failure shows "daemon" or "desktop" and not an
// index.
INSTANTIATE_TEST_SUITE_P(Storages, HistoryDeletionRetry, ::testing::Values("daemon", "desktop"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Each step fails once. After any failure either the entry and its texts are all reachable, or
// none is, and the repeated request finishes the clean-up.
enum class Step { LookUp, Record, DeleteSource, Revoke, DeleteDerived, Clear };
// One failing step with the outcome of the broken call and of its repetition. Where deleted is
// false the call returns an error, so both results stay empty and are not compared.
struct FailCase {
    const char* name;
    Step step;
    bool deleted;  // the call reports the entry deleted
    HistoryDeleteResult result;
    HistoryDeleteResult retried;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class HistoryDeletionFailures : public HistoryDeletion, public ::testing::WithParamInterface<FailCase> {};

TEST_P(HistoryDeletionFailures, LeaveEverythingOrNothingReachable) {
    const FailCase& c = GetParam();
    const DeletionSteps real = store_steps(store);
    // Only the copy gets the failing step; the real set is kept for the repeated request.
    DeletionSteps steps = real;
    const std::string broken = "simulated failure";
    // The replacements accept any arguments and capture the message by reference, so they must not
    // outlive this test body. Each one returns an error without doing the step's work, as if the
    // step had failed before changing anything.
    switch (c.step) {
        case Step::LookUp: steps.look_up_source = [&](auto&&...) { return std::unexpected(broken); }; break;
        case Step::Record: steps.record_tombstone = [&](auto&&...) { return std::unexpected(broken); }; break;
        case Step::DeleteSource: steps.delete_source = [&](auto&&...) { return std::expected<void, std::string>(std::unexpected(broken)); }; break;
        case Step::Revoke: steps.revoke_grants = [&](auto&&...) { return std::expected<void, std::string>(std::unexpected(broken)); }; break;
        case Step::DeleteDerived: steps.delete_derived = [&](auto&&...) { return std::expected<std::uint64_t, std::string>(std::unexpected(broken)); }; break;
        case Step::Clear: steps.clear_tombstone = [&](auto&&...) { return std::expected<bool, std::string>(std::unexpected(broken)); }; break;
    }
    const desktop::HistoryDeleteRequest request{kernel_id, "daemon", kernel_revision};
    const std::string source = "history:" + kernel_id;
    auto result = run(request, steps);
    ASSERT_EQ(result.has_value(), c.deleted) << (result ? "" : result.error());
    // The entry and its texts are checked against the same flag: both are still there if the call
    // failed, and neither can be reached if it reported the entry deleted.
    EXPECT_EQ(kernel_entry_exists(), !c.deleted);
    EXPECT_EQ(kernel_texts_listed(), !c.deleted);
    if (!c.deleted) {
        EXPECT_NE(result.error().find(broken), std::string::npos) << result.error();
        // A failed deletion must not leave the surviving entry marked as deleted.
        EXPECT_FALSE(tombstoned(kernel_id));
        return;
    }
    EXPECT_EQ(*result, c.result);
    // The same request with working steps has to finish what is left, whichever step failed
    // before.
    EXPECT_EQ(run(request, real), c.retried);
    EXPECT_EQ(derived_of(source), 0u);
    EXPECT_FALSE(tombstoned(kernel_id));
    EXPECT_EQ(derived_of("other"), 1u);
}

// A failure in looking up or deleting the source fails the call; any later clean-up failure, or
// one in recording the tombstone, still reports the entry deleted with a retry owed. With "Revoke"
// or "Clear" broken the text goes in the first call, so the counts are 1 and then 0. With "Record"
// or "DeleteDerived" broken the text stays until the retry, so they are 0 and then 1.
INSTANTIATE_TEST_SUITE_P(
    Steps, HistoryDeletionFailures,
    ::testing::Values(FailCase{"LookUp", Step::LookUp, false, {}, {}}, FailCase{"Record", Step::Record, true, {true, 0, true}, {true, 1, false}},
                      FailCase{"DeleteSource", Step::DeleteSource, false, {}, {}},
                      FailCase{"Revoke", Step::Revoke, true, {true, 1, true}, {true, 0, false}},
                      FailCase{"DeleteDerived", Step::DeleteDerived, true, {true, 0, true}, {true, 1, false}},
                      FailCase{"Clear", Step::Clear, true, {true, 1, true}, {true, 0, false}}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// Goes through the dispatcher, unlike the tests above, to check how the request is decoded and
// which JSON names the result uses.
TEST(HistoryDeleteRow, DecodesOnlyTheThreeKeys) {
    testing::TempDir home;
    testing::ScopedEnv env{"VESTRAL_HOME", home.path().string()};
    testing::InvokeHarness h;
    // The command works on both stores, so both are registered before the first call.
    h.app.states().manage<system_text_history::SystemTextHistoryStore>("texts");
    h.app.states().manage<derived_text::DerivedTextStore>("derived");
    auto answer = [&](const std::string& args) {
        auto out = h.call("history_delete_orchestrated", args);
        return out.answer ? std::string(out.answer->ok ? "ok " : "err ") + out.answer->json : std::string("none");
    };
    // An unknown key is refused and named in the error, not silently ignored, so a caller cannot
    // believe that "force" had an effect.
    const std::string extra = answer(R"({"request":{"id":"a","storage":"daemon","revision":1,"force":true}})");
    EXPECT_TRUE(extra.starts_with(R"(err "invalid args `request`)")) << extra;
    EXPECT_NE(extra.find("force"), std::string::npos) << extra;
    // The home is empty, so there is nothing to find; an unknown id is answered as already
    // deleted, with no texts removed and no retry owed.
    EXPECT_EQ(answer(R"({"request":{"id":"apple-file-gone","storage":"desktop","revision":1}})"),
              R"(ok {"sourceDeleted":true,"derivedDeleted":0,"retryPending":false})");
}

}  // namespace
}  // namespace vestral::history_delete
