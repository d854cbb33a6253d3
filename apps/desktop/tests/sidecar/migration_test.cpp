#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "common/atomic_write.h"
#include "config/engine_config.h"
#include "flush_log.h"
#include "model_store/store_files.h"
#include "model_store/store_marker.h"
#include "sidecar/models_dir_migration.h"
#include "sidecar_fixture.h"

namespace vestral::sidecar {
namespace {

namespace fs = std::filesystem;
using testing::SidecarFixture;
using vestral::testing::read_bytes;
using vestral::testing::TempDir;
using testing::put;

const std::string kDigest(64, 'a');

// A store with two packs in nested folders and a link that must not be followed. A kernel has
// recorded the object's digest beside it.
void fill_store(const fs::path& models) {
    put(models / "objects" / "sha256" / kDigest / "content", std::string(3000, 'a'));
    put(models / "objects" / "sha256" / kDigest / model_store::kContentDigestRecordName, "a record");
    put(models / "refs" / "tiny" / "q8_0.json", "{}");
    fs::create_directories(models / "elsewhere");
    fs::create_directory_symlink("/", models / "elsewhere" / "root-link");
}

// The command as the main window's page sends it once the user picked `folder` there.
std::expected<desktop::ModelsDirMigrationResult, std::string> set_picked_models_dir(const SidecarHost& host, const fs::path& folder,
                                                                                   const std::string& new_dir) {
    media_grants::PickedFolders picked;
    media_grants::record_picked_folder(picked, "main", folder);
    return daemon_set_models_dir(host, picked, "main", new_dir);
}

std::expected<desktop::ModelsDirMigrationResult, std::string> set_picked_models_dir(const SidecarHost& host, const fs::path& folder) {
    return set_picked_models_dir(host, folder, folder.string());
}

std::optional<fs::path> stored_models_dir(const fs::path& home) {
    auto doc = config::load_engine_config(home);
    return doc ? doc->engine.models_dir : std::nullopt;
}

TEST(ModelsDirMigration, MovesTheStoreAcrossFileSystems) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    SidecarFixture f;
    fill_store(f.home / "models");
    fs::path target = fs::path("/dev/shm") / ("vestral-migration-" + std::to_string(getpid()));
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{target};

    auto result = set_picked_models_dir(f.host, target, "  " + target.string() + " ");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->previous_path, (f.home / "models").string());
    EXPECT_EQ(result->new_path, target.string());
    EXPECT_EQ(result->migrated_files, 2u);
    EXPECT_EQ(read_bytes(target / "objects" / "sha256" / kDigest / "content"), std::string(3000, 'a'));
    EXPECT_FALSE(fs::exists(f.home / "models" / "objects" / "sha256" / kDigest / "content"));
    // The record vouches for the old file only: it is neither moved nor left behind.
    EXPECT_FALSE(fs::exists(target / "objects" / "sha256" / kDigest / model_store::kContentDigestRecordName));
    EXPECT_FALSE(fs::exists(f.home / "models" / "objects"));
    EXPECT_FALSE(fs::exists(f.home / "models" / "refs"));
    EXPECT_TRUE(fs::is_symlink(f.home / "models" / "elsewhere" / "root-link"));
    EXPECT_FALSE(fs::exists(target / "elsewhere" / "root-link"));
    EXPECT_EQ(stored_models_dir(f.home), target);
    ASSERT_FALSE(f.events.empty());
    EXPECT_EQ(f.events.back().second, R"({"filesDone":2,"filesTotal":2,"bytesDone":3002,"bytesTotal":3002})");
    EXPECT_NE(f.desktop_log().find("sidecar: models_dir migrated (2 files moved), config updated"), std::string::npos);
}

// An empty folder on another file system than the temporary folder's (a memory file system),
// removed with what the test left in it.
struct OtherFileSystemFolder {
    fs::path path;
    explicit OtherFileSystemFolder(const std::string& prefix) : path(fs::path("/dev/shm") / (prefix + std::to_string(getpid()))) {
        fs::create_directories(path);
    }
    ~OtherFileSystemFolder() { fs::remove_all(path); }
};

// A copy to another file system that the file-size limit cuts short must undo every placement.
// A power cut after the switch keeps the moved packs: every folder that got a new name is
// flushed with that name in it before the new folder is recorded and the old files go.
TEST(ModelsDirMigration, EveryNewNameIsFlushedBeforeTheSwitch) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path current = root / "models";
    const fs::path target = root / "moved";
    fill_store(current);
    std::vector<vestral::testing::Flush> before_switch;
    std::expected<uint32_t, std::string> moved;
    {
        vestral::testing::FlushLog log;
        moved = migrate_models_dir(current, target, nullptr, [&]() -> std::expected<void, std::string> {
            before_switch = log.seen();
            return {};
        });
    }
    ASSERT_TRUE(moved) << moved.error();
    const fs::path object = target / "objects" / "sha256" / kDigest;
    const std::vector<std::pair<fs::path, std::string>> entries = {
        {root, "moved"},
        {target, "objects"},
        {target, "refs"},
        {target, std::string(model_store::kStoreMarkerName)},
        {target / "objects", "sha256"},
        {object.parent_path(), kDigest},
        {object, "content"},
        {target / "refs", "tiny"},
        {target / "refs" / "tiny", "q8_0.json"},
    };
    for (const auto& [folder, name] : entries) {
        const bool flushed = std::ranges::any_of(before_switch, [&](const vestral::testing::Flush& f) {
            return f.path == folder && std::ranges::find(f.names, name) != f.names.end();
        });
        EXPECT_TRUE(flushed) << folder / name;
    }
}

