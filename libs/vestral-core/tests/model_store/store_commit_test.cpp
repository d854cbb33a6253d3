#include "model_store/store_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "common/sha256.h"
#include "flush_log.h"
#include "model_store/content_object_check.h"
#include "store_fixture.h"
#include "test_support.h"

namespace vestral::model_store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;
using K = StoreCommitError::Kind;

InstalledPack store_record(std::string model_id, std::string quant) {
    InstalledPack r;
    r.model_id = std::move(model_id);
    r.quant = std::move(quant);
    return r;
}

TEST(StoreCommit, MovesTheStagedPackUnderItsDigest) {
    TempDir models;
    write_bytes(models / "staged", "pack bytes");
    const std::string digest = sha256_hex("pack bytes");
    auto committed = commit_pack_to_store(models.path(), models / "staged", store_record("m", "q8"));
    ASSERT_TRUE(committed) << committed.error().message;
    EXPECT_EQ(committed->sha256, digest);
    EXPECT_EQ(committed->size_bytes, 10u);
    EXPECT_EQ(committed->path, (models / ("objects/sha256/" + digest + "/content")).string());
    EXPECT_TRUE(fs::is_regular_file(committed->path));
    EXPECT_FALSE(fs::exists(models / "staged"));
    EXPECT_TRUE(fs::is_regular_file(models / "refs/m/q8.json"));
}

// The commit records the digest it knows, so a process after it takes the object unread.
TEST(StoreCommit, ALaterProcessTakesTheCommittedObjectUnread) {
    for (const bool by_its_writer : {false, true}) {
        SCOPED_TRACE(by_its_writer ? "hashed by its writer" : "hashed by the commit");
        TempDir models;
        write_bytes(models / "staged", "pack bytes");
        const std::string digest = sha256_hex("pack bytes");
        auto committed = commit_pack_to_store(models.path(), models / "staged", store_record("m", "q8"),
                                              by_its_writer ? std::optional(digest) : std::nullopt);
        ASSERT_TRUE(committed) << committed.error().message;
        forget_remembered_content_sha256();
        testing::ReadWatch watch(committed->path);
        EXPECT_TRUE(content_object_holds(models.path(), digest, committed->size_bytes));
        EXPECT_FALSE(watch.read());
    }
}

// A power cut cannot leave a reference to a copy cut short: the pack is flushed whole before
// its reference is written.
TEST(StoreCommit, ThePackIsFlushedBeforeItsReference) {
    TempDir dir;
    const fs::path models = fs::canonical(dir.path());
    write_bytes(models / "staged", "pack bytes");
    std::vector<testing::Flush> seen;
    {
        testing::FlushLog log;
        auto committed = commit_pack_to_store(models, models / "staged", store_record("m", "q8"));
        ASSERT_TRUE(committed) << committed.error().message;
        seen = log.seen();
    }
    const fs::path object = models / ("objects/sha256/" + sha256_hex("pack bytes") + "/content");
    const auto pack = std::ranges::find_if(seen, [&](const testing::Flush& f) {
        return (f.path == models / "staged" || f.path == object) && f.size == 10;
    });
    const auto reference = std::ranges::find_if(seen, [&](const testing::Flush& f) { return f.path.parent_path() == models / "refs/m"; });
    ASSERT_NE(reference, seen.end());
    EXPECT_LT(pack, reference);
}

TEST(StoreCommit, InstallingAgainKeepsAWholeObjectAndRepairsOneCutShortOrChanged) {
    for (const std::string left : {"pack bytes", "pack", "", "pack byteZ"}) {
        TempDir models;
        write_bytes(models / "staged", "pack bytes");
        auto first = commit_pack_to_store(models.path(), models / "staged", store_record("m", "q8"));
        ASSERT_TRUE(first) << first.error().message;
        write_bytes(first->path, left);
        write_bytes(models / "staged", "pack bytes");
        auto again = commit_pack_to_store(models.path(), models / "staged", store_record("m", "q8"), sha256_hex("pack bytes"));
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(again->path, first->path);
        EXPECT_EQ(testing::read_bytes(again->path), "pack bytes") << "object left as '" << left << "'";
        EXPECT_FALSE(fs::exists(models / "staged"));
    }
}

