// The derived-text commands through the dispatcher, against a temporary home with a kernel
// history entry and a system text history record to bind to.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "../dispatch/invoke_harness.h"
#include "derived_text/derived_text_commands.h"
#include "derived_text/history_cleanup.h"
#include "derived_text/text_rules.h"
#include "derived_text/timed_track.h"
#include "history/history_store.h"
#include "system_text_history/history_store.h"
#include "test_support.h"

namespace vestral::derived_text {
namespace {

// Drives the derived-text commands through the dispatcher as the window "main" and checks the JSON
// they answer, often next to the store file they leave in a temporary home. The helpers build
// request text by joining strings; answer() marks the reply "ok " or "err ", so one comparison
// covers outcome and body. Tests that need a state the commands do not produce, such as a pending
// deletion, a full store or an expired reservation, load or build a StoreDocument, save it, and
// then call a command on it. The home, the environment variable and the harness are shared by the
// calls of one test, so call order matters.
class DerivedTextRows : public ::testing::Test {
protected:
    // Runs after the three members below are built. The saved record has id apple-file-r1 and
    // revision 1, the values selection() and the "history:apple-file-r1" scope refer to; change
    // them together. EXPECT is used because a fatal ASSERT cannot return from a constructor.
    DerivedTextRows() {
        h.app.states().manage<DerivedTextStore>("derived");
        system_text_history::StoreDocument texts{1, {{"apple-file-r1", 1, "Apple Speech", 5, "a.wav", "en", "text"}}};
        EXPECT_TRUE(system_text_history::save_system_text_history(home.path(), texts));
    }
    // A call that yields no answer becomes "(no answer)", which matches neither prefix, so it
    // fails the comparison instead of being read as an empty reply.
    std::string answer(const std::string& command, const std::string& args, std::optional<std::string> window = "main") {
        auto out = h.call(command, args, std::move(window));
        if (!out.answer) return "(no answer)";
        return (out.answer->ok ? "ok " : "err ") + out.answer->json;
    }
    // The arguments are pasted into the JSON without escaping, so a text with a quote or backslash
    // would break the request. The scope doubles as the source id, which suits history scopes,
    // where both are "history:" plus the entry id.
    std::string append(const std::string& scope, const std::string& track, const std::string& text, std::uint64_t revision = 1) {
        return answer("derived_text_append", R"({"request":{"scopeId":")" + scope + R"(","trackId":")" + track + R"(","sourceId":")" + scope +
                                                 R"(","sourceRevision":)" + std::to_string(revision) +
                                                 R"(,"operation":"translate","provider":"google_free","profileId":"google","text":")" + text +
                                                 R"(","createdAtMs":5}})");
    }
    // `extra` goes in before the closing brace and must start with a comma, as in
    // `,"offset":1,"limit":1`.
    std::string selection(const std::string& extra = "") const {
        return R"({"historyId":"apple-file-r1","historyRevision":1,"storage":"desktop","sourceId":"history:apple-file-r1","sourceRevision":1)" +
               extra + "}";
    }
    // A one-cue timed track of `scope`: its preflight descriptor and the parts its content reuses.
    struct TimedTrack {
        std::string head, provenance, cue, descriptor;
    };
    // The set id is computed first, from cues whose two ids are still empty, because the cue id
    // embeds it: "cue-v1-", the set id, "-cue-0001". The times and source text in the cue list and
    // in the JSON below must stay equal, or the id no longer belongs to the cues sent. `head`,
    // `provenance` and `cue` are open fragments ending in a comma, so that a caller can append
    // either the descriptor's remaining keys or those of the finished content.
    static TimedTrack timed_track(const std::string& scope) {
        std::vector<desktop::TimedTranslationCue> cues{{"", "", 0.0, 1.5, "Hello", "Hallo", std::nullopt, true, std::nullopt, std::nullopt, std::nullopt}};
        const std::string set_id = compute_source_cue_set_id("segments", "native_reliable", cues).value();
        const std::string cue_id = "cue-v1-" + set_id + "-cue-0001";
        TimedTrack t;
        t.head = R"("scopeId":")" + scope + R"(","trackId":"t","sourceId":"src","sourceRevision":3,"operation":"translate",)"
                 R"("provider":"google_free","profileId":"google",)";
        t.provenance = R"("sourceCueSetId":")" + set_id + R"(","timingBasis":"segments","sourceTimelineQuality":"native_reliable",)"
                       R"("sourceLanguage":"en","targetLanguage":"de",)";
        t.cue = R"({"id":")" + cue_id + R"(","sourceCueId":")" + cue_id + R"(","start":0.0,"end":1.5,"sourceText":"Hello",)";
        t.descriptor = "{" + t.head + t.provenance + R"("cues":[)" + t.cue + R"("paragraphBreakBefore":true}]})";
        return t;
    }
    // The searched text `"grant":"` is 9 characters long, hence at + 9. A token is 81 characters,
    // a 17-character prefix and 64 more; a missing grant gives an empty string, which the caller's
    // size check catches.
    std::string grant_token(const std::string& reply) const {
        const auto at = reply.find(R"("grant":")");
        return at == std::string::npos ? "" : reply.substr(at + 9, 81);
    }

    testing::TempDir home;
    // Members are built in declaration order: the variable needs the path of `home`, and the
    // harness comes last so that the variable is already set when it is constructed. Destruction
    // runs the other way round.
    testing::ScopedEnv env{"VESTRAL_HOME", home.path().string()};
    testing::InvokeHarness h;
};

