/*
 * These tests pin down the small shared helpers: switch words, environment access, overflow
 * checks, hashing, tokens, UTF-8 handling, file reading, locks and path checks. Most are tables of
 * inputs and expected answers, or work on files in a temp folder made for the one test. They don't
 * depend on each other, but some touch state of the whole process: the environment and its
 * overlay, and the dumpable flag, which is changed only in a forked child. Reads that could block
 * for ever run under a time limit.
 */
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/checked_math.h"
#include "common/env.h"
#include "common/file_io.h"
#include "common/io_error.h"
#include "common/lock_file.h"
#include "common/private_folder.h"
#include "common/private_memory.h"
#include "common/random_token.h"
#include "common/same_secret.h"
#include "common/safe_path.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "common/utf8_decode.h"
#include "common/utf8_error.h"
#include "test_support.h"

namespace vestral {
namespace {

// The whole text must match, with no trimming: " true" and "truee" are off. Text that is not
// recognised, such as "enabled" or "2", reads as off just like "0", with no error.
TEST(BoolSwitch, AcceptsTheFourWordsInAnyCase) {
    struct Row {
        const char* text;
        bool on;
    } rows[] = {{"1", true},    {"on", true},   {"ON", true},     {"Yes", true}, {"tRuE", true},
                {"0", false},   {"", false},    {" true", false}, {"y", false},  {"enabled", false},
                {"truee", false}, {"2", false}};
    for (const auto& row : rows) EXPECT_EQ(parse_bool_switch(row.text), row.on) << row.text;
}

// Three overrides of one name are stacked in this scope, and they are destroyed in reverse order.
// A single blank is not empty, so env_var_non_empty still answers it.
TEST(Env, EmptyCountsAsUnsetOnlyForLocations) {
    testing::ScopedEnv set("VESTRAL_TEST_ENV", "");
    EXPECT_EQ(env_var("VESTRAL_TEST_ENV"), std::optional<std::string>(""));
    EXPECT_EQ(env_var_non_empty("VESTRAL_TEST_ENV"), std::nullopt);
    testing::ScopedEnv blank("VESTRAL_TEST_ENV", " ");
    EXPECT_EQ(env_var_non_empty("VESTRAL_TEST_ENV"), std::optional<std::string>(" "));
    testing::ScopedEnv unset("VESTRAL_TEST_ENV", std::nullopt);
    EXPECT_EQ(env_var("VESTRAL_TEST_ENV"), std::nullopt);
}

TEST(CheckedMath, OverflowNamesTheQuantity) {
    EXPECT_EQ(checked_add<uint64_t>(1, 2, "sum").value(), 3u);
    // UINT64_MAX / 2 + 1 is 2^63, and twice that is 2^64, one more than the type holds: the
    // smallest product by 2 that overflows.
    auto over = checked_mul<uint64_t>(UINT64_MAX / 2 + 1, 2, "tensor byte size");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "tensor byte size overflows usize");
    EXPECT_FALSE(checked_add<uint32_t>(UINT32_MAX, 1));
    // An unsigned 0 - 1 would wrap to the largest value, so the check has to refuse it rather than
    // return that.
    EXPECT_FALSE(checked_sub<uint64_t>(0, 1));
}

TEST(Sha256, KnownVectorsInLowerCaseHex) {
    EXPECT_EQ(sha256_hex(std::string_view("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    testing::TempDir dir;
    std::string big(3 << 20, 'x');
    testing::write_bytes(dir / "f", big);
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Hashing 3 MiB through the descriptor must agree with hashing the same bytes in memory. The
    // file has just been opened, so reading starts at its first byte.
    EXPECT_EQ(sha256_hex_of_fd(fd).value(), sha256_hex(big));
    ::close(fd);
}

TEST(RandomToken, SixtyFourHexCharsThatDiffer) {
    auto a = random_token_hex().value();
    auto b = random_token_hex().value();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // 64 hex digits stand for 256 bits, so two equal tokens would mean a repeating source, not
    // chance.
    EXPECT_NE(a, b);
}

// In a child, so that the test process stays dumpable: the process is no longer dumpable, and
// still reads its own /proc entries.
TEST(PrivateMemory, TheProcessIsNoLongerDumpableAndStillReadsItsOwnEntries) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: the flag is dropped first, and only then is the /proc entry opened,
        // because the point is that the open still works afterwards. The child reports through
        // _exit, which runs none of the exit handlers it inherited from the test process.
        const bool kept = keep_process_memory_private();
        const bool dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0;
        const int own = ::open("/proc/self/environ", O_RDONLY);
        ::_exit(kept && !dumpable && own >= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning only after a normal exit, so a child killed by a signal fails
    // on the first half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SameSecret, OnlyTheSameLengthAndBytesMatch) {
    using namespace std::string_view_literals;
    // The last row needs the sv suffix: it keeps the bytes after the NUL. Plain literals would
    // both end at "ab" and compare equal, while these differ in their fourth byte, so a comparison
    // that stopped at a NUL would wrongly match them.
    const struct {
        std::string_view a, b;
        bool same;
    } rows[] = {
        {"vstr_0123", "vstr_0123", true},   {"", "", true},
        {"vstr_0123", "vstr_0124", false},  {"vstr_0123", "Vstr_0123", false},
        {"vstr_0123", "vstr_012", false},   {"vstr_012", "vstr_0123", false},
        {"vstr_0123", "", false},           {"ab\0c"sv, "ab\0d"sv, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " / " + std::string(row.b));
        EXPECT_EQ(same_secret(row.a, row.b), row.same);
    }
}

TEST(Utf8, RefusesMalformedSequences) {
    struct Row {
        std::string bytes;
        bool valid;
    } rows[] = {{"plain", true},
                {"\xC3\xA9", true},
                {"\xF0\x9F\x98\x80", true},
                {"\xC3", false},
                {"\xC0\xAF", false},          // overlong '/'
                {"\xED\xA0\x80", false},      // surrogate
                {"\xF4\x90\x80\x80", false},  // past U+10FFFF
                {"\x80", false},
                {"\xFF", false}};
    for (const auto& row : rows) EXPECT_EQ(is_valid_utf8(row.bytes), row.valid) << row.bytes;
}

// The unit's length says how many bytes to step over, well formed or not. E2 82 AC gives 0x2000 +
// 0x80 + 0x2C = 0x20AC with length 3. In E2 82 x the first two bytes could still begin a
// character, so they go as one unit of 2 and the x is left for the next call. E0 80 can begin
// none, so only one byte goes. Ill-formed units carry the scalar 0.
TEST(Utf8, DecodesOneSequenceOrItsMaximalIllFormedSubpart) {
    struct Row {
        std::string bytes;
        Utf8Unit unit;
    } rows[] = {{"a", {1, 'a', true, false}},
                {"\xC3\xA9", {2, 0xE9, true, false}},
                {"\xE2\x82\xAC", {3, 0x20AC, true, false}},
                {"\xF4\x8F\xBF\xBF", {4, 0x10FFFF, true, false}},
                {"\xC2 ", {1, 0, false, false}},              // an ASCII byte is never swallowed
                {"\xE2\x82x", {2, 0, false, false}},
                {"\xF0\x9F\x98", {3, 0, false, true}},      // the text ends inside the sequence
                {"\xC0\xA0", {1, 0, false, false}},          // overlong two-byte space
                {"\xE0\x80\xA0", {1, 0, false, false}},     // overlong three-byte form
                {"\xF0\x80\x80\xA0", {1, 0, false, false}},  // overlong four-byte form
                {"\xED\xA0\x80", {1, 0, false, false}},     // surrogate
                {"\xF4\x90\x80\x80", {1, 0, false, false}},  // past U+10FFFF
                {"\xF5\x80\x80\x80", {1, 0, false, false}},
                {"\xFF", {1, 0, false, false}},
                {"\x80\x80", {1, 0, false, false}}};         // stray continuation
    for (const auto& row : rows) {
        // The fields are compared one by one, so that a failure tells which of them is wrong.
        const Utf8Unit unit = decode_utf8(row.bytes, 0);
        EXPECT_EQ(unit.length, row.unit.length) << row.bytes;
        EXPECT_EQ(unit.scalar, row.unit.scalar) << row.bytes;
        EXPECT_EQ(unit.well_formed, row.unit.well_formed) << row.bytes;
        EXPECT_EQ(unit.truncated, row.unit.truncated) << row.bytes;
    }
}

// The index counts bytes, not characters: in the third row the good two-byte character fills 0 and
// 1, so the fault is at 2. A text that merely ends too early gets the "incomplete" wording,
// without a length.
TEST(Utf8, DescribesTheFirstInvalidSequence) {
    struct Row {
        std::string bytes;
        std::optional<std::string> error;
    } rows[] = {{"ok \xE2\x82\xAC", std::nullopt},
                {"ab\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
                {"\xC3\xA9\xC0\xA0", "invalid utf-8 sequence of 1 bytes from index 2"},
                {"a\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1"}};
    for (const auto& row : rows) EXPECT_EQ(utf8_error_description(row.bytes), row.error) << row.bytes;
}

// U+3000 and U+00A0 are trimmed like ASCII blanks, while the blank between a and b stays. In the
// third row the final blank goes but the stray C2 before it remains, since it is no white space by
// itself.
TEST(UnicodeTrim, TrimsWhiteSpaceButNoMalformedBytes) {
    struct Row {
        std::string text, trimmed;
    } rows[] = {{"\xE3\x80\x80 a b\xC2\xA0\n", "a b"},
                {"\xC0\xA0x", "\xC0\xA0x"},  // an overlong space is no space
                {"x\xC2 ", "x\xC2"},
                {" \t", ""}};
    for (const auto& row : rows) EXPECT_EQ(trim_unicode_whitespace(row.text), row.trimmed) << row.text;
}

// The split of a "<token> <id>" line: the last white-space code point, whatever its width; a
// malformed byte or an overlong space is none.
TEST(UnicodeTrim, FindsTheLastWhiteSpaceCodePoint) {
    constexpr auto none = std::string_view::npos;
    // Each pair is the byte offset and the byte width. In "a", U+00A0, "b c" the no-break space
    // takes bytes 1 and 2, so the later blank is at 4 with width 1. The literals are split after
    // an escape because a hex escape would otherwise swallow a following "1" or "b".
    const std::pair<std::string, std::pair<std::size_t, std::size_t>> rows[] = {
        {"a b\tc", {3, 1}}, {"a b\xE3\x80\x80" "1", {3, 3}}, {"a\xC2\xA0" "b c", {4, 1}}, {"abc", {none, 0}}, {"a\xC0\xA0" "b", {none, 0}}, {"", {none, 0}},
    };
    for (const auto& [text, at] : rows) EXPECT_EQ(last_unicode_whitespace(text), at) << text;
}

// Cuts at a byte cap keep whole characters: the head ends before one that would not fit, the
// tail begins on one (never on the continuation bytes of one it cut).
TEST(Utf8Cut, HeadAndTailWithinACapAndTheLastCharacter) {
    // Take 61 C3 A9 7A with a cap of 2. The head would cut after C3, so it falls back to "a"; the
    // tail would begin on A9, so it moves on to "z". With a cap of 3 both fit the two-byte
    // character whole. A four-byte character under a cap of 3 leaves both empty.
    struct Row {
        std::string text;
        std::size_t cap;
        std::string head, tail;
    } rows[] = {{"abc", 3, "abc", "abc"},
                {"abc", 2, "ab", "bc"},
                {"abc", 0, "", ""},
                {"a\xC3\xA9z", 2, "a", "z"},
                {"a\xC3\xA9z", 3, "a\xC3\xA9", "\xC3\xA9z"},
                {"\xF0\x9F\x8E\xA4", 3, "", ""},
                {"a\xC3", 5, "a\xC3", "a\xC3"},      // an unfinished end that fits is kept
                {"\x80\x80" "a", 5, "\x80\x80" "a", "a"},  // stray continuations start no tail
                {"\x80\x80\x80", 2, "", ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text + " " + std::to_string(row.cap));
        EXPECT_EQ(utf8_head(row.text, row.cap), row.head);
        EXPECT_EQ(utf8_tail(row.text, row.cap), row.tail);
    }
    // The last character is found back past continuation bytes to the byte that leads them. With
    // stray ones, "a" and the two 80 bytes come back together, and a text of continuations alone
    // comes back whole.
    struct Last {
        std::string text, last;
    } lasts[] = {{"", ""}, {"ab", "b"}, {"a\xE2\x82\xAC", "\xE2\x82\xAC"}, {"\xE2\x82\xAC" "a", "a"},
                 {"a\xF0\x9F\x8E\xA4", "\xF0\x9F\x8E\xA4"}, {"a\x80\x80", "a\x80\x80"}, {"\x80\x80", "\x80\x80"}};
    for (const auto& row : lasts) EXPECT_EQ(last_utf8_character(row.text), row.last) << row.text;
}

TEST(IoErrorText, SystemMessageWithCodeOrFixedText) {
    // An error built from errno carries the system's message and its number; one built from fixed
    // text has no number added.
    EXPECT_EQ(IoError::from_errno(ENOENT).to_string(), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::other("failed to write whole buffer").to_string(), "failed to write whole buffer");
}

TEST(FileIo, ReadTextRefusesFoldersAndInvalidUtf8) {
    testing::TempDir dir;
    auto as_dir = read_text_file(dir.path());
    ASSERT_FALSE(as_dir);
    // The code must be EISDIR itself, so a caller can tell a folder from a missing file, which
    // is_not_found() reports below.
    EXPECT_EQ(as_dir.error().code, EISDIR);
    testing::write_bytes(dir / "bad", "\xFF\xFE");
    EXPECT_EQ(read_text_file(dir / "bad").error().to_string(), "stream did not contain valid UTF-8");
    EXPECT_TRUE(read_text_file(dir / "missing").error().is_not_found());
}

TEST(FileIo, OnlyRegularFilesUpToTheCapAreRead) {
    testing::TempDir dir;
    testing::write_bytes(dir / "ten", "0123456789");
    EXPECT_EQ(read_file(dir / "ten", 10).value(), "0123456789");
    // The cap is inclusive: ten bytes pass a cap of 10 and fail a cap of 9.
    EXPECT_EQ(read_file(dir / "ten", 9).error().to_string(), "file is larger than 9 bytes");
    // Sparse: refused from its size alone, nothing is read.
    const auto big = dir / "big";
    testing::write_bytes(big, "");
    // No cap is passed to the read below, so the default applies. One byte more than
    // kStoredDocumentMaxBytes is the smallest size it must refuse, and the message gives the cap,
    // 16777216, not the file's size.
    std::filesystem::resize_file(big, kStoredDocumentMaxBytes + 1);
    EXPECT_EQ(read_file(big).error().to_string(), "file is larger than 16777216 bytes");
    // A file the kernel sizes as 0 is still held to the cap while it is read.
    EXPECT_EQ(read_file("/proc/self/status", 4).error().to_string(), "file is larger than 4 bytes");
    // Opening a FIFO to read normally waits for a writer, and /dev/zero never ends. Both must be
    // refused promptly, hence the limit of five seconds.
    for (auto kind : {testing::NotAFile::Fifo, testing::NotAFile::DevZero}) {
        testing::replace_with(kind, dir / "doc");
        // A default std::expected holds a value, here an empty string, so the ASSERT_FALSE below
        // passes only if the read really ran and stored an error.
        std::expected<std::string, IoError> read;
        EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(5), dir / "doc", [&] { read = read_file(dir / "doc"); }));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().to_string(), "not a regular file");
        EXPECT_EQ(open_regular_file(dir / "doc").error().to_string(), "not a regular file");
    }
}

// A log opened to append to: made when missing, added to at its end, and only ever a regular file.
TEST(FileIo, AFileToAppendToIsARegularFileOnly) {
    testing::TempDir dir;
    const auto log = dir / "run.log";
    for (const char* line : {"one\n", "two\n"}) {
        // The log is opened afresh for each line, so the second open must find "one" and write
        // after it instead of truncating the file.
        auto fd = open_regular_file_to_append(log, 0600);
        ASSERT_TRUE(fd) << fd.error().to_string();
        ASSERT_EQ(::write(fd->get(), line, 4), 4);
        // The caller must get a blocking descriptor: with O_NONBLOCK still set, a later write
        // could fail instead of waiting.
        EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    }
    EXPECT_EQ(testing::read_bytes(log), "one\ntwo\n");
    // Opening a FIFO to write normally waits for a reader, so this refusal needs the time limit
    // too.
    for (auto kind : {testing::NotAFile::Fifo, testing::NotAFile::DevZero}) {
        testing::replace_with(kind, log);
        std::expected<UniqueFd, IoError> opened;
        EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(5), log, [&] { opened = open_regular_file_to_append(log, 0600); }));
        EXPECT_FALSE(opened);
    }
}

