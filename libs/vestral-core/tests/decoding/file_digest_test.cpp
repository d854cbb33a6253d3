/*
 * Checks that hash_file_sha256 returns the byte count and digest of a regular file and refuses
 * other paths with a message that names the path.
 */
#include "decoding/file_digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "common/sha256.h"
#include "test_support.h"

namespace vestral::decoding {
namespace {

// The temporary stream is closed at the end of the statement, so the bytes are on file before a
// test hashes it.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(HashFileSha256, HashesRegularFilesWhole) {
    vestral::testing::TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
    };
    // Empty, one full read buffer, and a buffer and a byte.
    const Case cases[] = {{"empty", ""}, {"full", std::string(65536, 'a')}, {"over", std::string(65537, 'b')}};
    for (const auto& c : cases) {
        write_file(dir / c.name, c.bytes);
        auto digest = hash_file_sha256(dir / c.name);
        ASSERT_TRUE(digest) << c.name;
        EXPECT_EQ(digest->byte_count, c.bytes.size());
        EXPECT_EQ(digest->sha256, sha256_hex(std::string_view(c.bytes))) << c.name;
    }
    // The loop compares two results of the project's own hashing. This fixed value is the standard
    // digest of empty input and checks them from outside.
    EXPECT_EQ(hash_file_sha256(dir / "empty")->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashFileSha256, RefusesWhatIsNotARegularFile) {
    vestral::testing::TempDir dir;
    write_file(dir / "real", "x");
    // The target is a regular file, so a refusal shows that the link itself is judged and not
    // followed.
    std::filesystem::create_symlink(dir / "real", dir / "link");
    // Opening a fifo for reading normally blocks until a writer comes, and there is none here.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const char* name : {"missing", "link", "fifo", "."}) {
        auto path = dir / name;
        auto digest = hash_file_sha256(path);
        ASSERT_FALSE(digest) << name;
        EXPECT_TRUE(digest.error().to_string().starts_with("could not hash path " + path.string() + ": ")) << name;
    }
    EXPECT_EQ(hash_file_sha256(dir / "fifo").error().to_string(), "could not hash path " + (dir / "fifo").string() + ": not a regular file");
}

}  // namespace
}  // namespace vestral::decoding
