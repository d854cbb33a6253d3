/*
 * Checks file writes that fill a staging file first and then rename it over the target, so the
 * target holds either the old or the new content as a whole. The tests look at the content, the
 * error code, the permission bits and whether a staging file is left behind, also under concurrent
 * writers, symbolic links and failing renames. Staging names carry the writer's pid, which can be
 * read back from them. write_new_file is the exception: it refuses an existing target instead of
 * replacing it.
 */
#include "common/atomic_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "common/unique_fd.h"
#include "test_support.h"

namespace vestral {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Looks only at the folder itself and only for the generated names. Tests that choose their own
// staging name, such as marker.tmp, have to check that path directly.
bool has_staging_leftover(const std::filesystem::path& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(".vestral-") && name.ends_with(".tmp")) return true;
    }
    return false;
}

TEST(StagingName, HexFieldsWithoutLeadingZeros) {
    EXPECT_EQ(staging_file_name(0x1234, 0, 1), ".vestral-1234-0-1.tmp");
    // Too large for 64 bits, so all 128 have to be formatted: 1 << 100 is a 1 followed by 25 hex
    // zeros, and adding 0xAB replaces the last two.
    unsigned __int128 big = (static_cast<unsigned __int128>(1) << 100) + 0xAB;
    EXPECT_EQ(staging_file_name(255, big, 16), ".vestral-ff-100000000000000000000000ab-10.tmp");
}

TEST(StagingName, TheWritersPidIsReadBackFromItsOwnNamesOnly) {
    unsigned __int128 big = (static_cast<unsigned __int128>(1) << 100) + 0xAB;
    EXPECT_EQ(staging_file_writer_pid(staging_file_name(255, big, 16)), 255u);
    EXPECT_EQ(staging_file_writer_pid(staging_file_name(0x7fffffff, 0, 1)), 0x7fffffffu);
    // A name counts only in the exact form staging_file_name writes. 0ff and FF would parse as
    // numbers but are never written that way; 80000000 is one above the largest pid accepted. The
    // others have a wrong number of fields, a zero or empty pid, or a different prefix or suffix.
    for (const char* other : {".vestral-ff-0-1", ".vestral-ff-0.tmp", ".vestral-ff-0-1-2.tmp", ".vestral-0-1-1.tmp",
                              ".vestral-0ff-1-1.tmp", ".vestral-FF-1-1.tmp", ".vestral-80000000-1-1.tmp", ".vestral--1-1.tmp",
                              ".vestral-notes.tmp", "vestral-ff-0-1.tmp", ".settings.vestral-write-12-1.tmp"}) {
        EXPECT_EQ(staging_file_writer_pid(other), std::nullopt) << other;
    }
}

TEST(StagingName, CounterAdvancesByOne) {
    uint64_t a = next_staging_counter();
    uint64_t b = next_staging_counter();
    // The counter is shared by the whole process, so earlier tests may have moved it. Only the
    // step between two calls is exact.
    EXPECT_GE(a, 1u);
    EXPECT_EQ(b, a + 1);
}

TEST(WriteFileAtomically, CreatesReplacesAndWritesEmpty) {
    TempDir dir;
    auto target = dir / "doc.json";
    ASSERT_TRUE(write_file_atomically(target, "first"));
    EXPECT_EQ(read_bytes(target), "first");
    ASSERT_TRUE(write_file_atomically(target, "second, longer"));
    EXPECT_EQ(read_bytes(target), "second, longer");
    // Empty content is a real write: it leaves a file of size 0, and nothing of the longer text
    // before it.
    ASSERT_TRUE(write_file_atomically(target, ""));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
    EXPECT_FALSE(has_staging_leftover(dir.path()));
}

TEST(WriteFileAtomically, MissingFolderFailsWithoutLeftovers) {
    TempDir dir;
    auto result = write_file_atomically(dir / "missing" / "doc.json", "x");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_not_found());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_FALSE(has_staging_leftover(dir.path()));
}

TEST(WriteFileAtomically, ReadOnlyFolderKeepsOldContent) {
    TempDir dir;
    auto folder = dir / "home";
    std::filesystem::create_directory(folder);
    write_bytes(folder / "doc.json", "old");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0555);
    // Root ignores permission bits, so the write has to run without privileges to be refused. The
    // folder is 0555, which forbids creating entries in it, while 0755 on its parent still lets
    // the other user reach it.
    int rc = testing::run_unprivileged([&] {
        auto result = write_file_atomically(folder / "doc.json", "new");
        return !result && result.error().code == EACCES;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_bytes(folder / "doc.json"), "old");
    EXPECT_FALSE(has_staging_leftover(folder));
}

TEST(WriteFileAtomically, ConcurrentWritersLeaveOneWholeContent) {
    TempDir dir;
    auto target = dir / "doc.json";
    // Different letters and lengths make a mixture or a leftover tail of the longer text visible.
    const std::string a(200000, 'a');
    const std::string b(300000, 'b');
    for (int round = 0; round < 20; ++round) {
        // A failed ASSERT in here leaves only the lambda, not the test.
        std::thread ta([&] { ASSERT_TRUE(write_file_atomically(target, a)); });
        std::thread tb([&] { ASSERT_TRUE(write_file_atomically(target, b)); });
        ta.join();
        tb.join();
        auto got = read_bytes(target);
        // Either content is right, depending on which rename came last.
        EXPECT_TRUE(got == a || got == b);
    }
    EXPECT_FALSE(has_staging_leftover(dir.path()));
}

