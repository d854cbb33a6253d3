// The Voice ID library file: revisions and If-Match, idempotent writes, tombstones, signatures by
// embedding space, and the field rules of the records.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <atomic>
#include <latch>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "history/sqlite_db.h"
#include "small_disk.h"
#include "json/writer.h"
#include "test_support.h"
#include "voice_id/store.h"

namespace vestral::voice_id {
namespace {

// The creating route a test's writes come by; the store keeps a key per route.
const std::string kRoute = "/v1/voice-id/persons";

// Builds a sample the store accepts: the notice is the known one, and 0.6 and 0.8 form a vector of
// length 1, since 0.36 + 0.64 = 1. Tests that need a refusal change one field of it. Each space
// named gets a signature of its own.
NewSample sample(std::vector<std::string> spaces = {"wespeaker-resnet:abc"}) {
    NewSample s;
    s.capture = {"voice-id-notice-v1", "microphone", "desktop", "microphone", std::nullopt};
    s.quality = {12.0, 30.0, 0.0, 0.9, "speech 12.0 s >= 10 s"};
    for (auto& space : spaces) s.signatures.push_back({space, {0.6f, 0.8f}});
    return s;
}

// Renders the person as JSON text, so that tests can look for members next to each other and so
// check their order too.
std::string view(const PersonRecord& p, const std::optional<std::string>& space) {
    json::Writer w;
    write_person_view(w, p, space);
    return w.take();
}

// Follows one person through its life. The person's revision starts at 1 and grows by one with
// each accepted change: the rename makes 2, the added sample 3, the deleted sample 4. Replays and
// refused writes leave it alone, which is why each later call can name the exact revision it
// expects.
TEST(VoiceIdStore, RevisionsConflictsAndIdempotentWrites) {
    testing::TempDir home;
    const VoiceIdStore store(home.path());
    auto created = store.create_person("Ana", "blue", sample(), {"k1", "f1", kRoute});
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_EQ(created->status, 201u);
    EXPECT_EQ(created->person.revision, 1u);
    EXPECT_TRUE(is_person_id(created->person.person_id));
    ASSERT_EQ(created->person.samples.size(), 1u);
    EXPECT_TRUE(is_sample_id(created->person.samples[0].sample_id));
    const std::string id = created->person.person_id;

    // The same key with the same fingerprint is a repeated request: it answers with the first
    // result and stores nothing new.
    auto again = store.create_person("Ana", "blue", sample(), {"k1", "f1", kRoute});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->replay);
    EXPECT_EQ(again->person.person_id, id);
    // The same key with another fingerprint is a different request under a used key, so it is
    // refused instead of being answered with the wrong result.
    EXPECT_EQ(store.create_person("Ana", "blue", sample(), {"k1", "f2", kRoute}).error().status(), 422u);
    EXPECT_EQ(store.list()->persons.size(), 1u);

    // The empty optional string given as the colour clears the stored "blue".
    auto renamed = store.update_person(id, 1, "Ana B", std::optional<std::string>{});
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->revision, 2u);
    EXPECT_FALSE(renamed->color_preference);
    // The rename above moved the person to revision 2, so a writer that still holds 1 is refused
    // and its name is not stored. The text gives both revisions.
    auto stale = store.update_person(id, 1, "Late", std::nullopt);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().status(), 409u);
    EXPECT_EQ(stale.error().text, "Voice ID person " + id + " changed: If-Match revision 1, current revision 2");

    // The new sample has a signature in another space only, which leaves the person with two
    // samples that cannot be compared with each other.
    auto added = store.add_sample(id, 2, sample({"redimnet2:def"}), {"k2", "f3", kRoute});
    ASSERT_TRUE(added);
    EXPECT_EQ(added->person.samples.size(), 2u);
    EXPECT_EQ(store.list()->revision, 3u);

    // Only the first sample has a signature in the wespeaker space.
    const std::string shown = view(added->person, "wespeaker-resnet:abc");
    // One usable sample is enough for the person to need no new enrolment, while the other sample
    // is still marked as not compatible with the space asked for.
    EXPECT_NE(shown.find(R"("needs_reenrollment":false,"samples")"), std::string::npos) << shown;
    EXPECT_NE(shown.find(R"("space_compatible":false)"), std::string::npos) << shown;
    // No sample has a signature in this space, so the person needs enrolling again, although both
    // samples are still counted.
    EXPECT_NE(view(added->person, "other:1").find(R"("sample_count":2,"needs_reenrollment":true)"), std::string::npos);

    auto dropped = store.delete_sample(added->person.samples[0].sample_id, 3);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->samples.size(), 1u);
    // Deleting the sample a second time finds nothing. Passing no revision skips the If-Match
    // check, so the answer is 404 and not a conflict.
    EXPECT_EQ(store.delete_sample(added->person.samples[0].sample_id, std::nullopt).error().status(), 404u);
    ASSERT_TRUE(store.delete_person(id, 4));
    EXPECT_TRUE(store.list()->persons.empty());
    // A deleted person can be neither changed nor given samples; both are answered as not found.
    EXPECT_EQ(store.update_person(id, std::nullopt, "Back", std::nullopt).error().status(), 404u);
    EXPECT_EQ(store.add_sample(id, std::nullopt, sample(), {"k3", "f4", kRoute}).error().status(), 404u);
}

