// The history endpoints on an in-process kernel over a store written by the history operations.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "after_next_commit.h"
#include "history/history_store.h"
#include "history_recording.h"
#include "json/reader.h"
#include "json/writer.h"
#include "kernel_client.h"
#include "kernel_fixture.h"
#include "test_support.h"
#include "voice_id/store.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

// One parsed HTTP reply. The head stays raw text so that tests can search it for headers such as
// ETag.
struct Reply {
    unsigned status = 0;
    std::string head;
    json::Value body;
};

Reply request(std::uint16_t port, const std::string& method, const std::string& path, const std::string& headers = "",
              const std::string& body = "") {
    // Content-Length follows `headers` directly, so each header passed in must end with its own
    // CRLF. An empty body is sent with a length of 0.
    RawReply raw = send_raw(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                      "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                      body);
    auto parsed = json::parse(raw.body);
    // Every route called through here must answer in JSON, refusals and deletions included. A body
    // that does not parse marks the test failed and is returned as a default Value.
    EXPECT_TRUE(parsed.has_value()) << raw.body;
    return {raw.status, raw.head, parsed ? *parsed : json::Value()};
}

// Dereferences each step unchecked, so the reply must be an error object with a string at
// error.message.
std::string message(const Reply& r) { return *r.body.find("error")->find("message")->as_string(); }

// Seeds two entries and starts a kernel on the same home. ids[0] is one.wav and ids[1] is two.wav,
// the newer one; both have a single segment spoken by SPEAKER_00.
class HistoryRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* source : {"one.wav", "two.wav"}) {
            history::NewHistoryEntry e;
            e.model = "tiny";
            e.text = std::string("words of ") + source;
            e.source_name = source;
            // Only the first entry has a language, so the listing can be checked for both a string
            // and a null.
            if (std::string_view(source) == "one.wav") e.language = "en";
            e.segments = {{.start = 0, .end = 1, .text = e.text, .speaker_label = "SPEAKER_00"}};
            auto inserted = history::insert_history_entry(history_store_dir(home.path()), e);
            ASSERT_TRUE(inserted.has_value());
            ids.push_back(inserted->id);
        }
        // The kernel starts after the inserts, so it opens on a store that already has entries.
        KernelState state;
        state.options.backend = "native";
        state.home = home.path();
        kernel.emplace(std::move(state));
    }
    // Members are destroyed in reverse order, so the kernel stops before the home it works in goes
    // away.
    vestral::testing::TempDir home;
    std::vector<std::string> ids;
    // Optional so that SetUp can start it after seeding and a test can replace it with one that
    // has other limits.
    std::optional<RunningKernel> kernel;
};

TEST_F(HistoryRoutesTest, ListsNewestFirstWithTotalAndPages) {
    // Newest first puts two.wav at offset 0, so offset 1 yields one.wav. The total is still 2, as
    // it counts the matches before paging.
    Reply all = request(kernel->port(), "GET", "/v1/history?kind=file&limit=1&offset=1");
    ASSERT_EQ(all.status, 200u);
    EXPECT_EQ(all.body.find("total")->as_number()->u64(), 2u);
    const auto& data = *all.body.find("data")->as_array();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(*data[0].find("id")->as_string(), ids[0]);
    EXPECT_EQ(*data[0].find("source_name")->as_string(), "one.wav");
    EXPECT_EQ(*data[0].find("language")->as_string(), "en");
    Reply newest = request(kernel->port(), "GET", "/v1/history?limit=1");
    EXPECT_TRUE((*newest.body.find("data")->as_array())[0].find("language")->is_null());
    // The stored text has "two.wav", which contains neither "two wav" nor "two+wav", so nothing
    // matches however the plus is read. The %20 search below becomes "of two" and finds only the
    // second entry.
    Reply searched = request(kernel->port(), "GET", "/v1/history?search=two+wav");
    EXPECT_EQ(searched.body.find("total")->as_number()->u64(), 0u);
    searched = request(kernel->port(), "GET", "/v1/history?search=of%20two");
    EXPECT_EQ(searched.body.find("total")->as_number()->u64(), 1u);
    EXPECT_EQ(request(kernel->port(), "GET", "/v1/history?kind=other").status, 400u);
    EXPECT_EQ(request(kernel->port(), "GET", "/v1/history?limit=-1").status, 400u);
    // A search that does not decode is refused, not read as no search at all.
    for (const char* search : {"one%00", "%00", "%zz"}) {
        // %00 decodes to a NUL byte, alone or after other text, and %zz has no hexadecimal digits;
        // each must give 400.
        EXPECT_EQ(request(kernel->port(), "GET", std::string("/v1/history?search=") + search).status, 400u) << search;
    }
}

