// The derived-text store document: older layouts upgraded and written back in the current one,
// the record identifier, the checks that keep a bad file untouched, and the lock between processes.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "common/text.h"
#include "derived_text/history_cleanup.h"
#include "derived_text/reservation_sweep.h"
#include "derived_text/store_lock.h"
#include "derived_text/text_rules.h"
#include "test_support.h"

namespace vestral::derived_text {
namespace {

// Checks the store document on disk and the rules around it. Most tests write bytes or build a
// StoreDocument, pass it through load, save or a check, and compare the resulting bytes or the
// exact error text. The lock and kill tests fork, because what they examine happens between
// processes: one holds the lock while the other waits, the other is killed while saving. The
// reservation sweep is tested on a document in memory with the clock passed in, so its limits can
// be hit to the millisecond.
class DerivedStoreFile : public ::testing::Test {
protected:
    std::filesystem::path file() const { return home.path() / "derived-text-tracks.v1.json"; }
    // Returns the bytes written back, or an empty string if the load failed, which then also fails
    // the caller's comparison.
    std::string round_trip(const std::string& stored) {
        testing::write_bytes(file(), stored);
        auto document = load_derived_text_store(home.path());
        EXPECT_TRUE(document) << document.error();
        if (!document) return {};
        EXPECT_TRUE(save_derived_text_store(home.path(), *document));
        return testing::read_bytes(file());
    }
    testing::TempDir home;
};

// Leaves out the id, which the tests vary, and ends in a comma, so the text or content must follow
// directly.
constexpr std::string_view kRecordKeys =
    R"("scopeId":"s","trackId":"t","version":2,"sourceId":"history:h","sourceRevision":1,"operation":"translate",)"
    R"("provider":"google_free","profileId":"google",)";

// The current layout of the one record both older files hold.
const std::string kWrittenV3 = R"({
  "version": 3,
  "records": [
    {
      "id": "s:t:2",
      "scopeId": "s",
      "trackId": "t",
      "version": 2,
      "sourceId": "history:h",
      "sourceRevision": 1,
      "operation": "translate",
      "provider": "google_free",
      "profileId": "google",
      "content": {
        "kind": "plain_text",
        "text": "Hallo\nWelt"
      },
      "createdAtMs": 1000
    }
  ],
  "reservations": []
})";

// The old id form "s:t:2" is carried over, not recomputed, and an empty reservations list is
// written even when the input had none.
TEST_F(DerivedStoreFile, OlderLayoutsAreUpgradedAndWrittenBackAsTheCurrentOne) {
    // Version 1 kept a bare text, canonicalised on the way in.
    EXPECT_EQ(round_trip(R"({"version":1,"records":[{"id":"s:t:2",)" + std::string(kRecordKeys) +
                         R"("text":"  Hallo\r\n\r\nWelt\t","createdAtMs":1000}]})"),
              kWrittenV3);
    EXPECT_EQ(round_trip(R"({"version":2,"records":[{"id":"s:t:2",)" + std::string(kRecordKeys) +
                         R"("content":{"kind":"plain_text","text":"Hallo\nWelt"},"createdAtMs":1000}]})"),
              kWrittenV3);
    EXPECT_EQ(round_trip(kWrittenV3), kWrittenV3);
}

TEST_F(DerivedStoreFile, TheRecordIdHashesTheLengthPrefixedKey) {
    const std::string preimage = derived_text_record_id_preimage("s", "t", 2);
    ASSERT_EQ(preimage.size(), 56u);
    // These 26 bytes are an 8-byte big-endian length 1 and "s" (73), length 1 and "t" (74), then
    // the version 2 in 8 bytes. With the 30-byte label that makes 56. The lengths keep scope "ab"
    // with track "c" apart from "a" with "bc".
    EXPECT_EQ(hex_lower(std::span(reinterpret_cast<const unsigned char*>(preimage.data()) + 30, 26)),
              "000000000000000173000000000000000174" "0000000000000002");
    EXPECT_EQ(preimage.substr(0, 30), "vestral.derived_text.record.v1");
    const std::string id = derived_text_record_id("s", "t", 2);
    EXPECT_TRUE(id.starts_with("record-v1-") && is_lower_hex(std::string_view(id).substr(10), 64)) << id;
    // The old form stays valid for exactly its own key.
    const std::string old_record = R"({"version":3,"records":[{"id":"s:t:3",)" + std::string(kRecordKeys) +
                                   R"("content":{"kind":"plain_text","text":"x"},"createdAtMs":1}]})";
    // The id ends in 3 while the shared keys say version 2, so the record is refused.
    testing::write_bytes(file(), old_record);
    EXPECT_EQ(load_derived_text_store(home.path()).error(), "The derived text store contains an invalid record; it was not overwritten.");
}