// A file is read into memory of its size, without the slack of a buffer grown by doubling.
TEST(FileIo, AFileIsReadIntoMemoryOfItsSize) {
    testing::TempDir dir;
    const auto file = dir / "two-mib";
    testing::write_bytes(file, "");
    // One byte past 2 MiB is where doubling wastes most: a buffer grown that way would reach 4
    // MiB. The check below allows 64 KiB above the size. The same number is passed as the cap,
    // which the file just meets.
    const std::uint64_t size = (2ull << 20) + 1;
    std::filesystem::resize_file(file, size);
    auto read = read_file(file, size);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->size(), size);
    EXPECT_LE(read->capacity(), size + 65536);
}

TEST(LockFile, SecondHolderWaitsUntilRelease) {
    testing::TempDir dir;
    auto path = dir / ".thing.lock";
    {
        auto first = ExclusiveFileLock::acquire(path);
        ASSERT_TRUE(first);
        // The second attempt comes from the same process and must still be turned away, at once
        // and with EWOULDBLOCK. The first lock is released only when this block ends, which lets
        // the attempt after it succeed.
        auto second = ExclusiveFileLock::try_acquire(path);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, EWOULDBLOCK);
    }
    EXPECT_TRUE(ExclusiveFileLock::try_acquire(path));
}