// However large the limit asked for, a page holds at most 100 entries; the total and the
// offset reach the rest, as the History page pages through them.
TEST_F(HistoryRoutesTest, APageHoldsAtMostAHundredEntries) {
    // Starts from the fixture's two entries and adds 99, one more than a page can hold.
    for (std::size_t i = ids.size(); i < 101; ++i) {
        ASSERT_TRUE(history::insert_history_entry(history_store_dir(home.path()), {.model = "tiny", .text = "more"}));
    }
    // The second limit is the largest unsigned 64-bit value. Both are cut to 100 rather than
    // refused, unlike the negative limit, which gets 400.
    for (const char* limit : {"101", "18446744073709551615"}) {
        Reply first = request(kernel->port(), "GET", std::string("/v1/history?limit=") + limit);
        ASSERT_EQ(first.status, 200u) << limit;
        EXPECT_EQ(first.body.find("data")->as_array()->size(), 100u) << limit;
        EXPECT_EQ(first.body.find("total")->as_number()->u64(), 101u) << limit;
    }
    // Skipping 100 of 101 entries leaves the oldest, which is the first one the fixture inserted.
    Reply rest = request(kernel->port(), "GET", "/v1/history?limit=100&offset=100");
    ASSERT_EQ(rest.body.find("data")->as_array()->size(), 1u);
    EXPECT_EQ(*rest.body.find("data")->as_array()->front().find("id")->as_string(), ids[0]);
}

// Walks one entry through its revisions: 0 when inserted, 1 after the assignment, 2 after the new
// transcript, then deleted. The steps depend on that order, because each If-Match names a revision
// left by an earlier step.
TEST_F(HistoryRoutesTest, ChangesFollowTheRevisionOfIfMatch) {
    const std::string entry = "/v1/history/" + ids[1];
    Reply detail = request(kernel->port(), "GET", entry);
    ASSERT_EQ(detail.status, 200u);
    EXPECT_NE(detail.head.find("ETag: \"0\""), std::string::npos) << detail.head;

    const std::string json = "Content-Type: application/json\r\n";
    // The weak form W/"0" is accepted just like the plain "0".
    Reply assigned = request(kernel->port(), "PUT", entry + "/speaker-assignments", json + "If-Match: W/\"0\"\r\n",
                             R"({"assignments":[{"speaker_label":"SPEAKER_00","person_id":"person_ab"}]})");
    ASSERT_EQ(assigned.status, 200u) << json::write(assigned.body);
    EXPECT_EQ(assigned.body.find("revision")->as_number()->u64(), 1u);
    EXPECT_EQ(*assigned.body.find("segments")->as_array()->front().find("speaker_person_id")->as_string(), "person_ab");

    // The entry is at revision 1 by now, so both kinds of change that still name 0 get 409 and
    // must leave the revision alone; the replacement after them relies on 1.
    Reply stale = request(kernel->port(), "POST", entry + "/transcript", json + "If-Match: \"0\"\r\n", R"({"text":"new"})");
    ASSERT_EQ(stale.status, 409u) << json::write(stale.body);
    EXPECT_EQ(message(stale), "History entry revision conflict: expected 0, current 1");
    Reply stale_assignment = request(kernel->port(), "PUT", entry + "/speaker-assignments", json + "If-Match: \"0\"\r\n",
                                     R"({"assignments":[{"speaker_label":"SPEAKER_00","person_id":null}]})");
    ASSERT_EQ(stale_assignment.status, 409u) << json::write(stale_assignment.body);
    EXPECT_EQ(message(stale_assignment), "History entry revision conflict: expected 0, current 1");
    Reply replaced = request(kernel->port(), "POST", entry + "/transcript", json + "If-Match: \"1\"\r\n",
                             R"({"text":"new words","segments":[{"start":0,"end":2,"text":"new words"}],"timeline_quality":"forced_aligned"})");
    ASSERT_EQ(replaced.status, 200u) << json::write(replaced.body);
    EXPECT_EQ(*replaced.body.find("text")->as_string(), "new words");
    EXPECT_EQ(json::write(*replaced.body.find("timeline_quality")), R"("forced_aligned")");
    EXPECT_NE(replaced.head.find("ETag: \"2\""), std::string::npos);

    // The refused deletions come first because they must leave the entry in place: a stale
    // revision gives 409, and a tag that is no revision gives 400. Only the matching one removes
    // it.
    EXPECT_EQ(request(kernel->port(), "DELETE", entry, "If-Match: \"1\"\r\n").status, 409u);
    EXPECT_EQ(request(kernel->port(), "DELETE", entry, "If-Match: seven\r\n").status, 400u);
    EXPECT_EQ(request(kernel->port(), "DELETE", entry, "If-Match: \"2\"\r\n").status, 200u);
    EXPECT_EQ(request(kernel->port(), "GET", entry).status, 404u);
}