TEST_F(DerivedStoreFile, BadFilesAreReportedNotRepaired) {
    const std::string record = R"({"id":"s:t:2",)" + std::string(kRecordKeys) + R"("content":{"kind":"plain_text","text":"x"},"createdAtMs":1})";
    struct Case {
        std::string bytes, error;
    };
    // In `{"id":"` the id starts at position 7, so replace(7, 5, ...) swaps "s:t:2" for "s:t:9".
    // That second record still has the same scope, track and version, and is reported as a
    // duplicate. The next case only adds a trailing space to the text: loading a version 3 file
    // does not canonicalise it. The last has source revision 0 with desktop storage, which is
    // accepted for daemon storage further down.
    const Case cases[] = {
        {"{", "The derived text store is damaged; it was not overwritten."},
        {R"({"version":"3","records":[]})", "The derived text store version is missing; it was not overwritten."},
        {R"([3])", "The derived text store version is missing; it was not overwritten."},
        {R"({"version":3,"records":[],"extra":1})", "The derived text store v3 schema is invalid; it was not overwritten."},
        {R"({"version":4,"records":[]})", "The derived text store schema or size is invalid; it was not overwritten."},
        {R"({"version":3,"records":[)" + record + "," + std::string(record).replace(7, 5, "s:t:9") + "]}",
         "The derived text store contains duplicate records; it was not overwritten."},
        {R"({"version":3,"records":[)" + std::string(record).replace(record.find("\"x\""), 3, "\"x \"") + "]}",
         "The derived text is empty, non-canonical, or too large."},
        {R"({"version":3,"records":[],"tombstones":[{"historyId":"h","storage":"desktop","sourceId":"history:h","sourceRevision":0,"createdAtMs":1}]})",
         "The derived text deletion tombstone document is invalid; it was not overwritten."},
    };
    for (const Case& c : cases) {
        testing::write_bytes(file(), c.bytes);
        EXPECT_EQ(load_derived_text_store(home.path()).error(), c.error) << c.bytes;
        // Clearing a tombstone has to load the document first, so it must stop with the same error
        // and write nothing.
        EXPECT_EQ(clear_history_deletion_tombstone(home.path(), "h").error(), c.error);
        EXPECT_EQ(testing::read_bytes(file()), c.bytes);
    }
    testing::write_bytes(file(), R"({"version":3,"records":[],"tombstones":[{"historyId":"h","storage":"daemon","sourceId":"history:h","sourceRevision":0,"createdAtMs":1}]})");
    EXPECT_EQ(clear_history_deletion_tombstone(home.path(), "h"), true);
    // Once the last tombstone is cleared, its key is left out of the file, unlike the empty
    // records and reservations.
    EXPECT_EQ(testing::read_bytes(file()), "{\n  \"version\": 3,\n  \"records\": [],\n  \"reservations\": []\n}");
    // One byte over 64 MiB; the size error is reported although the padded content is no longer
    // valid JSON either.
    std::filesystem::resize_file(file(), (64u << 20) + 1);
    EXPECT_EQ(load_derived_text_store(home.path()).error(), "The derived text store is too large; it was not overwritten.");
}

TEST_F(DerivedStoreFile, TheTenThousandAndFirstRecordDoesNotFit) {
    StoreDocument document;
    for (std::uint64_t v = 1; v <= kMaxStoreEntries; ++v) {
        document.records.push_back({derived_text_record_id("s", "t", v), "s", "t", v, "src", 1, "polish", "openai_compatible", "p",
                                    desktop::PlainTextContent{"x"}, 1, std::nullopt});
    }
    EXPECT_TRUE(check_store_budget(document));
    // The candidate is passed beside the document, not added to it, so the check can refuse it
    // before anything changes.
    DerivedTextVersion extra = document.records.back();
    EXPECT_EQ(check_store_budget(document, &extra).error(), "The derived text store is full. Delete older history before retrying.");
}

TEST(DerivedTextRules, CanonicalText) {
    // Control characters and runs of spaces become one space, the doubled line break becomes one,
    // and the ends are trimmed, including the no-break space. The line holding a single space
    // stays, as that space separates the two breaks.
    EXPECT_EQ(canonicalize_derived_text(" a\x01\tb  c\r\n\r\nd\n \ne\u00a0"), "a b c\nd\n \ne");
    EXPECT_EQ(canonicalize_derived_text("e\u0301"), "\u00e9");
    EXPECT_TRUE(check_derived_text("a b\nc"));
    // The check does not repair: text that canonicalising would change is refused.
    EXPECT_FALSE(check_derived_text("a  b"));
    EXPECT_FALSE(check_derived_text(""));
    EXPECT_FALSE(check_derived_text(std::string(kMaxDerivedTextBytes + 1, 'a')));
}

