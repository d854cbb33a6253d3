/*
 * Checks how a pack file is opened as a runtime source, how its content id is found, and how a
 * private snapshot of it is made. The tests write small files to a temporary directory, open them,
 * and pass the source to runtime_source_content_id or snapshot_runtime_source. Several change the
 * file after opening it, because the id cache and the snapshot are defined by what they do then.
 * The id cache is shared by the whole process, so its entries outlive a single test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/sha256.h"
#include "packs/runtime_source.h"
#include "test_support.h"

namespace vestral::ggml_runtime {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

std::string open_error(const std::filesystem::path& path) {
    // An open that succeeds is recorded as a failure and gives an empty string, so the caller's
    // comparison fails too and no error is read from a good result.
    auto r = open_runtime_source(path);
    EXPECT_FALSE(r.has_value()) << path;
    return r ? std::string() : r.error().message;
}

TEST(RuntimeSource, OpenRefusalsCarryTheirTexts) {
    TempDir dir;
    write_bytes(dir / "three.gguf", "GGU");
    write_bytes(dir / "empty.gguf", "");
    // The length is given because the literal starts with a NUL byte; without it the string would
    // be empty and the file would fail as too short instead.
    write_bytes(dir / "digits.gguf", std::string("\x00\x01\x02\x03rest", 8));
    write_bytes(dir / "container.gguf", "VSTRmore");
    std::filesystem::create_directory(dir / "folder");
    // The link points at a regular file, yet it is refused as not being one, so the link itself is
    // examined and not its target. Had it been followed, the message would be the one about the
    // VSTR container.
    std::filesystem::create_symlink(dir / "container.gguf", dir / "link.gguf");
    const std::string d = dir.path().string();
    // The address is refused by its form, before the disk is consulted. The next two have no valid
    // scheme before "://", so they are treated as local paths and fail because nothing is there.
    EXPECT_EQ(open_error("https://example.com/x.gguf"), "ggml runtime source path must be local; remote URL is not supported: https://example.com/x.gguf");
    EXPECT_EQ(open_error("://nothing"), "ggml runtime source path does not exist: ://nothing");
    EXPECT_EQ(open_error("a b://x"), "ggml runtime source path does not exist: a b://x");
    EXPECT_EQ(open_error(dir / "folder"), "ggml runtime source path must be a regular file: " + d + "/folder");
    EXPECT_EQ(open_error(dir / "link.gguf"), "ggml runtime source path must be a regular file: " + d + "/link.gguf");
    EXPECT_EQ(open_error(dir / "three.gguf"),
              "ggml package file '" + d + "/three.gguf' is too short to contain a magic header: expected at least 4 bytes, got 3");
    EXPECT_EQ(open_error(dir / "empty.gguf"),
              "ggml package file '" + d + "/empty.gguf' is too short to contain a magic header: expected at least 4 bytes, got 0");
    EXPECT_EQ(open_error(dir / "digits.gguf"), "ggml package file '" + d + "/digits.gguf' has unknown magic bytes: [0, 1, 2, 3]");
    EXPECT_EQ(open_error(dir / "container.gguf"),
              "ggml runtime source path '" + d + "/container.gguf' uses reserved VSTR container magic; this container is not supported yet");
}

TEST(RuntimeSource, ExtensionKindIgnoresCase) {
    TempDir dir;
    // The kind comes from the name, not from the content: the magic is GGUF while the extension,
    // in capitals, says VSTR.
    write_bytes(dir / "pack.VSTR", "GGUFdata");
    auto source = open_runtime_source(dir / "pack.VSTR");
    ASSERT_TRUE(source) << source.error().message;
    EXPECT_EQ(source->extension_kind(), PackageExtensionKind::Vstr);
    EXPECT_EQ(source->bytes().size(), 8u);
}

TEST(RuntimeSource, ContentIdIsCachedPerPathAndGeneration) {
    TempDir dir;
    // The file lies outside this models directory, so its id has to come from its bytes and not
    // from a store path.
    ScopedEnv models("VESTRAL_MODELS_DIR", (dir / "models").string());
    const auto path = dir / "cached.gguf";
    write_bytes(path, "GGUFfirst");
    auto a = open_runtime_source(path);
    ASSERT_TRUE(a);
    EXPECT_EQ(runtime_source_content_id(*a), "sha256:" + sha256_hex(std::string_view("GGUFfirst")));
    // The cache answers for an unchanged generation, even when the bytes on disk say otherwise.
    {
        // Opened for reading and writing, the stream overwrites one byte in place: "GGUFfirst"
        // becomes "GGUFXirst" with the same length and the same file number. The block closes the
        // stream before the time is reset, since a write that came later would move the
        // modification time again.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4);
        f.write("X", 1);
    }
    // The access time is left alone and the modification time is put back to the nanosecond, so
    // the file looks untouched.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(a->identity().mtime_secs), static_cast<long>(a->identity().mtime_nanos)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto b = open_runtime_source(path);
    ASSERT_TRUE(b);
    // If the identities differed, the next line would say nothing about the cache, so the test
    // stops here.
    ASSERT_EQ(b->identity(), a->identity());
    EXPECT_EQ(runtime_source_content_id(*b), runtime_source_content_id(*a));
    // A new modification time is a new generation: hashed again.
    const timespec later[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(a->identity().mtime_secs + 5), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    auto c = open_runtime_source(path);
    ASSERT_TRUE(c);
    EXPECT_EQ(runtime_source_content_id(*c), "sha256:" + sha256_hex(std::string_view("GGUFXirst")));
}

TEST(RuntimeSource, ContentIdOfAStoreObjectIsItsDigest) {
    TempDir dir;
    // This is not the digest of "GGUFstore". Getting it back as the id shows that it was taken
    // from the directory name and that the bytes were not hashed.
    const std::string digest(64, 'a');
    const auto object = dir / "models" / "objects" / "sha256" / digest / "content";
    std::filesystem::create_directories(object.parent_path());
    write_bytes(object, "GGUFstore");
    ::chmod(object.c_str(), 0444);
    // Set before the file is opened, so that the path is recognised as one inside the store. The
    // object has been made read-only by then.
    ScopedEnv models("VESTRAL_MODELS_DIR", (dir / "models").string());
    auto source = open_runtime_source(object);
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->immutable());
    EXPECT_EQ(runtime_source_content_id(*source), "sha256:" + digest);
}

TEST(RuntimeSource, CacheRemovesOneEntryWhenFull) {
    TempDir dir;
    ScopedEnv models("VESTRAL_MODELS_DIR", (dir / "models").string());
    // The loop runs to the capacity inclusive, so it adds one file more than the cache holds, each
    // with a path and content of its own.
    for (std::size_t i = 0; i <= kContentIdCacheCapacity; ++i) {
        const auto path = dir / ("p" + std::to_string(i) + ".gguf");
        write_bytes(path, "GGUF" + std::to_string(i));
        auto s = open_runtime_source(path);
        ASSERT_TRUE(s);
        (void)runtime_source_content_id(*s);
    }
    // This holds whatever earlier tests left in the cache. Which entry had to go is not fixed;
    // only the newest must be present.
    EXPECT_EQ(content_id_cache_size(), kContentIdCacheCapacity);
    EXPECT_TRUE(content_id_cache_contains(dir / ("p" + std::to_string(kContentIdCacheCapacity) + ".gguf")));
}

TEST(RuntimeSource, SnapshotDetectsChangesAfterPreflight) {
    TempDir dir;
    const auto path = dir / "snap.gguf";
    write_bytes(path, "GGUF12345678");
    const std::string d = path.string();
    {
        auto s = open_runtime_source(path);
        ASSERT_TRUE(s);
        const std::string id = runtime_source_content_id(*s);
        auto snap = snapshot_runtime_source(*s, id);
        ASSERT_TRUE(snap) << snap.error().message;
        EXPECT_TRUE(snap->is_snapshot());
        // A snapshot of a snapshot shares its bytes, as the equal data pointers show, so asking
        // twice costs no second copy.
        auto again = snapshot_runtime_source(*snap, id);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->bytes().data(), snap->bytes().data());
    }
    {
        auto s = open_runtime_source(path);
        ASSERT_TRUE(s);
        // The file shrinks from 12 to 6 bytes after it was opened. The id passed below could match
        // no content, so the message about the length shows that the length is checked before the
        // hash.
        ASSERT_EQ(::truncate(path.c_str(), 6), 0);
        auto snap = snapshot_runtime_source(*s, "sha256:x");
        ASSERT_FALSE(snap);
        EXPECT_EQ(snap.error().message, "ggml runtime source '" + d + "' changed length while creating an immutable request snapshot: expected 12 bytes, got 6");
    }
    write_bytes(path, "GGUF12345678");
    {
        auto s = open_runtime_source(path);
        ASSERT_TRUE(s);
        // The temporary stream is closed at the end of the statement, so the five added bytes are
        // on disk before the snapshot: 12 + 5 = 17.
        std::ofstream(path, std::ios::app) << "grown";
        auto snap = snapshot_runtime_source(*s, "sha256:x");
        ASSERT_FALSE(snap);
        EXPECT_EQ(snap.error().message, "ggml runtime source '" + d + "' changed length while creating an immutable request snapshot: expected 12 bytes, got 17");
    }
    write_bytes(path, "GGUF12345678");
    {
        auto s = open_runtime_source(path);
        ASSERT_TRUE(s);
        const std::string id = "sha256:" + sha256_hex(std::string_view("GGUF12345678"));
        {
            // One byte changes and the length stays at 12, so only the hash can reveal it.
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(5);
            f.write("Z", 1);
        }
        auto snap = snapshot_runtime_source(*s, id);
        ASSERT_FALSE(snap);
        EXPECT_EQ(snap.error().message, "ggml runtime source '" + d + "' changed after request preflight: expected " + id + ", got sha256:" +
                                            sha256_hex(std::string_view("GGUF1Z345678")));
    }
}

// The resident size of this process's mapping that starts at `base`, as the system counts it.
long resident_kib(const void* base) {
    std::ifstream smaps("/proc/self/smaps");
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    bool in = false;
    for (std::string line; std::getline(smaps, line);) {
        const auto dash = line.find('-');
        // A mapping's first line starts with "start-end" in hex, with at most 16 digits before the
        // dash and the first space after it. Lines such as "Rss:" do not fit that form and leave
        // the flag as it was, so it stays set until the next mapping begins.
        if (dash != std::string::npos && dash < 17 && line.find(' ') > dash) in = std::stoull(line.substr(0, dash), nullptr, 16) == start;
        if (in && line.starts_with("Rss:")) return std::stol(line.substr(4));
    }
    return -1;
}

// A file's pages go back to the system and are read again; a snapshot's private copy stays whole.
TEST(RuntimeSource, ReleasedPagesOfAFileAreReadAgainAndASnapshotKeepsItsCopy) {
    TempDir dir;
    std::string content = "GGUF";
    // This stops at exactly 64 KiB. The 26 letters do not divide a 4096-byte page evenly, so
    // neighbouring pages differ and a mixed-up page would be noticed.
    for (int i = 0; content.size() < 64 * 1024; ++i) content += static_cast<char>('a' + i % 26);
    write_bytes(dir / "pages.gguf", content);
    auto file = open_runtime_source(dir / "pages.gguf");
    ASSERT_TRUE(file) << file.error().message;
    auto snap = snapshot_runtime_source(*file, runtime_source_content_id(*file));
    ASSERT_TRUE(snap) << snap.error().message;
    const auto text = [](const RuntimeSource& s) { return std::string(reinterpret_cast<const char*>(s.bytes().data()), s.bytes().size()); };
    // Reading the whole text brings every page in, which the count of 64 KiB in the next line
    // depends on. Comparing inside ASSERT_TRUE also keeps 64 KiB of text out of a failure message.
    ASSERT_TRUE(text(*file) == content);
    EXPECT_EQ(resident_kib(file->bytes().data()), 64);
    file->release_resident_pages();
    EXPECT_EQ(resident_kib(file->bytes().data()), 0);
    EXPECT_TRUE(text(*file) == content);
    // No resident size is expected of the snapshot; what matters is that the call does not lose
    // its only copy.
    snap->release_resident_pages();
    EXPECT_TRUE(text(*snap) == content);
}

TEST(RuntimeSource, RemoteUrlRule) {
    EXPECT_TRUE(looks_like_remote_url("https://x"));
    // A scheme may hold digits, plus, dot and hyphen after its first letter. A drive letter is no
    // scheme because "://" does not follow it, and an empty scheme or one with a space does not
    // count.
    EXPECT_TRUE(looks_like_remote_url("s3+a.b-c://x"));
    EXPECT_FALSE(looks_like_remote_url("C:\\models\\x.gguf"));
    EXPECT_FALSE(looks_like_remote_url("://x"));
    EXPECT_FALSE(looks_like_remote_url("a b://x"));
}

}  // namespace
}  // namespace vestral::ggml_runtime