// A deletion that lands right after a change commits leaves the reply the state the change
// stored, with its revision as the entity tag: the client is not told a stored write failed.
TEST_F(HistoryRoutesTest, AChangeAnswersWhatItStoredThoughTheEntryGoesRightAfter) {
    // `text` is expected both on the entry and on its first segment. A null `person` skips the
    // person check, since the transcript case sends a segment without one.
    struct Case {
        const char* method;
        const char* route;
        const char* body;
        const char* text;
        const char* person;
    };
    const Case cases[] = {
        {"POST", "/transcript", R"({"text":"new words","segments":[{"start":0,"end":2,"text":"new words","speaker_label":"SPEAKER_00"}]})",
         "new words", nullptr},
        {"PUT", "/speaker-assignments", R"({"assignments":[{"speaker_label":"SPEAKER_00","person_id":"person_ab"}]})",
         "words of two.wav", "person_ab"},
    };
    // Each case uses up its own entry, as the deletion removes it; there must be no more cases
    // than seeded ids.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string entry = "/v1/history/" + ids[i];
        Reply r;
        {
            vestral::testing::AfterNextCommit after([&] {
                // Names revision 1, which the entry has only once the change made from revision 0
                // is stored. A deletion run any earlier would not match.
                auto deleted = history::delete_history_entry(history_store_dir(home.path()), ids[i], 1);
                EXPECT_TRUE(deleted.has_value() && *deleted) << c.route;
            });
            r = request(kernel->port(), c.method, entry + c.route, "Content-Type: application/json\r\nIf-Match: \"0\"\r\n", c.body);
            // Without this, a deletion that never ran would leave the reply checks below passing
            // for an ordinary change.
            ASSERT_TRUE(vestral::testing::AfterNextCommit::ran()) << c.route;
        }
        ASSERT_EQ(r.status, 200u) << c.route << ": " << json::write(r.body);
        EXPECT_NE(r.head.find("ETag: \"1\""), std::string::npos) << c.route << ": " << r.head;
        EXPECT_EQ(*r.body.find("id")->as_string(), ids[i]) << c.route;
        EXPECT_EQ(r.body.find("revision")->as_number()->u64(), 1u) << c.route;
        EXPECT_EQ(*r.body.find("text")->as_string(), c.text) << c.route;
        const json::Value& first = r.body.find("segments")->as_array()->front();
        EXPECT_EQ(*first.find("text")->as_string(), c.text) << c.route;
        if (c.person) {
            EXPECT_EQ(*first.find("speaker_person_id")->as_string(), c.person) << c.route;
        }
        // Confirms that the entry is really gone, so the reply's state did not come from an entry
        // that outlived the request.
        EXPECT_EQ(request(kernel->port(), "GET", entry).status, 404u) << c.route;
    }
}