// A key is kept per creating route: reused on another route after its first request completed,
// it is a request of its own there, and replays there; on its first route it still answers as before.
TEST(VoiceIdStore, AKeyIsKeptPerRoute) {
    testing::TempDir home;
    const VoiceIdStore store(home.path());
    // The braces are literal text: the key is kept under the route's pattern, not under a path
    // with a person's id filled in.
    const std::string add = "/v1/voice-id/persons/{person_id}/samples/from-audio";
    auto created = store.create_person("Ana", std::nullopt, sample(), {"k1", "f1", kRoute});
    ASSERT_TRUE(created) << created.error().text;
    const std::string id = created->person.person_id;
    // Key k1 already belongs to the creation with fingerprint f1. On this route it is unused, so
    // f2 is no mismatch and the sample is really added. The status is 200 for an addition, against
    // 201 for a creation.
    auto added = store.add_sample(id, std::nullopt, sample(), {"k1", "f2", add});
    ASSERT_TRUE(added) << added.error().text;
    EXPECT_FALSE(added->replay);
    EXPECT_EQ(added->status, 200u);
    EXPECT_EQ(added->person.samples.size(), 2u);
    auto again = store.add_sample(id, std::nullopt, sample(), {"k1", "f2", add});
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_TRUE(again->replay);
    // The result has two layers: an error if the key was used with another fingerprint, and
    // otherwise a kept answer that may be absent. Both are checked before the status is read.
    auto first = store.replay({"k1", "f1", kRoute});
    ASSERT_TRUE(first) << first.error().text;
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->status, 201u);
    // f2 is the right fingerprint on the other route only; here the key still belongs to f1.
    EXPECT_EQ(store.replay({"k1", "f2", kRoute}).error().status(), 422u);
    // Two samples in total, one from the creation and one from the addition: the replays stored
    // none.
    EXPECT_EQ(store.list()->persons.at(0).samples.size(), 2u);
}