TEST_F(DerivedTextRows, AppendListGrantAndGetOnce) {
    const std::string first = append("history:apple-file-r1", "de", "Hallo");
    EXPECT_TRUE(first.starts_with(R"(ok {"id":"record-v1-)")) << first;
    // The request sent only createdAtMs, yet the reply also has completedAtMs with the same value,
    // 5.
    EXPECT_TRUE(first.ends_with(R"("text":"Hallo","content":{"kind":"plain_text","text":"Hallo"},"createdAtMs":5,"completedAtMs":5})")) << first;
    EXPECT_NE(append("history:apple-file-r1", "de", "Hallo wieder").find(R"("version":2,)"), std::string::npos);
    // Versions are counted per track: "a" starts at 1 although "de" in the same scope is already
    // at 2.
    EXPECT_NE(append("history:apple-file-r1", "a", "Salut").find(R"("trackId":"a","version":1,)"), std::string::npos);
    EXPECT_EQ(append("history:apple-file-r1", "de", "not  canonical"), R"(err "The derived text is empty, non-canonical, or too large.")");

    const std::string listed = answer("derived_text_list", R"({"scopeId":"history:apple-file-r1"})");
    // Track "a" was appended last but is listed first, so the order is by track and then version.
    // A failed find gives npos, the largest value, so the two comparisons together with the check
    // on de2 prove that all three were found.
    const auto a1 = listed.find(R"("trackId":"a","version":1)"), de1 = listed.find(R"("trackId":"de","version":1)"),
               de2 = listed.find(R"("trackId":"de","version":2)");
    EXPECT_TRUE(a1 < de1 && de1 < de2 && de2 != std::string::npos) << listed;
    EXPECT_EQ(listed.find("Hallo"), std::string::npos) << "listings carry no content";
    const std::string page = answer("derived_text_history_metadata", R"({"selection":)" + selection(R"(,"offset":1,"limit":1)") + "}");
    // In `ok [{"id":` the first record's brace is at position 4, so a search from 5 finds only a
    // second record. Offset 1 skips a/1 and limit 1 stops before de/2, which leaves de/1.
    EXPECT_TRUE(page.starts_with(R"(ok [{"id":)") && page.find(R"({"id":)", 5) == std::string::npos) << page;
    EXPECT_NE(page.find(R"("trackId":"de","version":1,)"), std::string::npos) << page;

    const std::string granted =
        answer("derived_text_history_grant", R"({"request":{"selection":)" + selection() + R"(,"trackId":"de","version":2}})");
    const std::string token = grant_token(granted);
    ASSERT_EQ(token.size(), 81u) << granted;
    // The refused window must not use up the grant: the main window still redeems the same token
    // on the next call, and only the call after that finds it spent.
    EXPECT_EQ(answer("derived_text_get", R"({"request":{"grant":")" + token + R"("}})", "live-overlay"),
              R"(err "Derived text commands are available only to the main window.")");
    EXPECT_NE(answer("derived_text_get", R"({"request":{"grant":")" + token + R"("}})").find(R"("text":"Hallo wieder")"), std::string::npos);
    EXPECT_EQ(answer("derived_text_get", R"({"request":{"grant":")" + token + R"("}})"),
              R"(err "The derived content grant is expired or invalid.")");
    std::string upper = token;
    // Changes only the 64 characters after the prefix. The error differs from that of a spent
    // token, so a malformed token is told apart from a well-formed one that no longer works.
    std::transform(upper.begin() + 17, upper.end(), upper.begin() + 17, ::toupper);
    EXPECT_EQ(answer("derived_text_get", R"({"request":{"grant":")" + upper + R"("}})"), R"(err "The derived content grant is invalid.")");
}

TEST_F(DerivedTextRows, HistoryBindingRefusesStaleUnboundAndPendingEntries) {
    ASSERT_TRUE(append("history:apple-file-r1", "de", "Hallo").starts_with("ok "));
    struct Case {
        std::string selection, error;
    };
    // Each selection departs from the valid one in a different way: revision 0, a source id naming
    // another entry, a source revision of 2 against a history revision of 1, and a slash in the
    // history id. The distinct messages show which check answered.
    const Case cases[] = {
        {R"({"historyId":"apple-file-r1","historyRevision":0,"storage":"desktop","sourceId":"history:apple-file-r1","sourceRevision":1})",
         "The history derived-text selection is invalid."},
        {R"({"historyId":"apple-file-r1","historyRevision":1,"storage":"desktop","sourceId":"history:other","sourceRevision":1})",
         "The history derived-text source context is not bound to the selected history entry."},
        {R"({"historyId":"apple-file-r1","historyRevision":1,"storage":"desktop","sourceId":"history:apple-file-r1","sourceRevision":2})",
         "The native history source context is stale."},
        {R"({"historyId":"a/b","historyRevision":1,"storage":"desktop","sourceId":"history:a","sourceRevision":1})", "The history id is invalid."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answer("derived_text_history_metadata", R"({"selection":)" + c.selection + "}"), "err \"" + c.error + "\"") << c.selection;
    }
    // A daemon entry revised after the caller read it.
    auto entry = history::insert_history_entry(home.path() / "history", {.model = "tiny", .text = "hello"}).value();
    // Both revisions are raised by one, so they agree with each other and only the comparison with
    // the stored entry can fail.
    const std::string stale = R"({"historyId":")" + entry.id + R"(","historyRevision":)" + std::to_string(entry.revision + 1) +
                              R"(,"storage":"daemon","sourceId":"history:)" + entry.id + R"(","sourceRevision":)" +
                              std::to_string(entry.revision + 1) + "}";
    EXPECT_EQ(answer("derived_text_history_metadata", R"({"selection":)" + stale + "}"), R"(err "The native history source context is stale.")");

    StoreDocument document = load_derived_text_store(home.path()).value();
    // The tombstone is written straight into the store file and names the same entry, storage and
    // source as selection(). The same selection was well formed before, so the tombstone alone
    // causes the refusal.
    document.tombstones.push_back({"apple-file-r1", "desktop", "history:apple-file-r1", 1, 9});
    ASSERT_TRUE(save_derived_text_store(home.path(), document));
    EXPECT_EQ(answer("derived_text_history_metadata", R"({"selection":)" + selection() + "}"),
              R"(err "The selected history entry is pending deletion.")");
    // Listing by scope does not go through the history entry and still returns the text while the
    // deletion is pending.
    EXPECT_TRUE(answer("derived_text_list", R"({"scopeId":"history:apple-file-r1"})").starts_with(R"(ok [{"id":)"));
}

TEST_F(DerivedTextRows, DeletionsAndTheirChecks) {
    ASSERT_TRUE(append("s", "t", "a").starts_with("ok "));
    ASSERT_TRUE(append("s", "t", "b").starts_with("ok "));
    // With versions 1 and 2 stored, deleting 2 leaves 1 as the highest, so the next append gets 2
    // again. A version number therefore does not identify one text for good.
    EXPECT_EQ(answer("derived_text_delete_version", R"({"request":{"scopeId":"s","trackId":"t","version":2}})"), "ok true");
    EXPECT_NE(append("s", "t", "c").find(R"("version":2,)"), std::string::npos) << "the highest version is reused once deleted";
    const std::string before = testing::read_bytes(home.path() / "derived-text-tracks.v1.json");
    // A well-formed version that is not stored is no error: the answer is false and the file keeps
    // its bytes. Version 0 below is refused as invalid instead.
    EXPECT_EQ(answer("derived_text_delete_version", R"({"request":{"scopeId":"s","trackId":"t","version":7}})"), "ok false");
    EXPECT_EQ(testing::read_bytes(home.path() / "derived-text-tracks.v1.json"), before);
    EXPECT_EQ(answer("derived_text_delete_version", R"({"request":{"scopeId":"s","trackId":"t","version":0}})"),
              R"(err "The derived track version is invalid.")");
    EXPECT_EQ(answer("derived_text_list", R"({"scopeId":")" + std::string(161, 's') + R"("})"), R"(err "The scope id is invalid.")");
    EXPECT_EQ(answer("derived_text_list", R"({"scopeId":"a/b"})"), R"(err "The scope id is invalid.")");
    // Two texts are left at this point, "a" as version 1 and "c" as the reused version 2, and the
    // command answers with the number removed.
    EXPECT_EQ(answer("derived_text_delete_scope", R"({"scopeId":"s"})"), "ok 2");
    EXPECT_EQ(answer("derived_text_list", R"({"scopeId":"s"})"), "ok []");
    EXPECT_EQ(answer("derived_text_delete_scope", R"({"scopeId":"s"})", "live-overlay"),
              R"(err "Derived text commands are available only to the main window.")");
}

// A timed track: preflight reserves, renew extends, the append consumes the reservation made for
// exactly its cues, and release frees one that is no longer needed.
TEST_F(DerivedTextRows, TimedTracksAreStoredAgainstTheirReservation) {
    // The names bind by position to the members of TimedTrack. All four are strings, so a changed
    // member order would still compile and mix up the fragments.
    const auto [head, provenance, cue, descriptor] = timed_track("s");

    const std::string preflight = answer("derived_text_timed_preflight", R"({"request":)" + descriptor + "}");
    ASSERT_TRUE(preflight.starts_with(R"(ok {"ok":true,"existingRecords":0,"projectedRecords":1,)")) << preflight;
    const auto at = preflight.find(R"("reservationToken":")");
    ASSERT_NE(at, std::string::npos);
    // The key, its colon and the opening quote take 20 characters. The token is "reservation-v1-",
    // 15 characters, plus 64 more, 79 in all.
    const std::string token = preflight.substr(at + 20, 79);
    // 2 * (5 + 5 + 65,536) + 1,024 + 4,352 bytes held besides the document itself.
    EXPECT_EQ(load_derived_text_store(home.path()).value().reservations.at(0).reserved_bytes, 136'468u);
    EXPECT_TRUE(answer("derived_text_timed_renew", R"({"request":{"token":")" + token + R"(","descriptor":)" + descriptor + "}}")
                    .starts_with(R"(ok {"ok":true,"expiresAtMs":)"));
    // An unknown but well-formed token is an ordinary negative answer to a renewal, not an error,
    // even with the right descriptor.
    EXPECT_EQ(answer("derived_text_timed_renew", R"({"request":{"token":"reservation-v1-other","descriptor":)" + descriptor + "}}"), R"(ok {"ok":false})");

    // Reuses the provenance and cue fragments of the descriptor and adds only translatedText, so
    // the content matches what was reserved.
    const std::string content = R"({"kind":"timed_translation","schemaVersion":1,)" + provenance + R"("cues":[)" + cue +
                                R"("translatedText":"Hallo","paragraphBreakBefore":true}]})";
    const std::string append_timed = R"({"request":{)" + head + R"("content":)" + content + R"(,"reservationToken":")" + token + R"("}})";
    const std::string appended = answer("derived_text_append", append_timed);
    EXPECT_TRUE(appended.starts_with(R"(ok {"id":"record-v1-)") && appended.find(R"("text":"","content":{"kind":"timed_translation")") != std::string::npos)
        << appended;
    EXPECT_TRUE(load_derived_text_store(home.path()).value().reservations.empty());
    // Repeating the identical request fails because the first append removed the reservation; it
    // does not store a second version. Leaving out the token, as below, gives a different message.
    EXPECT_EQ(answer("derived_text_append", append_timed), R"(err "The timed translation reservation is expired or invalid.")");
    EXPECT_EQ(answer("derived_text_append", R"({"request":{)" + head + R"("content":)" + content + "}}"),
              R"(err "The timed translation reservation is missing.")");
    EXPECT_EQ(answer("derived_text_append", R"({"request":{)" + head + R"("text":"Hallo","reservationToken":"x"}})"),
              R"(err "A plain derived text append cannot consume a timed reservation.")");

    // The first reservation is spent, so release needs a new one. Releasing it twice answers true
    // and then false, while a token with a slash is an error.
    const std::string second = answer("derived_text_timed_preflight", R"({"request":)" + descriptor + "}");
    const std::string second_token = second.substr(second.find(R"("reservationToken":")") + 20, 79);
    const std::string release = R"({"request":{"token":")" + second_token + R"("}})";
    EXPECT_EQ(answer("derived_text_timed_release", release), "ok true");
    EXPECT_EQ(answer("derived_text_timed_release", release), "ok false");
    EXPECT_EQ(answer("derived_text_timed_release", R"({"request":{"token":"a/b"}})"), R"(err "The reservation token is invalid.")");
}

// Retention pruning removes kernel entries without a deletion: their texts, and those of any
// history id neither history holds, give way when something is added, but not while a history
// cannot be read.
TEST_F(DerivedTextRows, TextsOfEntriesNoHistoryHoldsGiveWayToNewOnes) {
    const auto dir = home.path() / "history";
    // Insertion order decides who survives: pruning to one entry removes this first one and leaves
    // `kept`. Its id stays in use as the scope of texts whose entry is gone.
    const std::string pruned = history::insert_history_entry(dir, {.model = "tiny", .text = "old"}).value().id;
    const std::string kept = history::insert_history_entry(dir, {.model = "tiny", .text = "new"}).value().id;
    ASSERT_EQ(history::prune_history_keep_newest(dir, 1).value(), 1u);
    // The id is derived from the same scope, track and number as the record, since loading refuses
    // a record whose id does not belong to its key.
    const auto version = [](const std::string& scope, std::uint64_t n) {
        return DerivedTextVersion{derived_text_record_id(scope, "de", n), scope, "de", n, scope, 0, "translate", "google_free", "google",
                                  desktop::PlainTextContent{"Hallo"}, 5, std::nullopt};
    };
    // Fills the store exactly to its limit: the limit minus three versions for the pruned entry,
    // then one for an unknown id, one for `kept` and one for the fixture's system record. Only the
    // last two have an entry behind them. A failed ASSERT leaves just this lambda, not the test.
    const auto fill = [&] {
        StoreDocument full;
        for (std::uint64_t n = 1; n <= kMaxStoreEntries - 3; ++n) full.records.push_back(version("history:" + pruned, n));
        for (const std::string& scope : {std::string("history:apple-file-gone"), "history:" + kept, std::string("history:apple-file-r1")}) {
            full.records.push_back(version(scope, 1));
        }
        ASSERT_TRUE(save_derived_text_store(home.path(), full));
    };
    const std::string add_plain = R"({"request":{"scopeId":"history:)" + kept + R"(","trackId":"fr","sourceId":"history:)" + kept +
                                  R"(","sourceRevision":0,"operation":"translate","provider":"google_free","profileId":"google","text":"Salut"}})";
    struct Case {
        std::string name, command, args, reply;
        std::vector<std::string> scopes;  // of the stored versions, in order; empty for the full store as it was
        bool damaged_history = false;
    };
    // The append leaves the two held texts followed by the new one. The preflight adds no record,
    // yet the dropped texts are gone from the file, and it counts the 2 that remain. The damaged
    // history must stay last, because fill() rewrites the store but not history.db.
    const Case cases[] = {
        {"append", "derived_text_append", add_plain, "ok {", {"history:" + kept, "history:apple-file-r1", "history:" + kept}},
        {"preflight", "derived_text_timed_preflight", R"({"request":)" + timed_track("history:" + kept).descriptor + "}",
         R"(ok {"ok":true,"existingRecords":2,)", {"history:" + kept, "history:apple-file-r1"}},
        {"damaged history", "derived_text_append", add_plain, R"(err "The derived text store is full. Delete older history before retrying.")", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill();
        if (c.damaged_history) testing::write_bytes(dir / "history.db", "not a database");
        EXPECT_TRUE(answer(c.command, c.args).starts_with(c.reply));
        const StoreDocument after = load_derived_text_store(home.path()).value();
        if (c.scopes.empty()) {
            EXPECT_EQ(after.records.size(), kMaxStoreEntries);
            continue;
        }
        std::vector<std::string> scopes;
        for (const auto& v : after.records) scopes.push_back(v.scope_id);
        EXPECT_EQ(scopes, c.scopes);
    }
}


// A full disk (or a read-only home) cannot take the sweep of an expired reservation; the stored
// texts stay listable meanwhile, and the sweep lands with the next save that can be made.
TEST_F(DerivedTextRows, AnExpiredReservationTheDiskCannotDropLeavesTheTextsListable) {
    ASSERT_TRUE(append("scope-a", "de", "Hallo").starts_with("ok "));
    ASSERT_TRUE(answer("derived_text_timed_preflight", R"({"request":)" + timed_track("scope-a").descriptor + "}").starts_with("ok "));
    auto document = load_derived_text_store(home.path()).value();
    // Moves the reservation's whole life into the distant past, from 1,000 to 2,000 ms, so it
    // counts as expired without waiting.
    document.reservations.at(0).issued_at_ms = 1000;
    document.reservations.at(0).expires_at_ms = 2000;
    ASSERT_TRUE(save_derived_text_store(home.path(), document));
    const std::string before = testing::read_bytes(home.path() / kStoreFileName);

    // The file size limit set below applies to the whole process, so it is set in a child and the
    // parent can go on writing.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Every write beyond the first byte fails, as on a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. With SIGXFSZ ignored, a write past the first byte
        // returns an error; otherwise the signal would end the child.
        const rlimit one_byte{1, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &one_byte) != 0) _exit(2);
        DerivedTextStore store;
        auto listed = derived_text_list("main", store, "scope-a");
        // Exit code 0 means the one text was listed, 1 a wrong or failed listing, and 2 that the
        // limit could not be set. _exit skips the destructors, so the child does not delete the
        // temporary home the parent still uses.
        _exit(listed && listed->size() == 1 && listed->at(0).track_id == "de" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the listing failed while the sweep could not be saved";
    EXPECT_EQ(testing::read_bytes(home.path() / kStoreFileName), before);

    // The parent has no size limit, so this listing can save the sweep, and the reservation is
    // gone from the file afterwards.
    EXPECT_NE(answer("derived_text_list", R"({"scopeId":"scope-a"})").find(R"("trackId":"de","version":1)"), std::string::npos);
    EXPECT_TRUE(load_derived_text_store(home.path()).value().reservations.empty());
}

}  // namespace
}  // namespace vestral::derived_text
