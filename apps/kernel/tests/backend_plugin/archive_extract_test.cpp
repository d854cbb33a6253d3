// A pack's archive extracted into its staging folder: only plain files and folders, within bounds
// on their number and their bytes, and never a file mode the archive asks for.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "backend_plugin/archive_extract.h"
#include "test_support.h"
#include "zip_writer.h"

namespace vestral::kernel::backend_plugin {
namespace {

namespace fs = std::filesystem;
using testing::ZipEntry;
using testing::zip_bytes;

// Pairs the outcome with the pack folder it ran on, so a test can look at what is left on disk
// after a refusal as well as after a success.
struct Extraction {
    std::expected<std::vector<catalog::InstalledBackendMaterializedFile>, PackWriteFailure> result;
    fs::path pack;
};

// Zips the entries, makes an empty pack folder beside the zip and extracts into its share
// subfolder. Each case passes a fresh TempDir, because the checks read what lies there and files
// of an earlier case would mislead them.
Extraction extract(const vestral::testing::TempDir& dir, const std::vector<ZipEntry>& entries,
                   const ArchiveLimits& limits = {}) {
    zip_bytes(dir / "pack.zip", entries);
    const fs::path pack = dir / "pack";
    fs::create_directory(pack);
    return {extract_confined_archive(dir / "pack.zip", pack, "share", limits), pack};
}

TEST(ArchiveExtract, AnEntryPastTheBoundsIsRefusedBeforeItIsWritten) {
    // Three entries of 100 bytes make 300 in all, so {3, 300} is met exactly and shows that both
    // bounds are inclusive. {2, 300} and {3, 299} each fall short by one, and only by the bound
    // under test.
    const std::vector<ZipEntry> three{{"a.bin", std::string(100, 'a')}, {"b.bin", std::string(100, 'b')},
                                      {"c.bin", std::string(100, 'c')}};
    struct Case {
        const char* name;
        ArchiveLimits limits;
        std::optional<std::string> refusal;  // a part of the message; none: extracted
    };
    for (const Case& c : {Case{"within both bounds", {3, 300}, std::nullopt},
                          Case{"one entry too many", {2, 300}, "more than 2 entries"},
                          Case{"one byte too many", {3, 299}, "entry 'c.bin' refused: the archive's entries hold more than 299 bytes"}}) {
        SCOPED_TRACE(c.name);
        vestral::testing::TempDir dir;
        auto run = extract(dir, three, c.limits);
        if (!c.refusal) {
            ASSERT_TRUE(run.result.has_value()) << run.result.error().text;
            EXPECT_EQ(run.result->size(), 3u);
            continue;
        }
        ASSERT_FALSE(run.result.has_value());
        EXPECT_NE(run.result.error().text.find(*c.refusal), std::string::npos) << run.result.error().text;
        // A refused count writes nothing; a refused size nothing of the entry past the bound.
        EXPECT_FALSE(fs::exists(run.pack / "share" / "c.bin"));
    }
}

TEST(ArchiveExtract, OnlyPlainFilesAndFoldersAreTakenAndNeverWithTheirSpecialBits) {
    struct Case {
        const char* name;
        ZipEntry entry;
        bool taken;
    };
    // The file type bits of the entry's mode decide: the first five are refused even where their
    // content is empty. The last two are a regular file and a folder, so they are taken, but
    // without the special bits they carry.
    for (const Case& c : {Case{"a character device", {"tty", "", S_IFCHR | 0666}, false},
                          Case{"a block device", {"disk", "", S_IFBLK | 0660}, false},
                          Case{"a named pipe", {"pipe", "", S_IFIFO | 0644}, false},
                          Case{"a socket", {"socket", "", S_IFSOCK | 0755}, false},
                          Case{"a symbolic link", {"link", "/etc/passwd", S_IFLNK | 0777}, false},
                          Case{"a set-user-id program", {"tool", "#!/bin/sh\n", S_IFREG | 06777}, true},
                          Case{"a sticky folder", {"tmp/", "", S_IFDIR | 01777}, true}}) {
        SCOPED_TRACE(c.name);
        vestral::testing::TempDir dir;
        auto run = extract(dir, {c.entry});
        const fs::path placed = run.pack / "share" / c.entry.name;
        if (!c.taken) {
            ASSERT_FALSE(run.result.has_value());
            EXPECT_NE(run.result.error().text.find("refused"), std::string::npos) << run.result.error().text;
            // symlink_status does not follow links, so a link placed here would be found even if
            // its target did not exist.
            EXPECT_FALSE(fs::exists(fs::symlink_status(placed)));
            continue;
        }
        ASSERT_TRUE(run.result.has_value()) << run.result.error().text;
        struct stat st {};
        ASSERT_EQ(::lstat(placed.c_str(), &st), 0);
        // The tool's 06777 asks for set-user-id, set-group-id and write access for all, and the
        // folder's 01777 for the sticky bit. Neither those bits nor write access for group and
        // others may remain.
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH), 0u) << std::oct << st.st_mode;
    }
}

}  // namespace
}  // namespace vestral::kernel::backend_plugin