// A library laid out by an earlier version, which kept one result per key, opens with its persons
// and its kept results: such a result still answers for its key, on whichever route, and the next
// write brings the library to the layout that keeps a key per route.
TEST(VoiceIdStore, ALibraryOfTheEarlierLayoutOpensWithItsRows) {
    testing::TempDir home;
    // The store can name its file before there is a library, which lets the test lay out the old
    // tables at the right path.
    const VoiceIdStore store(home.path());
    std::filesystem::create_directories(store.file().parent_path());
    {
        // The connection lives only in this block, so it is closed before the store opens the
        // file.
        auto db = history::SqliteDb::open(store.file().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(db);
        // Both ids have the form the store uses, a prefix and 32 hexadecimal digits, and the rows
        // below refer to each other through them.
        const std::string person = "person_" + std::string(32, 'a'), sample_id = "sample_" + std::string(32, 'b');
        // The idempotency table has no route column, which is what makes this the earlier layout.
        // Placeholder 0 is the person's id, 1 the sample's and 2 the current time, so the kept
        // result is as recent as one just written.
        const std::string sql = fmt::format(R"sql(
            CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
            INSERT INTO meta (key, value) VALUES ('schema_version', '1'), ('library_revision', '1');
            CREATE TABLE persons (person_id TEXT PRIMARY KEY, display_name TEXT NOT NULL, color_preference TEXT, status TEXT NOT NULL,
                                  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, revision INTEGER NOT NULL);
            CREATE TABLE samples (sample_id TEXT PRIMARY KEY, person_id TEXT NOT NULL REFERENCES persons (person_id) ON DELETE CASCADE,
                                  created_at TEXT NOT NULL, sample_label TEXT, notice_version TEXT NOT NULL, capture_method TEXT NOT NULL,
                                  device_class TEXT NOT NULL, input_route TEXT NOT NULL, environment_hint TEXT, speech_seconds REAL NOT NULL,
                                  snr_estimate REAL NOT NULL, clipping_ratio REAL NOT NULL, vad_coverage REAL NOT NULL, accepted_reason TEXT NOT NULL);
            CREATE INDEX samples_person_idx ON samples (person_id);
            CREATE TABLE signatures (sample_id TEXT NOT NULL REFERENCES samples (sample_id) ON DELETE CASCADE, space_id TEXT NOT NULL,
                                     vector BLOB NOT NULL, PRIMARY KEY (sample_id, space_id));
            CREATE TABLE idempotency (key TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, status INTEGER NOT NULL, person_id TEXT NOT NULL,
                                      created_at INTEGER NOT NULL);
            INSERT INTO persons VALUES ('{0}', 'Ana', 'blue', 'active', '2027-01-01T00:00:00.000Z', '2027-01-01T00:00:00.000Z', 1);
            INSERT INTO samples VALUES ('{1}', '{0}', '2027-01-01T00:00:00.000Z', 'desk', 'voice-id-notice-v1', 'microphone', 'desktop',
                                        'microphone', NULL, 12.0, 30.0, 0.0, 0.9, 'speech 12.0 s >= 10 s');
            INSERT INTO signatures VALUES ('{1}', 'wespeaker-resnet:abc', X'9a99193fcdcc4c3f');
            INSERT INTO idempotency VALUES ('old-key', 'old-print', 201, '{0}', {2});
        )sql",
                                            person, sample_id, std::time(nullptr));
        ASSERT_TRUE(db->exec(sql.c_str()));
    }
    auto listed = store.list();
    ASSERT_TRUE(listed) << listed.error().text;
    ASSERT_EQ(listed->persons.size(), 1u);
    EXPECT_EQ(listed->persons[0].display_name, "Ana");
    EXPECT_EQ(listed->persons[0].samples.at(0).sample_label, "desk");
    // The old row does not say which route it came from, so it has to answer on both. The
    // fingerprint is still compared, and another one is refused as usual.
    for (const std::string& route : {kRoute, std::string("/v1/voice-id/persons/from-audio")}) {
        SCOPED_TRACE(route);
        auto kept = store.replay({"old-key", "old-print", route});
        ASSERT_TRUE(kept) << kept.error().text;
        ASSERT_TRUE(*kept);
        EXPECT_EQ((*kept)->status, 201u);
        EXPECT_EQ((*kept)->person.person_id, listed->persons[0].person_id);
        EXPECT_EQ(store.replay({"old-key", "another", route}).error().status(), 422u);
    }
    auto signed_in = store.signatures("wespeaker-resnet:abc");
    ASSERT_TRUE(signed_in) << signed_in.error().text;
    ASSERT_EQ(signed_in->size(), 1u);
    EXPECT_NEAR(signed_in->front().unit_vector[1], 0.8f, 1e-6);

    // The first write since the old file was laid out. The reads before it already worked on the
    // old tables; this one changes the layout and must keep the rows.
    auto bo = store.create_person("Bo", std::nullopt, sample(), {"new-key", "f", kRoute});
    ASSERT_TRUE(bo) << bo.error().text;
    // Uses the key of the line above on a second route. A table with the key alone as its primary
    // key could not hold both rows.
    EXPECT_TRUE(store.add_sample(bo->person.person_id, std::nullopt, sample(), {"new-key", "f2", "/v1/voice-id/persons/{person_id}/samples"}));
    EXPECT_EQ(store.list()->persons.size(), 2u);
    auto db = history::SqliteDb::open(store.file().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    auto version = db->prepare("SELECT value FROM meta WHERE key = 'schema_version'").value();
    ASSERT_TRUE(version.step().value_or(false));
    EXPECT_EQ(version.column_text(0), "2");
    // Reads the rows directly to see what the upgrade left: the old result is still there without
    // a route, and the new key has a row for each of its two routes.
    auto rows = db->prepare("SELECT key, route FROM idempotency ORDER BY key, route").value();
    std::vector<std::string> kept;
    while (rows.step().value_or(false)) kept.push_back(rows.column_text(0) + " " + rows.column_text(1));
    EXPECT_EQ(kept, (std::vector<std::string>{"new-key /v1/voice-id/persons", "new-key /v1/voice-id/persons/{person_id}/samples", "old-key "}));
}

// A person keeps a bounded number of samples: past it an added one is refused and nothing changes.
TEST(VoiceIdStore, APersonKeepsAtMostItsBoundOfSamples) {
    testing::TempDir home;
    const VoiceIdStore store(home.path());
    auto created = store.create_person("Ana", std::nullopt, sample(), {"k0", "f", kRoute});
    ASSERT_TRUE(created) << created.error().text;
    const std::string id = created->person.person_id;
    // Starts at 1 because the creation already stored the first sample, so 99 additions reach the
    // bound of 100. Each has its own key; a repeated one would be a replay and add nothing.
    for (std::size_t n = 1; n < kMaxSamplesPerPerson; ++n) {
        ASSERT_TRUE(store.add_sample(id, std::nullopt, sample(), {"k" + std::to_string(n), "f", kRoute}));
    }
    auto refused = store.add_sample(id, std::nullopt, sample(), {"past", "f", kRoute});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 422u);
    EXPECT_EQ(refused.error().text, "Voice ID person " + id + " already has 100 samples, the most one keeps: delete one before adding another");
    const PersonList listed = *store.list();
    ASSERT_EQ(listed.persons.size(), 1u);
    EXPECT_EQ(listed.persons[0].samples.size(), kMaxSamplesPerPerson);
    // One creation and 99 additions make revision 100. The refused addition did not raise it.
    EXPECT_EQ(listed.persons[0].revision, kMaxSamplesPerPerson);
    ASSERT_TRUE(store.delete_sample(listed.persons[0].samples[0].sample_id, std::nullopt));
    // The refused key and fingerprint are used again and now succeed, so a refusal is not kept as
    // the answer to its key.
    EXPECT_TRUE(store.add_sample(id, std::nullopt, sample(), {"past", "f", kRoute}));
}