TEST(LockFile, RefusesALinkInItsPlace) {
    testing::TempDir dir;
    // The link's target does not exist. An open that followed the link could create it, so the
    // test checks both the refusal and that nothing appeared at `elsewhere`.
    std::filesystem::create_symlink(dir / "elsewhere", dir / ".thing.lock");
    EXPECT_FALSE(ExclusiveFileLock::acquire(dir / ".thing.lock"));
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(SafePath, RefusesLinksAndEscapingSegments) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "root" / "a");
    testing::write_bytes(dir / "root" / "a" / "f", "ok");
    testing::write_bytes(dir / "outside", "secret");
    std::filesystem::create_directory_symlink(dir / "root" / "a", dir / "root" / "linkdir");
    std::filesystem::create_symlink(dir / "outside", dir / "root" / "a" / "linkfile");

    EXPECT_TRUE(open_beneath(dir / "root", "a/f", O_RDONLY));
    // Refusal goes by the form of the path, not just by where it leads: "a/../a/f", "./a/f" and
    // "linkdir/f" all end at the permitted file inside the root and are still refused.
    for (const char* bad : {"../outside", "a/../a/f", "./a/f", "linkdir/f", "a/linkfile", "/etc/passwd"}) {
        EXPECT_FALSE(open_beneath(dir / "root", bad, O_RDONLY)) << bad;
    }
    // The root itself may not be a link either, even though a/f exists behind it.
    std::filesystem::create_directory_symlink(dir / "root", dir / "rootlink");
    EXPECT_FALSE(open_beneath(dir / "rootlink", "a/f", O_RDONLY));
}

}  // namespace
}  // namespace vestral