// A body past the kernel's memory limit is spooled to a file; the routes read it from there.
TEST_F(HistoryRoutesTest, BodiesPastTheMemoryLimitAreReadFromTheSpool) {
    KernelState state;
    state.options.backend = "native";
    state.home = home.path();
    ServerLimits limits;
    // Both bodies sent below are far longer than 16 bytes, so each goes past the limit.
    limits.memory_body_limit = 16;
    // Ends the fixture's kernel before another starts on the same home.
    kernel.reset();
    kernel.emplace(std::move(state), std::nullopt, std::nullopt, limits);
    const std::string entry = "/v1/history/" + ids[0];
    const std::string json = "Content-Type: application/json\r\n";
    // Sent without If-Match, which the route accepts. It still moves the entry to revision 1, the
    // one the next request names.
    Reply assigned = request(kernel->port(), "PUT", entry + "/speaker-assignments", json,
                             R"({"assignments":[{"speaker_label":"SPEAKER_00","person_id":"person_ab"}]})");
    ASSERT_EQ(assigned.status, 200u) << json::write(assigned.body);
    EXPECT_EQ(*assigned.body.find("segments")->as_array()->front().find("speaker_person_id")->as_string(), "person_ab");
    Reply replaced = request(kernel->port(), "POST", entry + "/transcript", json + "If-Match: \"1\"\r\n",
                             R"({"text":"words from a file","segments":[{"start":0,"end":1,"text":"words from a file"}]})");
    ASSERT_EQ(replaced.status, 200u) << json::write(replaced.body);
    EXPECT_EQ(*replaced.body.find("text")->as_string(), "words from a file");
}