// The library keeps a bounded number of persons: past it a new one is refused, and a removed
// person makes room again.
TEST(VoiceIdStore, TheLibraryKeepsAtMostItsBoundOfPersons) {
    testing::TempDir home;
    const VoiceIdStore store(home.path());
    // Creating Ana through the store lays out the tables that the direct insert below needs.
    auto ana = store.create_person("Ana", std::nullopt, sample(), {"k0", "f", kRoute});
    ASSERT_TRUE(ana) << ana.error().text;
    {
        auto db = history::SqliteDb::open(store.file().string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(db);
        // Adds 999 persons in one statement, which with Ana makes 1000. The format writes n as 32
        // hexadecimal digits, so the ids are distinct and have the usual form. These persons have
        // no samples; the bound counts persons alone.
        const std::string sql = fmt::format(
            "INSERT INTO persons SELECT printf('person_%032x', n), 'P', NULL, 'active', 't', 't', 1 FROM "
            "(WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < {}) SELECT n FROM c)",
            kMaxPersons - 1);
        ASSERT_TRUE(db->exec(sql.c_str()));
    }
    auto refused = store.create_person("Bo", std::nullopt, sample(), {"k1", "f", kRoute});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 422u);
    EXPECT_EQ(refused.error().text, "the Voice ID library already holds 1000 persons, the most it keeps: delete one before enrolling another");
    EXPECT_EQ(store.list()->persons.size(), kMaxPersons);
    // Ana is the one removed, and one free place is enough. The creation that follows repeats the
    // refused request with its key, and it goes through.
    ASSERT_TRUE(store.delete_person(ana->person.person_id, std::nullopt));
    EXPECT_TRUE(store.create_person("Bo", std::nullopt, sample(), {"k1", "f", kRoute}));
}

// Writers that find no library at once each lay one out: none is told a table is missing.
TEST(VoiceIdStore, WritersFindingNoLibraryAtOnceAllStore) {
    constexpr int kWriters = 8;
    // Whether the writers really collide depends on timing, so the race is run 20 times, each in a
    // new home.
    for (int round = 0; round < 20; ++round) {
        testing::TempDir home;
        // Holds every thread until all eight have arrived, so that they look for the library at
        // nearly the same moment.
        std::latch start(kWriters);
        std::vector<std::string> failures(kWriters);
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            // The writer's number is captured by value because the loop goes on changing it. It
            // picks the writer's own slot in failures, so no lock is needed, and its own key,
            // without which the writers would replay each other's result.
            writers.emplace_back([&, w] {
                start.arrive_and_wait();
                auto created = VoiceIdStore(home.path()).create_person("Ana", std::nullopt, sample(), {"k" + std::to_string(w), "f", kRoute});
                if (!created) failures[w] = created.error().text;
            });
        }
        // The slots may be read only after the threads have ended.
        for (auto& w : writers) w.join();
        for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], "") << "round " << round << ", writer " << w;
        auto listed = VoiceIdStore(home.path()).list();
        ASSERT_TRUE(listed) << listed.error().text;
        // An empty error text alone would not show that a writer's person survived the others'
        // layout, so the persons are counted as well.
        EXPECT_EQ(listed->persons.size(), std::size_t{kWriters}) << "round " << round;
    }
}

// A reader meeting a library while it is laid out finds it not there yet or whole, never a
// table missing.
TEST(VoiceIdStore, AReaderFindsALibraryBeingLaidOutEmptyOrWhole) {
    for (int round = 0; round < 50; ++round) {
        testing::TempDir home;
        std::atomic<bool> written = false;
        std::string failure;
        // Lists over and over while the library is being made, and stops at the first error so
        // that its text is kept. Only the reader writes failure until it is joined.
        std::thread reader([&] {
            while (!written && failure.empty()) {
                auto listed = VoiceIdStore(home.path()).list();
                if (!listed) failure = listed.error().text;
            }
        });
        auto created = VoiceIdStore(home.path()).create_person("Ana", std::nullopt, sample(), {"k", "f", kRoute});
        // Set whether or not the creation succeeded, and joined before the first assertion. An
        // ASSERT that returned earlier would destroy a running thread, which ends the program.
        written = true;
        reader.join();
        ASSERT_TRUE(created) << created.error().text;
        EXPECT_EQ(failure, "") << "round " << round;
    }
}