// A reference that cannot be written fails the commit and hands the staged pack back, whether it
// was moved under its digest or that content was stored already; once it can be written, the
// same staged pack commits.
TEST(StoreCommit, AReferenceThatCannotBeWrittenLeavesTheStagedPackForARetry) {
    for (const bool stored_before : {false, true}) {
        SCOPED_TRACE(stored_before ? "content stored before" : "new content");
        TempDir models;
        const fs::path object = models / ("objects/sha256/" + sha256_hex("pack bytes") + "/content");
        if (stored_before) {
            fs::create_directories(object.parent_path());
            write_bytes(object, "pack bytes");
        }
        write_bytes(models / "staged", "pack bytes");
        fs::create_directories(models / "refs/m/q8.json");  // a folder the reference cannot replace
        auto refused = commit_pack_to_store(models.path(), models / "staged", store_record("m", "q8"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, K::Io);
        EXPECT_EQ(testing::read_bytes(models / "staged"), "pack bytes");
        EXPECT_EQ(fs::exists(object), stored_before);

        fs::remove(models / "refs/m/q8.json");
        auto committed = commit_pack_to_store(models.path(), models / "staged", store_record("m", "q8"));
        ASSERT_TRUE(committed) << committed.error().message;
        EXPECT_EQ(testing::read_bytes(object), "pack bytes");
        EXPECT_FALSE(fs::exists(models / "staged"));
        EXPECT_TRUE(fs::is_regular_file(models / "refs/m/q8.json"));
    }
}

// Content stored without its reference (a commit cut short) is referenced as it lies only when
// the object is a regular file of the pack's length whose bytes match the digest.
TEST(StoreCommit, StoredContentIsReferencedOnlyWhenItHoldsItsDigestsBytes) {
    const std::string digest = sha256_hex("pack bytes");
    const struct {
        const char* name;
        std::optional<std::string> object;  // none: no object
        bool through_link;                  // the object is a link to a file of these bytes
        bool referenced;
    } rows[] = {
        {"whole", "pack bytes", false, true},
        {"a byte changed", "pack byteZ", false, false},
        {"cut short", "pack", false, false},
        {"missing", std::nullopt, false, false},
        {"a link to the whole pack", "pack bytes", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir models;
        const fs::path object = models / ("objects/sha256/" + digest + "/content");
        fs::create_directories(object.parent_path());
        if (row.object) {
            const fs::path target = row.through_link ? models / "elsewhere" : object;
            write_bytes(target, *row.object);
            if (row.through_link) fs::create_symlink(target, object);
        }
        auto r = reference_stored_content(models.path(), store_record("m", "q8"), digest, 10);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ(r->has_value(), row.referenced);
        EXPECT_EQ(fs::exists(models / "refs/m/q8.json"), row.referenced);
        if (!row.referenced) continue;
        EXPECT_EQ((*r)->sha256, digest);
        EXPECT_EQ((*r)->size_bytes, 10u);
        EXPECT_EQ((*r)->path, object.string());
    }
}

TEST(StoreCommit, RefusalsCarryTheContentStoreTexts) {
    TempDir models;
    fs::create_directory(models / "folder");
    write_bytes(models / "staged", "x");
    write_bytes(models / "objects", "a file where the object folder belongs");
    const struct {
        const char* name;
        fs::path staged;
        std::optional<std::string> verified;
        K kind;
        std::string text;
    } rows[] = {
        {"missing staged pack", models / "gone", std::nullopt, K::Io,
         "could not read or write immutable model content '" + (models / "gone").string() + "': " +
             IoError::from_errno(ENOENT).to_string()},
        {"staged folder", models / "folder", std::nullopt, K::Io,
         "could not read or write immutable model content '" + (models / "folder").string() + "': not a regular file"},
        {"upper-case verified digest", models / "staged", std::string(64, 'A'), K::InvalidRecord,
         "immutable model content digest must be a lowercase SHA-256 hex string: " + std::string(64, 'A')},
        {"object folder is a file", models / "staged", std::nullopt, K::Io,
         "could not read or write immutable model content '" + (models / "objects").string() + "': not a real directory"},
    };
    for (const auto& row : rows) {
        auto r = commit_pack_to_store(models.path(), row.staged, store_record("m", "q8"), row.verified);
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().kind, row.kind) << row.name;
        EXPECT_EQ(r.error().message, row.text) << row.name;
    }
    EXPECT_TRUE(fs::exists(models / "staged"));
}

// The listing reads a reference one folder below refs/ and keeps it only under its own model id:
// a name holding '/' would give a pack the store never lists, and one past a file name's length
// a reference that cannot be made, and one named like a staging file a reference the start-up
// sweep removes, so all are refused before anything moves.
TEST(StoreCommit, ANameThatWouldNestItsReferenceIsRefused) {
    const std::string long_id(256, 'm'), long_quant(251, 'q');
    const struct {
        std::string model_id;
        std::string quant;
        std::string text;
    } rows[] = {
        {"org/model", "q8", "model id 'org/model' must be a single name, without '/'"},
        {"m", "q8/x", "quant 'q8/x' must be a single name, without '/'"},
        // Past one file name: refs/<model id>/<quant>.json could not be made.
        {long_id, "q8", "model id '" + long_id + "' must be at most 255 bytes long"},
        {"m", long_quant, "quant '" + long_quant + "' must be at most 250 bytes long"},
        // A staging file's name: the start-up sweep would remove the reference folder.
        {".vestral-ffff-1-1.tmp", "q8", "model id '.vestral-ffff-1-1.tmp' must not take the form of a temporary file's name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        TempDir models;
        write_bytes(models / "staged", "pack bytes");
        auto r = commit_pack_to_store(models.path(), models / "staged", store_record(row.model_id, row.quant));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, K::InvalidRecord);
        EXPECT_EQ(r.error().message, row.text);
        EXPECT_EQ(testing::read_bytes(models / "staged"), "pack bytes");
        EXPECT_FALSE(fs::exists(models / "refs"));
        EXPECT_FALSE(fs::exists(models / "objects"));
        auto referenced = reference_stored_content(models.path(), store_record(row.model_id, row.quant), sha256_hex("pack bytes"), 10);
        ASSERT_FALSE(referenced);
        EXPECT_EQ(referenced.error().message, row.text);
    }
}

}  // namespace
}  // namespace vestral::model_store