namespace vestral {
namespace {

// A later call sees what the overlay holds at that moment, while the list from
// environment_for_child is a copy of one moment and has to be fetched again after a change.
TEST(EnvOverlay, ReadsOverlayFirstAndBuildsChildEnvironments) {
    testing::ScopedEnv base("VESTRAL_TEST_OVERLAY", "from-process");
    EXPECT_EQ(env_var("VESTRAL_TEST_OVERLAY"), std::optional<std::string>("from-process"));
    set_env_overlay("VESTRAL_TEST_OVERLAY", "from-overlay");
    set_env_overlay("VESTRAL_TEST_OVERLAY_NEW", "x");
    EXPECT_EQ(env_var("VESTRAL_TEST_OVERLAY"), std::optional<std::string>("from-overlay"));
    auto child = environment_for_child();
    auto has = [&](const std::string& entry) { return std::find(child.begin(), child.end(), entry) != child.end(); };
    EXPECT_TRUE(has("VESTRAL_TEST_OVERLAY=from-overlay"));
    // The child's list must replace the process's entry, not add a second one: with two entries of
    // one name, which one the child reads would be left to its lookup.
    EXPECT_FALSE(has("VESTRAL_TEST_OVERLAY=from-process"));
    EXPECT_TRUE(has("VESTRAL_TEST_OVERLAY_NEW=x"));
    // An overlay of nullopt hides the variable; it does not uncover the process's value.
    // "from-process" is still set by ScopedEnv here, yet env_var answers nothing and the child
    // gets no entry.
    set_env_overlay("VESTRAL_TEST_OVERLAY", std::nullopt);
    EXPECT_EQ(env_var("VESTRAL_TEST_OVERLAY"), std::nullopt);
    child = environment_for_child();
    for (const auto& entry : child) EXPECT_FALSE(entry.starts_with("VESTRAL_TEST_OVERLAY="));
    // The overlay outlives this test, so the extra name is hidden again for the tests that follow
    // in this process.
    set_env_overlay("VESTRAL_TEST_OVERLAY_NEW", std::nullopt);
}

}  // namespace
}  // namespace vestral