// A target several missing folders deep: each folder made for it is flushed in its parent before
// the new location is recorded, so a power cut cannot drop a link of the chain.
TEST(ModelsDirMigration, EveryFolderMadeAboveTheTargetIsFlushedBeforeTheSwitch) {
    SidecarFixture f;
    fill_store(f.home / "models");
    const fs::path root = fs::canonical(f.dir.path());
    const fs::path target = root / "a" / "b" / "moved";
    std::vector<vestral::testing::Flush> flushes;
    {
        vestral::testing::FlushLog log;
        auto result = set_picked_models_dir(f.host, target);
        ASSERT_TRUE(result) << result.error();
        flushes = log.seen();
    }
    const auto first = [&](const fs::path& folder, const std::string& name) {
        return std::ranges::find_if(flushes, [&](const vestral::testing::Flush& seen) {
                   return seen.path == folder && std::ranges::find(seen.names, name) != seen.names.end();
               }) - flushes.begin();
    };
    const auto recorded = first(fs::canonical(f.home), "config.json");
    ASSERT_LT(recorded, std::ssize(flushes));
    for (const auto& [folder, name] : {std::pair{root, "a"}, std::pair{root / "a", "b"}, std::pair{root / "a" / "b", "moved"}}) {
        EXPECT_LT(first(folder, name), recorded) << folder / name;
    }
}

TEST(ModelsDirMigration, ATruncatedCopyRollsBackEverything) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    TempDir dir;
    fs::path current = dir.path() / "current";
    const OtherFileSystemFolder other("vestral-truncated-");
    const fs::path& target = other.path;
    const fs::path small = fs::path("refs") / "a" / "q8_0.json";
    const fs::path large = fs::path("objects") / "sha256" / kDigest / "content";
    put(current / small, "small");
    put(current / large, std::string(64 * 1024, 'l'));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        bool committed = false;
        auto result = migrate_models_dir(current, target, nullptr, [&]() -> std::expected<void, std::string> {
            committed = true;
            return {};
        });
        bool ok = !result && !committed && result.error().find(kDigest) != std::string::npos &&
                  read_bytes(current / small) == "small" && fs::file_size(current / large) == 64 * 1024 &&
                  !fs::exists(target / small) && !fs::exists(target / large) && !fs::exists(target / "refs") &&
                  !fs::exists(target / "objects");
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Moves `current` into `target` in a child that the file-size limit's signal kills part way
// through a copy to another file system; its wait status.
int move_killed_mid_copy(const fs::path& current, const fs::path& target) {
    pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_DFL);
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        (void)migrate_models_dir(current, target, nullptr, []() -> std::expected<void, std::string> { return {}; });
        _exit(0);
    }
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    return status;
}

// The staging files of atomic writes in `folder`.
std::vector<std::string> staging_files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (staging_file_writer_pid(entry.path().filename().string())) names.push_back(entry.path().filename().string());
    }
    return names;
}

// A migration killed part way through a copy to another file system (here by the file-size
// limit's signal) leaves no short pack under its final name for the new store to take as whole.
TEST(ModelsDirMigration, AKillMidCopyLeavesNoShortFileUnderTheFinalName) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    TempDir dir;
    fs::path current = dir.path() / "current";
    const OtherFileSystemFolder other("vestral-killed-");
    const fs::path& target = other.path;
    const fs::path large = fs::path("objects") / "sha256" / kDigest / "content";
    put(current / large, std::string(64 * 1024, 'l'));
    const int status = move_killed_mid_copy(current, target);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copy was not cut short; status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / large)))
        << fs::file_size(target / large) << " of " << 64 * 1024 << " bytes under the final name";
    EXPECT_EQ(fs::file_size(current / large), 64u * 1024);
}