TEST(DerivedStoreLock, ABusyLockTimesOutAcrossProcessesAndIsTakenOnceFree) {
    // The pause starts at 5 ms and doubles: attempt 5 gives 5 * 32 = 160, attempt 6 would give 320
    // and is capped at 250.
    EXPECT_EQ(lock_retry_pause(0).count(), 5);
    EXPECT_EQ(lock_retry_pause(5).count(), 160);
    EXPECT_EQ(lock_retry_pause(6).count(), 250);
    EXPECT_EQ(lock_retry_pause(40).count(), 250);
    testing::TempDir home;
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = lock_derived_text_store(home.path());
        char byte = lock ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    char byte = 0;
    // Blocks until the child reports, so the timed attempt below starts only when the lock is
    // held.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    EXPECT_EQ(lock_derived_text_store(home.path(), std::chrono::milliseconds(100)).error(), kLockTimeout);
    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    // The child leaves through _exit without releasing the lock itself, so the parent waits for
    // its end before trying again.
    waitpid(child, &status, 0);
    EXPECT_TRUE(lock_derived_text_store(home.path(), std::chrono::milliseconds(100)));
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// A writer killed at any moment leaves the old document or the new one, never a mixture.
TEST(DerivedStoreFileKill, AKilledWriterLeavesAWholeDocument) {
    testing::TempDir home;
    auto document_with = [](std::uint64_t versions) {
        StoreDocument document;
        for (std::uint64_t v = 1; v <= versions; ++v) {
            document.records.push_back({derived_text_record_id("s", "t", v), "s", "t", v, "src", 1, "polish", "openai_compatible", "p",
                                        desktop::PlainTextContent{std::string(2000, 'x')}, 1, std::nullopt});
        }
        return document;
    };
    const StoreDocument small = document_with(1), large = document_with(40);
    // Gives the first run a whole document to find even if the child is killed before its first
    // save.
    ASSERT_TRUE(save_derived_text_store(home.path(), small));
    std::mt19937 random(7);
    for (int run = 0; run < 50; ++run) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Never returns; only the SIGKILL ends it. It starts with the 40 records, over 80,000
            // bytes of text, and alternates with the single one.
            for (int i = 0;; ++i) (void)save_derived_text_store(home.path(), i % 2 == 0 ? large : small);
        }
        usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        kill(child, SIGKILL);
        int status = 0;
        // After this no writer is left, so the load sees just what the kill left behind.
        waitpid(child, &status, 0);
        auto loaded = load_derived_text_store(home.path());
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_TRUE(loaded->records.size() == 1 || loaded->records.size() == 40) << loaded->records.size();
    }
}

}  // namespace
}  // namespace vestral::derived_text

namespace vestral::derived_text {
namespace {

desktop::TimedReservation reservation(std::uint64_t issued, std::uint64_t expires) {
    desktop::TimedReservation r;
    r.token = "reservation-v1-" + std::string(64, 'a');
    r.issued_at_ms = issued;
    r.expires_at_ms = expires;
    return r;
}

// Expired reservations go; one that breaks the clock rules (from the future, or living too long)
// only held capacity, so it goes too instead of locking the store until the clock passes it.
TEST(ReservationSweep, DropsExpiredAndImpossibleReservationsAtTheGivenClock) {
    const std::uint64_t now = 1'000'000;
    StoreDocument document;
    // In order: 5,000 ms left, kept; expiring exactly now, dropped; issued 40,000 ms ahead,
    // dropped; living 32,000 ms, dropped; long expired, dropped; issued 20,000 ms ahead, kept.
    document.reservations = {reservation(now - 1000, now + 5000),      reservation(now - 2000, now),
                             reservation(now + 40'000, now + 50'000),  reservation(now - 1000, now + 31'000),
                             reservation(now - 700'000, now - 50'000), reservation(now + 20'000, now + 30'000)};
    EXPECT_EQ(sweep_expired_reservations(document, now), true);
    ASSERT_EQ(document.reservations.size(), 2u);
    EXPECT_EQ(document.reservations[0].expires_at_ms, now + 5000);
    EXPECT_EQ(document.reservations[1].issued_at_ms, now + 20'000);  // within the 30 s slack
    EXPECT_EQ(sweep_expired_reservations(document, now), false);
    // The later survivor expires at exactly this clock, so both go.
    EXPECT_EQ(sweep_expired_reservations(document, now + 30'000), true);
    EXPECT_TRUE(document.reservations.empty());
    // Adding the 30,000 ms slack to this clock passes the maximum by one. The error comes even
    // though no reservation is left.
    EXPECT_EQ(sweep_expired_reservations(document, UINT64_MAX - 29'999).error(), "The reservation clock overflowed.");
}

}  // namespace
}  // namespace vestral::derived_text