// Speaker assignments without If-Match race transcript writes: an assignment never brings back a
// transcript that a write committed before it has already replaced. Neither side runs more than
// one write ahead of the other: back to back on a slow disk, one side's writes would keep the
// other's waiting for the lock past its busy timeout.
TEST_F(HistoryRoutesTest, SpeakerAssignmentsNeverUndoAConcurrentWrite) {
    const auto dir = history_store_dir(home.path());
    const std::string path = "/v1/history/" + ids[1] + "/speaker-assignments";
    // With 1, either side may take its steps 0 and 1 before the other has moved, so neither waits
    // for the other at the start. Step 2 needs one step from the other side.
    constexpr int kAhead = 1;
    std::mutex m;
    // The _any variant is needed because its waits take a stop token; std::condition_variable has
    // none that do.
    std::condition_variable_any moved;
    // Both are guarded by `m` and count attempts, whether these succeeded or met a conflict.
    int writes = 0, answers = 0;
    // Waits until `ready` holds, or the assigner is stopped; false after a bound that only a hang reaches.
    auto await = [&](std::stop_token stop, auto ready) {
        std::unique_lock lock(m);
        // After a stop the result is still that of `ready`, so the assigner may take the steps
        // already open to it before its loop ends.
        return moved.wait_for(lock, stop, std::chrono::minutes(1), ready);
    };
    auto count = [&](int& steps) {
        {
            // Changing the count under the lock keeps a waiter from missing it between testing
            // `ready` and going to sleep.
            std::lock_guard lock(m);
            ++steps;
        }
        moved.notify_all();
    };
    // Declared after everything it captures by reference. If an assertion leaves the test early,
    // the jthread's destructor requests a stop and joins while those variables still exist.
    std::jthread assigner([&](std::stop_token stop) {
        for (int i = 0; await(stop, [&] { return writes >= i - kAhead; }); ++i) {
            // Alternates between two persons, so successive assignments ask for different values.
            const std::string person = i % 2 == 0 ? "person_a" : "person_b";
            Reply r = request(kernel->port(), "PUT", path, "Content-Type: application/json\r\n",
                              R"({"assignments":[{"speaker_label":"SPEAKER_00","person_id":")" + person + R"("}]})");
            // A conflict with a concurrent write is an acceptable answer; any other refusal fails
            // the test.
            EXPECT_TRUE(r.status == 200u || r.status == 409u) << json::write(r.body);
            count(answers);
        }
    });
    std::string written = "words of two.wav";
    // `k` counts the writes that took effect and `attempt` every try, so a conflict repeats the
    // same `k`. The failure check ends the loop at the first failed expectation, including one
    // from the assigner thread.
    for (int k = 0, attempt = 0; k < 300 && !::testing::Test::HasFailure(); ++attempt) {
        // An empty stop token never asks for a stop, so only the one-minute bound can make this
        // fail.
        ASSERT_TRUE(await({}, [&] { return answers >= attempt - kAhead; })) << "the assignments stopped";
        auto current = history::get_history_entry(dir, ids[1]);
        ASSERT_TRUE(current.has_value() && current->has_value());
        // An assignment may have raised the revision since the last write, but the text must still
        // be the one written last.
        EXPECT_EQ((*current)->text, written) << "after write " << k;
        const std::string text = "write " + std::to_string(k);
        // Uses the revision just read, so an assignment committed since then makes this a conflict
        // instead of being overwritten.
        auto replaced = history::replace_history_entry(
            dir, ids[1], (*current)->entry.revision,
            {text, {{.start = 0, .end = 1, .text = text, .speaker_label = "SPEAKER_00"}}, {}, std::nullopt, std::nullopt});
        // Counted before the result is looked at. Were conflicts left out, the assigner could wait
        // for a step that had already been taken.
        count(writes);
        if (!replaced) {
            EXPECT_EQ(replaced.error().kind, history::HistoryStoreError::Kind::RevisionConflict) << replaced.error().text;
            continue;
        }
        written = text;
        ++k;
    }
    // Stopped and joined before the last read, so no assignment is still under way when the final
    // text is compared.
    assigner.request_stop();
    assigner.join();
    auto last = history::get_history_entry(dir, ids[1]);
    ASSERT_TRUE(last.has_value() && last->has_value());
    EXPECT_EQ((*last)->text, written);
}