namespace vestral {
namespace {

TEST(PrivateFolder, RefusesFoldersOthersMayWriteTo) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir / "mine");
    ::chmod((dir / "mine").c_str(), 0700);
    // No value means the folder is accepted; a value means it is refused.
    EXPECT_EQ(unsafe_private_folder(dir / "mine"), std::nullopt);
    // Write permission for the group alone is enough to refuse. The sticky bit in 01777, as /tmp
    // has it, does not excuse write permission for others.
    for (mode_t mode : {0770, 0777, 01777}) {
        ::chmod((dir / "mine").c_str(), mode);
        EXPECT_TRUE(unsafe_private_folder(dir / "mine").has_value()) << std::oct << mode;
    }
    testing::write_bytes(dir / "file", "x");
    EXPECT_TRUE(unsafe_private_folder(dir / "file").has_value());
    EXPECT_TRUE(unsafe_private_folder(dir / "missing").has_value());
    // Owned by another user: checked from a process that is not the owner.
    ::chmod((dir / "mine").c_str(), 0755);
    ::chmod(dir.path().c_str(), 0755);
    // Mode 0755 on both folders lets another user reach `mine` but gives write permission to its
    // owner alone. The mode is therefore no ground for refusal, and the answer has to rest on who
    // owns the folder.
    int rc = testing::run_unprivileged([&] { return unsafe_private_folder(dir / "mine").has_value(); });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vestral
