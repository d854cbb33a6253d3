/*
 * Tests the digest over a list of installed files and the hashing of single files on disk. The
 * tree digest is compared with a buffer that expected_tree() builds in the order the test hands
 * it, so the sorting has to come from the code under test. The file tests cover empty, large and
 * missing files, and paths that aren't regular files.
 */
#include "backend/backend_digests.h"

#include <gtest/gtest.h>

#include <optional>

#include "backend/backend_file_kind.h"
#include "common/sha256.h"
#include "test_support.h"

namespace vestral::backend {
namespace {

using catalog::InstalledBackendMaterializedFile;

std::string digest_le64(uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return out;
}

// The digest written out as one buffer, in the order given.
std::string expected_tree(const std::vector<InstalledBackendMaterializedFile>& in_order) {
    // The explicit length 24 is 23 characters plus the closing zero byte; without it the string
    // would end before that zero.
    std::string bytes("vestral-backend-tree-v1\0", 24);
    // Path length, path, size, then the digest text without a length. "a/b" with 7 bytes of
    // content adds 8 + 3 + 8 + 64 = 83 bytes.
    for (const auto& f : in_order) bytes += digest_le64(f.relative_path.size()) + f.relative_path + digest_le64(f.size_bytes) + f.sha256;
    return sha256_hex(bytes);
}

TEST(BackendTreeDigest, SortsByPathBytesAndHashesTextsAsRecorded) {
    // An empty list still hashes the leading tag, so its digest isn't that of empty input.
    EXPECT_EQ(backend_tree_digest({}), sha256_hex(std::string_view("vestral-backend-tree-v1\0", 24)));

    InstalledBackendMaterializedFile slash{"a/b", std::string(64, 'a'), 7};
    InstalledBackendMaterializedFile dot{"a.b", std::string(64, 'b'), 9};
    InstalledBackendMaterializedFile lib{"lib", std::string(64, 'c'), 1};
    InstalledBackendMaterializedFile lib_x{"lib/x", std::string(64, 'd'), 2};
    std::vector<InstalledBackendMaterializedFile> files{lib_x, slash, lib, dot};
    // '.' (2E) sorts before '/' (2F), so "a.b" precedes "a/b". Comparing paths folder by folder
    // would put "a/b" first.
    EXPECT_EQ(backend_tree_digest(files), expected_tree({dot, slash, lib, lib_x}));
    EXPECT_EQ(files[0].relative_path, "lib/x") << "the caller's list is not reordered";

    auto upper = slash;
    upper.sha256 = std::string(64, 'A');
    EXPECT_NE(backend_tree_digest(std::vector{upper}), backend_tree_digest(std::vector{slash}));
}

TEST(HashBackendFile, CountsAndDigestsOrNamesThePath) {
    testing::TempDir dir;
    testing::write_bytes(dir / "empty", "");
    auto empty = hash_backend_file(dir / "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size_bytes, 0u);
    EXPECT_EQ(empty->sha256, sha256_hex(std::string_view("")));

    // A reader that stopped after one buffer of, say, 65536 bytes would get both the count and the
    // digest wrong.
    std::string big(200000, 'x');
    testing::write_bytes(dir / "big", big);
    auto got = hash_backend_file(dir / "big");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size_bytes, big.size());
    EXPECT_EQ(got->sha256, sha256_hex(big));

    auto missing = hash_backend_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Could not read or write model pack file '" + (dir / "missing").string() +
                                               "': No such file or directory (os error 2)");
    // A FIFO or /dev/zero in a backend folder is refused, neither waited on nor hashed for ever.
    for (auto kind : {testing::NotAFile::Fifo, testing::NotAFile::DevZero}) {
        testing::replace_with(kind, dir / "lib.so");
        // Left empty when a call succeeds, so value_or() below turns a wrongly accepted path into
        // a visible mismatch.
        std::optional<std::string> hashed, magic;
        // Opening a FIFO to read can block until a writer appears, and /dev/zero has no end, hence
        // the time limit.
        EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(5), dir / "lib.so", [&] {
            if (auto h = hash_backend_file(dir / "lib.so"); !h) hashed = h.error().to_string();
            if (auto m = check_backend_file_magic(dir / "lib.so", BackendPackFileKind::NativeLibrary); !m) magic = m.error().to_string();
        }));
        EXPECT_EQ(hashed.value_or("hashed"), "Could not read or write model pack file '" + (dir / "lib.so").string() + "': not a regular file");
        EXPECT_EQ(magic.value_or("read"), (dir / "lib.so").string() + ": not a regular file");
    }
}

}  // namespace
}  // namespace vestral::backend