TEST(StageAndReplace, TargetWithoutFolderPartReplacesThenReportsLateError) {
    TempDir dir;
    auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto outcome = stage_and_replace_file("bare.json", "content");
    // The working directory belongs to the whole process, so it is put back before the checks and
    // before the temporary folder is removed.
    std::filesystem::current_path(old_cwd);
    // Both are set at once: the rename went through and a later step failed. An error in the
    // outcome therefore does not mean that the old content is still in place.
    EXPECT_TRUE(outcome.replaced);
    EXPECT_TRUE(outcome.error.has_value());
    EXPECT_EQ(read_bytes(dir / "bare.json"), "content");
    // The convenience form drops the late error.
    std::filesystem::current_path(dir.path());
    auto simple = write_file_atomically("bare.json", "again");
    std::filesystem::current_path(old_cwd);
    EXPECT_TRUE(simple);
}

TEST(WriteFileAtomicallyThrough, ReplacesThroughTheNamedStagingFile) {
    TempDir dir;
    const auto target = dir / "marker";
    const auto staging = dir / "marker.tmp";
    // Longer than the new content, so a staging file that was reused without being emptied would
    // leave a tail in the target.
    write_bytes(staging, "a longer leftover of an earlier run");
    ASSERT_TRUE(write_file_atomically_through(target, staging, "new", 0600));
    EXPECT_EQ(read_bytes(target), "new");
    EXPECT_FALSE(std::filesystem::exists(staging));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileAtomicallyThrough, ALinkUnderTheStagingNameIsNotFollowed) {
    TempDir dir;
    write_bytes(dir / "elsewhere", "someone else's file");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "to-file.tmp");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.tmp");
    for (const char* link : {"to-file.tmp", "dangling.tmp"}) {
        // The link's own name is the content, so the second round cannot pass on what the first
        // one wrote.
        ASSERT_TRUE(write_file_atomically_through(dir / "marker", dir / link, link, 0600)) << link;
        EXPECT_EQ(read_bytes(dir / "marker"), link);
        EXPECT_FALSE(std::filesystem::is_symlink(dir / "marker")) << link;
        // symlink_status looks at the link itself. A plain exists() follows it and would report
        // false for the dangling link even if it were still there.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / link))) << link;
    }
    EXPECT_EQ(read_bytes(dir / "elsewhere"), "someone else's file");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(WriteFileAtomicallyThrough, AFailedRenameLeavesNoStagingFile) {
    TempDir dir;
    // A file cannot be renamed over a directory, so the failure comes after the staging file was
    // written, and that file has to be removed again.
    std::filesystem::create_directories(dir / "marker" / "inner");
    auto result = write_file_atomically_through(dir / "marker", dir / "marker.tmp", "new", 0600);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EISDIR);
    EXPECT_FALSE(std::filesystem::exists(dir / "marker.tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "marker" / "inner"));
}

TEST(WriteFileAtomicallyAt, AReplacedFileKeepsItsPermissionBits) {
    TempDir dir;
    // The umask is process-wide and is restored below. Fixing it at 022 makes the result for the
    // fresh file predictable: 0666 without 022 is 0644.
    const mode_t before = ::umask(022);
    // O_PATH gives a descriptor that only names the folder, which is enough for calls that take a
    // directory descriptor.
    UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    // 0666 shows that the umask is not applied to a kept mode, as that would give 0644. 0444 shows
    // that a read-only file can be replaced, since a rename needs write permission on the folder
    // and not on the file.
    for (const mode_t kept : {0600, 0640, 0444, 0666}) {
        const std::string name = fmt::format("kept-{:o}.txt", kept);
        write_bytes(dir / name, "old");
        ASSERT_EQ(::chmod((dir / name).c_str(), kept), 0);
        ASSERT_TRUE(write_file_atomically_at(folder.get(), name, "new")) << name;
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, kept) << name;
        EXPECT_EQ(read_bytes(dir / name), "new");
    }
    ASSERT_TRUE(write_file_atomically_at(folder.get(), "fresh.txt", "new"));
    ::umask(before);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "fresh.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(has_staging_leftover(dir.path()));
}

TEST(WriteNewFile, CreatesOnlyWhereNothingExists) {
    TempDir dir;
    ASSERT_TRUE(write_new_file(dir / "talk.srt", "new"));
    EXPECT_EQ(read_bytes(dir / "talk.srt"), "new");

    // A hand-made file, a link to one and a dangling link are all left as they are.
    write_bytes(dir / "hand.srt", "hand-made");
    std::filesystem::create_symlink(dir / "hand.srt", dir / "link.srt");
    std::filesystem::create_symlink(dir / "nowhere.srt", dir / "dangling.srt");
    // The dangling link is the telling case: exists() says false for it, so a check of that kind
    // would let the write create nowhere.srt through the link.
    for (const char* name : {"hand.srt", "link.srt", "dangling.srt"}) {
        auto result = write_new_file(dir / name, "replaced");
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().code, EEXIST) << name;
    }
    EXPECT_EQ(read_bytes(dir / "hand.srt"), "hand-made");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.srt"));
}

}  // namespace
}  // namespace vestral