// A speaker matched to another person is recorded under that person's name, which exports show;
// cleared, or matched to a person the library does not hold, it keeps no name of the one before.
// Of several assignments to one speaker the last holds.
TEST_F(HistoryRoutesTest, ASpeakerMatchedAnewTakesItsPersonsName) {
    // Puts Bob into the voice library, so that one assigned person has a name to look up. The
    // signature vector has length 1, as 0.36 + 0.64 = 1.
    voice_id::NewSample sample;
    sample.capture = {"voice-id-notice-v1", "microphone", "desktop", "microphone", std::nullopt};
    sample.quality = {12.0, 30.0, 0.0, 0.9, "speech 12.0 s >= 10 s"};
    sample.signatures.push_back({"wespeaker-resnet:abc", {0.6f, 0.8f}});
    auto bob = voice_id::VoiceIdStore(home.path()).create_person("Bob", std::nullopt, sample, {"key-bob", "digest", "/v1/voice-id/persons"});
    ASSERT_TRUE(bob) << bob.error().text;
    const std::string bob_id = bob->person.person_id;
    // The entry begins matched to person_a1 under the name Ann. That person is never added to the
    // library, so the name exists only in the segment.
    history::NewHistoryEntry e;
    e.model = "tiny";
    e.text = "hello there";
    e.segments = {{.start = 0, .end = 1, .text = e.text, .speaker_label = "SPEAKER_00", .speaker_person_id = "person_a1",
                   .speaker_snapshot_label = "Ann"}};
    auto inserted = history::insert_history_entry(history_store_dir(home.path()), e);
    ASSERT_TRUE(inserted);
    // The steps run in order on one entry, each starting from the name the previous one left. The
    // last assigns person_a1 again but gets no name: Ann was replaced by Bob, then cleared, and
    // the library cannot supply it.
    struct Step {
        std::vector<std::string> persons;  // JSON, each assigned to the speaker in turn
        std::optional<std::string> snapshot;
    } steps[] = {
        {{R"("person_a1")"}, "Ann"},  // the same person: its recorded name stays
        {{R"("person_a1")", R"("person_a1")"}, "Ann"},
        {{"\"" + bob_id + "\""}, "Bob"},
        {{"null", "\"" + bob_id + "\""}, "Bob"},
        {{"null"}, std::nullopt},
        {{R"("person_a1")"}, std::nullopt},  // no longer in the library
    };
    for (const Step& step : steps) {
        std::string assignments;
        // Two persons become two assignments for the same speaker in one request; null followed by
        // Bob must end as Bob.
        for (const std::string& person : step.persons) {
            assignments += (assignments.empty() ? "" : ",") + std::string(R"({"speaker_label":"SPEAKER_00","person_id":)") + person + "}";
        }
        SCOPED_TRACE(assignments);
        Reply r = request(kernel->port(), "PUT", "/v1/history/" + inserted->id + "/speaker-assignments", "Content-Type: application/json\r\n",
                          R"({"assignments":[)" + assignments + "]}");
        ASSERT_EQ(r.status, 200u) << json::write(r.body);
        const json::Value& segment = r.body.find("segments")->as_array()->front();
        const json::Value* snapshot = segment.find("speaker_snapshot_label");
        // A missing key and a null both count as no name.
        EXPECT_EQ(snapshot && snapshot->as_string() ? std::optional(*snapshot->as_string()) : std::nullopt, step.snapshot) << json::write(segment);
    }
}

TEST_F(HistoryRoutesTest, MalformedIdsAndBodiesAreRefused) {
    // Messages are compared in full, so their wording is part of what is tested. The ids of 161
    // bytes and 65 digits are each one past the limit; "a" is itself a hexadecimal digit, so only
    // the length is wrong. a%2Fb is decoded before the check, which is why the message shows a/b.
    // hist-0 is well formed but unknown, hence 404 and not 400.
    struct Case {
        std::string method;
        std::string path;
        std::string body;
        unsigned status;
        std::string message;
    } cases[] = {
        {"GET", "/v1/history/a%2Fb", "", 400, "Invalid history id 'a/b': must contain only ASCII letters, digits, '-' or '_'"},
        {"GET", "/v1/history/" + std::string(161, 'a'), "", 400,
         "Invalid history id '" + std::string(161, 'a') + "': must be at most 160 bytes"},
        {"GET", "/v1/history/hist-0", "", 404, "History entry not found: hist-0"},
        {"PUT", "/v1/history/" + ids[0] + "/speaker-assignments", R"({"assignments":[{"speaker_label":"","person_id":null}]})",
         400, "Invalid speaker assignment: speaker_label must not be empty"},
        // Written into every segment of the speaker: an id as large as the body would be stored once per segment.
        {"PUT", "/v1/history/" + ids[0] + "/speaker-assignments",
         R"({"assignments":[{"speaker_label":"SPEAKER_00","person_id":"person_)" + std::string(65, 'a') + R"("}]})", 400,
         "Invalid speaker assignment: person_id must be null or a Voice ID person id (person_ and 1 to 64 hexadecimal digits)"},
        {"PUT", "/v1/history/" + ids[0] + "/speaker-assignments", R"({"assignments":[{"speaker_label":"SPEAKER_00","person_id":"Ann"}]})", 400,
         "Invalid speaker assignment: person_id must be null or a Voice ID person id (person_ and 1 to 64 hexadecimal digits)"},
    };
    for (const auto& c : cases) {
        Reply r = request(kernel->port(), c.method, c.path, "Content-Type: application/json\r\n", c.body);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(message(r), c.message);
    }
}

}  // namespace
}  // namespace vestral::kernel