// A home nothing has made yet is made with the library, and both are the user's alone; listing
// it first makes nothing.
TEST(VoiceIdStore, AHomeNotMadeYetIsMadeWithTheLibrary) {
    testing::TempDir root;
    const std::filesystem::path home = root / "not" / "made";
    // With a umask of 0 the modes found below come from the store alone. Under a umask such as 077
    // a folder made with 0777 would also end up as 0700 and the test would pass wrongly.
    const mode_t before = ::umask(0);
    auto listed = VoiceIdStore(home).list();
    // Looked up between the two calls, because the creation makes the folder anyway.
    const bool listing_made_it = std::filesystem::exists(root / "not");
    auto created = VoiceIdStore(home).create_person("Ana", std::nullopt, sample(), {"k1", "f1", kRoute});
    ::umask(before);
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_TRUE(listed->persons.empty());
    EXPECT_FALSE(listing_made_it);
    ASSERT_TRUE(created) << created.error().text;
    for (const auto& folder : {home, home / "voice-id"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        // The mask drops the file type bits and leaves the permissions: read, write and enter for
        // the owner, nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

// A library this version cannot read stays byte for byte as it was, and every call says why.
TEST(VoiceIdStore, ALibraryItCannotUseIsReportedAndLeftAsItIs) {
    struct Case {
        const char* name;
        std::optional<const char*> schema_version;  // none: the file is not a database at all
        std::string text;
    };
    const std::vector<Case> cases = {
        {"newer", "3", "the Voice ID library has schema version 3, which this version of Vestral cannot use (it may come from a newer version); it was not changed"},
        {"unreadable version", "x", "the Voice ID library has schema version x, which this version of Vestral cannot use (it may come from a newer version); it was not changed"},
        {"damaged", std::nullopt, "the Voice ID library failed: file is not a database"},
    };
    for (const Case& c : cases) {
        testing::TempDir home;
        const VoiceIdStore store(home.path());
        if (c.schema_version) {
            // The version cases start from a valid library and change just its version, so nothing
            // else can be the cause of the refusal.
            ASSERT_TRUE(store.create_person("Ana", std::nullopt, sample(), {"k1", "f1", kRoute}));
            auto db = history::SqliteDb::open(store.file().string(), SQLITE_OPEN_READWRITE);
            ASSERT_TRUE(db);
            const std::string sql = std::string("UPDATE meta SET value = '") + *c.schema_version + "' WHERE key = 'schema_version'";
            ASSERT_TRUE(db->exec(sql.c_str()));
        } else {
            std::filesystem::create_directories(store.file().parent_path());
            // 4096 letters give a file of some size without the header SQLite looks for.
            testing::write_bytes(store.file(), std::string(4096, 'v'));
        }
        // Read after the connection above is closed, so the test's own change is already in the
        // file and any difference later comes from the store.
        const std::string before = testing::read_bytes(store.file());

        // Listing, creating and reading signatures are all tried, as each of them could be the one
        // to change the file.
        auto listed = store.list();
        ASSERT_FALSE(listed) << c.name;
        EXPECT_EQ(listed.error().status(), 500u) << c.name;
        EXPECT_EQ(listed.error().text, c.text) << c.name;
        auto created = store.create_person("Bo", std::nullopt, sample(), {"k2", "f2", kRoute});
        ASSERT_FALSE(created) << c.name;
        EXPECT_EQ(created.error().text, c.text) << c.name;
        EXPECT_FALSE(store.signatures("wespeaker-resnet:abc")) << c.name;
        EXPECT_EQ(testing::read_bytes(store.file()), before) << c.name;
    }
}

// A stored signature that is no unit vector of finite values (damaged, or edited by hand) is left
// out of its person's, whose other samples still count; a person with nothing else is not compared.
TEST(VoiceIdStore, ASignatureThatIsNoUnitVectorIsLeftOut) {
    // The huge values are finite, but their squares overflow a float, so a check of the values one
    // by one would miss them. Three values of 0.6, 0.8 and 0.5 differ in width and are also not of
    // unit length. Seven bytes are no whole number of 4-byte floats.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> values;
        std::size_t bytes;  // of the values stored
    };
    const std::vector<Case> cases = {
        {"not a number", {nan, 0.8f}, 8}, {"infinite", {inf, 0.8f}, 8}, {"huge", {3e38f, 3e38f}, 8},
        {"zero", {0.0f, 0.0f}, 8},        {"another width", {0.6f, 0.8f, 0.5f}, 12}, {"cut short", {0.6f, 0.8f}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir home;
        const VoiceIdStore store(home.path());
        auto ana = store.create_person("Ana", std::nullopt, sample(), {"k1", "f1", kRoute});
        ASSERT_TRUE(ana);
        NewSample other = sample();
        // Ana's second sample points elsewhere than her first. If the damaged one still had a
        // share in her signature, the result would not be exactly this vector.
        other.signatures.front().unit_vector = {0.8f, 0.6f};
        ASSERT_TRUE(store.add_sample(ana->person.person_id, std::nullopt, other, {"k2", "f2", kRoute}));
        auto bo = store.create_person("Bo", std::nullopt, sample(), {"k3", "f3", kRoute});
        ASSERT_TRUE(bo);

        auto db = history::SqliteDb::open(store.file().string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(db);
        // Ana loses one of her two signatures, Bo his only one. The values are written straight
        // into the table because the store refuses to take them.
        for (const std::string& id : {ana->person.samples[0].sample_id, bo->person.samples[0].sample_id}) {
            auto st = db->prepare("UPDATE signatures SET vector = ?1 WHERE sample_id = ?2");
            ASSERT_TRUE(st);
            st->bind_blob(1, std::span(reinterpret_cast<const unsigned char*>(c.values.data()), c.bytes)).bind(2, std::string_view(id));
            ASSERT_TRUE(db->run(*st));
        }

        auto signed_persons = store.signatures("wespeaker-resnet:abc");
        ASSERT_TRUE(signed_persons) << signed_persons.error().text;
        // Only Ana is left. Bo is missing from the result without an error, so one damaged row
        // does not stop the others from being compared.
        ASSERT_EQ(signed_persons->size(), 1u);
        const PersonSignature& p = signed_persons->front();
        EXPECT_EQ(p.person_id, ana->person.person_id);
        ASSERT_EQ(p.unit_vector.size(), 2u);
        EXPECT_NEAR(p.unit_vector[0], 0.8f, 1e-6);
        EXPECT_NEAR(p.unit_vector[1], 0.6f, 1e-6);
    }
}

// A full disk leaves the library readable: the persons are listed and speakers can still be
// named. A write is refused as the disk's, leaves it as it was, and goes through once there is room.
TEST(VoiceIdStore, AFullDiskStillLetsTheLibraryBeRead) {
    vestral::testing::with_own_mounts([] {
        testing::TempDir dir;
        // Declared after the directory it sits in, so it is destroyed first.
        vestral::testing::SmallDisk disk(dir.path() / "disk", "size=4m");
        ASSERT_TRUE(disk.mounted) << std::strerror(errno);
        const VoiceIdStore store(disk.at / "home");
        // The library has to exist before the disk is filled, as there would be no room to make it
        // afterwards.
        ASSERT_TRUE(store.create_person("Ana", std::nullopt, sample(), {"k1", "f1", kRoute}));
        ASSERT_TRUE(disk.fill());
        auto listed = store.list();
        ASSERT_TRUE(listed) << listed.error().text;
        ASSERT_EQ(listed->persons.size(), 1u);
        EXPECT_EQ(listed->persons[0].display_name, "Ana");
        auto signed_in = store.signatures("wespeaker-resnet:abc");
        ASSERT_TRUE(signed_in) << signed_in.error().text;
        EXPECT_EQ(signed_in->size(), 1u);
        auto refused = store.create_person("Bo", std::nullopt, sample(), {"k2", "f2", kRoute});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status(), 507u);
        // Only the start of the text is compared; what follows the bracket is left open.
        EXPECT_TRUE(refused.error().text.starts_with("the disk holding the Voice ID library is full: free some space and try again (")) << refused.error().text;
        EXPECT_EQ(store.list()->persons.size(), 1u);
        std::filesystem::remove(disk.at / "filler");
        // Removing the filler makes room, and the same key and fingerprint now store Bo, so the
        // refused attempt left no result behind.
        ASSERT_TRUE(store.create_person("Bo", std::nullopt, sample(), {"k2", "f2", kRoute}));
        EXPECT_EQ(store.list()->persons.size(), 2u);
    });
}

// A library never made reads as empty on a disk with no room, no inode left or no write allowed:
// a read writes nothing, and a library file left empty by a refused write stays as it is.
TEST(VoiceIdStore, ALibraryNeverMadeIsReadAsEmptyWithoutWriting) {
    struct Case {
        const char* name;
        // Tells an empty file from a missing one: both must read as an empty library, but the file
        // must still be there afterwards and still be empty.
        bool empty_file;  // a write refused for room left the library's file empty
        bool (*block)(const vestral::testing::SmallDisk&);
    };
    const Case cases[] = {
        {"full", false, [](const vestral::testing::SmallDisk& d) { return d.fill(); }},
        {"full, its file left empty", true, [](const vestral::testing::SmallDisk& d) { return d.fill(); }},
        {"no inode left", false, [](const vestral::testing::SmallDisk& d) { return d.fill() && d.leave_inodes(0); }},
        {"read-only", false, [](const vestral::testing::SmallDisk& d) { return d.make_read_only(); }},
    };
    vestral::testing::with_own_mounts([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            testing::TempDir dir;
            vestral::testing::SmallDisk disk(dir.path() / "disk", "size=4m");
            ASSERT_TRUE(disk.mounted) << std::strerror(errno);
            const VoiceIdStore store(disk.at / "home");
            // The empty file is written before the disk is blocked, since no file could be made
            // after that.
            if (c.empty_file) {
                std::filesystem::create_directories(store.file().parent_path());
                testing::write_bytes(store.file(), "");
            }
            ASSERT_TRUE(c.block(disk));
            // Both reads are made before anything is checked, so the checks on the disk below
            // cover what either of them might have written.
            const auto listed = store.list();
            const auto signed_in = store.signatures("wespeaker-resnet:abc");
            // Comparing the text with an empty one prints the error itself when a read fails.
            EXPECT_EQ(listed ? "" : listed.error().text, "");
            EXPECT_EQ(signed_in ? "" : signed_in.error().text, "");
            if (listed) {
                EXPECT_TRUE(listed->persons.empty());
                // A library that was never made has revision 0; the first accepted write brings it
                // to 1.
                EXPECT_EQ(listed->revision, 0u);
            }
            if (signed_in) {
                EXPECT_TRUE(signed_in->empty());
            }
            if (c.empty_file) {
                EXPECT_EQ(std::filesystem::file_size(store.file()), 0u);
                // The folder holds one entry, the library file itself, so the reads left no
                // journal or other file beside it.
                EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.file().parent_path()), {}), 1);
            } else {
                // Not even the home folder may appear, because a read makes nothing.
                EXPECT_FALSE(std::filesystem::exists(disk.at / "home"));
            }
        }
    });
}