// The staging file a killed move leaves is as large as the pack it was copying: a later move
// into that folder removes it, never one a move still running there is filling.
TEST(ModelsDirMigration, MovingAgainAfterAKillMidCopyRemovesItsStagingFile) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    SidecarFixture f;
    const fs::path current = f.home / "models";
    const OtherFileSystemFolder other("vestral-retried-");
    const fs::path& target = other.path;
    const fs::path large = fs::path("objects") / "sha256" / kDigest / "content";
    const fs::path pack_folder = target / large.parent_path();
    put(current / large, std::string(64 * 1024, 'l'));
    ASSERT_TRUE(WIFSIGNALED(move_killed_mid_copy(current, target)));
    const std::vector<std::string> killed = staging_files_in(pack_folder);
    ASSERT_EQ(killed.size(), 1u) << "the killed move left no staging file to remove";

    // Another writer, still running, staging a file in the same folder.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    const pid_t running = fork();
    ASSERT_GE(running, 0);
    if (running == 0) {
        close(gate[1]);
        char byte;
        (void)read(gate[0], &byte, 1);
        _exit(0);
    }
    close(gate[0]);
    const std::string live = staging_file_name(static_cast<uint32_t>(running), 1, 1);
    put(pack_folder / live, "partial");

    auto refused = set_picked_models_dir(f.host, target);
    EXPECT_FALSE(refused) << "the folder still holds the running writer's file";
    EXPECT_EQ(staging_files_in(pack_folder), std::vector<std::string>{live});

    close(gate[1]);
    waitpid(running, nullptr, 0);
    auto moved = set_picked_models_dir(f.host, target);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->migrated_files, 1u);
    EXPECT_EQ(staging_files_in(pack_folder), std::vector<std::string>{});
    EXPECT_EQ(read_bytes(target / large), std::string(64 * 1024, 'l'));
}

TEST(ModelsDirMigration, AFailedConfigurationWriteLeavesTheOldStore) {
    TempDir dir;
    fs::path current = dir.path() / "current";
    fs::path target = dir.path() / "target";
    const fs::path ref = fs::path("refs") / "x" / "q8_0.json";
    put(current / ref, "pack");
    auto result = migrate_models_dir(current, target, nullptr,
                                     [] { return std::expected<void, std::string>(std::unexpected("disk full")); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "disk full");
    EXPECT_EQ(read_bytes(current / ref), "pack");
    EXPECT_FALSE(fs::exists(target / ref));
}

TEST(ModelsDirMigration, RefusesBadTargetsAndSkipsTheSameFolder) {
    SidecarFixture f;
    // These come before the pick is looked for.
    media_grants::PickedFolders nothing_picked;
    EXPECT_EQ(daemon_set_models_dir(f.host, nothing_picked, "main", "   ").error(), "Models directory must not be empty.");
    EXPECT_EQ(daemon_set_models_dir(f.host, nothing_picked, "main", "relative/models").error(),
              "Models directory must be an absolute path.");
    auto same = set_picked_models_dir(f.host, f.home / "models");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->migrated_files, 0u);
    EXPECT_FALSE(fs::exists(f.home / "config.json"));
    EXPECT_TRUE(f.events.empty());

    auto missing_store = set_picked_models_dir(f.host, f.dir.path() / "fresh");
    ASSERT_TRUE(missing_store) << missing_store.error();
    EXPECT_EQ(missing_store->migrated_files, 0u);
    EXPECT_EQ(stored_models_dir(f.home), f.dir.path() / "fresh");
}

// The folder in use, spelled with a trailing separator or a doubled one, is still that folder:
// nothing moves, nothing is written, and the store stays where it is.
TEST(ModelsDirMigration, TheSameFolderSpelledAnotherWayIsLeftAlone) {
    SidecarFixture f;
    const fs::path models = f.home / "models";
    const fs::path ref = fs::path("refs") / "x" / "q8_0.json";
    put(models / ref, "pack");
    for (const std::string& spelling : {models.string() + "/", models.string() + "//", (f.home / "." / "models" / "").string()}) {
        auto same = set_picked_models_dir(f.host, models, spelling);
        ASSERT_TRUE(same) << spelling << ": " << same.error();
        EXPECT_EQ(same->migrated_files, 0u) << spelling;
        EXPECT_FALSE(fs::exists(f.home / "config.json")) << spelling;
        EXPECT_EQ(read_bytes(models / ref), "pack") << spelling;
    }
    EXPECT_TRUE(f.events.empty());
}

// What lies at the check's file name before the check runs: a link is never followed, and a
// leftover of a crashed check does not fail it.
TEST(ModelsDirMigration, TheWritableCheckWritesOnlyAFileOfItsOwn) {
    struct Case {
        std::string name;
        bool link;            // a link to `outside`, else a plain leftover file
        bool outside_exists;  // whether the link's target exists
    };
    for (const Case& c : {Case{"link to a file", true, true}, Case{"dangling link", true, false},
                          Case{"leftover file", false, false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir.path() / "target";
        const fs::path outside = dir.path() / "outside.txt";
        const fs::path probe = folder / ".vestral-write-check";
        fs::create_directories(folder);
        if (c.outside_exists) put(outside, "keep me");
        if (c.link) {
            fs::create_symlink(outside, probe);
        } else {
            put(probe, "stale");
        }
        auto checked = check_directory_writable(folder);
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_FALSE(fs::exists(fs::symlink_status(probe)));
        EXPECT_EQ(fs::exists(outside), c.outside_exists);
        if (c.outside_exists) {
            EXPECT_EQ(read_bytes(outside), "keep me");
        }
    }
}

}  // namespace
}  // namespace vestral::sidecar