// A sample is stored only under the known consent notice, byte for byte, and with signatures that
// are unit vectors of finite numbers: anything else is refused and nothing is stored.
TEST(VoiceIdStore, ASampleIsStoredOnlyUnderTheNoticeAndWithFiniteSignatures) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::string notice;
        std::vector<float> signature;
        std::string refusal;
    };
    // The cases with a bad signature share one text, which names the space and not the kind of
    // damage.
    const std::string damaged =
        "the voice signature in the space wespeaker-resnet:abc is not a unit vector of finite numbers (the speaker-embedding pack may be damaged): "
        "nothing was stored";
    const Case cases[] = {
        {"a line break after the notice", "voice-id-notice-v1\n", {0.6f, 0.8f},
         "consent notice 'voice-id-notice-v1\\n' is not one this kernel knows (voice-id-notice-v1)"},
        {"blanks around the notice", " voice-id-notice-v1\t", {0.6f, 0.8f},
         "consent notice ' voice-id-notice-v1\\t' is not one this kernel knows (voice-id-notice-v1)"},
        {"not a number", "voice-id-notice-v1", {nan, 0.8f}, damaged},
        {"infinite", "voice-id-notice-v1", {0.6f, -inf}, damaged},
        {"zeros", "voice-id-notice-v1", {0.0f, 0.0f}, damaged},
        {"not of unit length", "voice-id-notice-v1", {3.0f, 4.0f}, damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir home;
        const VoiceIdStore store(home.path());
        // Ana is there so that the bad sample can be tried as an addition too, and not only with a
        // new person.
        auto ana = store.create_person("Ana", std::nullopt, sample(), {"k1", "f1", kRoute});
        ASSERT_TRUE(ana) << ana.error().text;
        // Starts from a good sample and sets both fields. In each case one of the two stays valid,
        // so the refusal can only come from the other. The vector 3, 4 has length 5 and is not
        // scaled down to fit.
        NewSample bad = sample();
        bad.capture.notice_version = c.notice;
        bad.signatures.front().unit_vector = c.signature;
        auto created = store.create_person("Bo", std::nullopt, bad, {"k2", "f2", kRoute});
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().status(), 422u);
        EXPECT_EQ(created.error().text, c.refusal);
        auto added = store.add_sample(ana->person.person_id, std::nullopt, bad, {"k3", "f3", kRoute});
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().text, c.refusal);
        const PersonList listed = *store.list();
        ASSERT_EQ(listed.persons.size(), 1u);
        EXPECT_EQ(listed.persons[0].samples.size(), 1u);
        // Revision 1 is Ana's creation; neither refused write counted as a change.
        EXPECT_EQ(listed.revision, 1u);
    }
}

// A notice an earlier version stored with white space around it reads back as the notice it
// names, so that home keeps its consent.
TEST(VoiceIdStore, ANoticeStoredUntrimmedReadsAsItsNotice) {
    testing::TempDir home;
    const VoiceIdStore store(home.path());
    auto bo = store.create_person("Bo", std::nullopt, sample(), {"k2", "f2", kRoute});
    ASSERT_TRUE(bo) << bo.error().text;
    auto db = history::SqliteDb::open(store.file().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    // As an earlier version stored it.
    auto st = db->prepare("UPDATE samples SET notice_version = '  voice-id-notice-v1 ' WHERE sample_id = ?1");
    ASSERT_TRUE(st);
    st->bind(1, std::string_view(bo->person.samples[0].sample_id));
    ASSERT_TRUE(db->run(*st));
    const PersonList listed = *store.list();
    ASSERT_EQ(listed.persons.size(), 1u);
    ASSERT_EQ(listed.persons[0].samples.size(), 1u);
    EXPECT_EQ(listed.persons[0].samples[0].capture.notice_version, kConsentNotice);
}

// Calls the field checks directly, without a library. A name or colour check gives the trimmed
// value or a refusal; the notice check gives a refusal or nothing, so there an empty result means
// accepted.
TEST(VoiceIdRecords, FieldRules) {
    EXPECT_EQ(*checked_display_name("  Zoë  "), "Zoë");
    std::string eighty;
    // The letter takes two bytes, so 80 of them are 160 bytes. They pass, which shows that the
    // limit counts characters.
    for (int i = 0; i < 80; ++i) eighty += "é";
    EXPECT_TRUE(checked_display_name(eighty));
    EXPECT_EQ(checked_display_name(eighty + "é").error(), "Voice ID display names are limited to 80 characters; got 81");
    EXPECT_FALSE(checked_display_name(" \t "));
    // The byte order mark is blank to the desktop, which trims names as JavaScript does.
    const std::string mark = "\xEF\xBB\xBF";
    auto blank = checked_display_name(mark + " " + mark);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "Voice ID display name is required");
    EXPECT_EQ(*checked_display_name(mark + " Zoë" + mark + " "), "Zoë");
    EXPECT_FALSE(non_blank(mark + " "));
    EXPECT_EQ(*non_blank(" " + mark + "desk mic" + mark), "desk mic");
    // A name is one line of visible text: it goes on as the speaker's label in transcripts.
    for (const std::string& controlled : {std::string("Ana\nLee"), std::string("Ana\tLee"), std::string("A\0B", 3), std::string("A\x1b[31mB"),
                                          std::string("A\x7f"), std::string("A\xC2\x85" "B"), std::string("Ana\u2028Lee"), std::string("Ana\u2029Lee")}) {
        // The name with a zero byte is built with its length, as it would otherwise end at that
        // byte. Apart from ASCII controls, the list has U+0085 and the line and paragraph
        // separators U+2028 and U+2029, which also break a line.
        auto refused = checked_display_name(controlled);
        ASSERT_FALSE(refused) << controlled;
        EXPECT_EQ(refused.error(), "Voice ID display names cannot hold control characters such as line breaks or tabs");
    }
    // The bytes C2 A0 are a no-break space, trimmed at the end like an ordinary blank, while the
    // blank inside the name stays.
    EXPECT_EQ(*checked_display_name("Ana Lée \xC2\xA0"), "Ana Lée");
    // A blank colour is no error but means none was chosen, so the check succeeds with an empty
    // value. That is why a real colour is reached through two dereferences.
    EXPECT_FALSE(*checked_color("  "));
    EXPECT_EQ(**checked_color(" gray "), "gray");
    EXPECT_FALSE(checked_color("teal"));
    // A colour as large as an upload is quoted by its head, whole characters only.
    const auto huge = checked_color(std::string(63, 'x') + "\u00e9" + std::string(8 << 20, 'x'));
    // The accented letter takes bytes 64 and 65, so a cut after 64 bytes would split it. It is
    // dropped whole, and the quote ends after the 63 letters before it.
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(),
              "Voice ID colour '" + std::string(63, 'x') + "\u2026' is not one of red, orange, yellow, green, blue, purple, gray");
    EXPECT_FALSE(consent_notice_refusal("voice-id-notice-v1"));
    EXPECT_TRUE(consent_notice_refusal("voice-id-notice-v2"));
    // Only the notice's own bytes are it; a refused value is quoted with its control characters
    // and quotes escaped, its head only.
    const std::pair<std::string, std::string> notices[] = {
        {"voice-id-notice-v1\n", "'voice-id-notice-v1\\n'"},
        {"voice-id-notice-v1\r\n", "'voice-id-notice-v1\\r\\n'"},
        {"\tvoice-id-notice-v1", "'\\tvoice-id-notice-v1'"},
        {"voice-id-notice-v1\u00a0", "'voice-id-notice-v1\u00a0'"},
        {"\xEF\xBB\xBFvoice-id-notice-v1", "'\xEF\xBB\xBFvoice-id-notice-v1'"},
        {"v1\x1b[2J\xC2\x85\u2028\x7f", "'v1\\u{1b}[2J\\u{85}\\u{2028}\\u{7f}'"},
        {"it's a \\", "'it\\'s a \\\\'"},
        {std::string(63, 'v') + "\u00e9" + std::string(300, 'v'), "'" + std::string(63, 'v') + "\u2026'"},
    };
    // The no-break space and the byte order mark count as blanks in names, yet here they make the
    // notice a different one and appear unescaped in the quote. Control characters and U+2028 are
    // shown as escapes.
    for (const auto& [notice, quoted] : notices) {
        EXPECT_EQ(consent_notice_refusal(notice), "consent notice " + quoted + " is not one this kernel knows (voice-id-notice-v1)") << notice;
    }
    // After the prefix come hexadecimal digits in either case, and fewer than 32 are accepted. An
    // empty rest, the letter g, a leading blank and 65 digits are refused.
    EXPECT_TRUE(is_person_id("person_0aF9"));
    EXPECT_TRUE(is_person_id("person_" + std::string(32, 'A')));
    for (const std::string& bad : std::vector<std::string>{"person_", "person_12g", " person_1", "person_" + std::string(65, 'a')}) {
        EXPECT_FALSE(is_person_id(bad)) << bad;
    }
    // The digits are valid, so it is the prefix that decides: a person's id is not taken for a
    // sample's.
    EXPECT_FALSE(is_sample_id("person_" + std::string(32, 'a')));
}

}  // namespace
}  // namespace vestral::voice_id
