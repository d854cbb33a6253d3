// Staging an update beside the program: what is there under the staged name at any moment must
// run, since a relaunch moves it over the program; what a crash left while staging goes. The
// test binary's renameat notes the mode the file has as it takes that name, and its mode changes
// can be made to fail.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/atomic_write.h"
#include "test_support.h"
#include "updater/update_install.h"

namespace vestral::desktop {
namespace {

struct RenameWatch {
    std::filesystem::path target;             // renames onto this name are watched
    std::optional<mode_t> mode_at_rename{};   // the moved file's mode just before
    bool fail_mode_changes = false;
};
RenameWatch g_watch;

template <typename F>
F real_function(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace
}  // namespace vestral::desktop

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    static const auto real = vestral::desktop::real_function<int (*)(int, const char*, int, const char*)>("renameat");
    auto& watch = vestral::desktop::g_watch;
    struct stat st {};
    if (!watch.target.empty() && watch.target == to && ::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        watch.mode_at_rename = st.st_mode & 07777;
    }
    return real(from_dir, from, to_dir, to);
}

extern "C" int fchmod(int fd, mode_t mode) noexcept {
    static const auto real = vestral::desktop::real_function<int (*)(int, mode_t)>("fchmod");
    if (vestral::desktop::g_watch.fail_mode_changes) {
        errno = EROFS;
        return -1;
    }
    return real(fd, mode);
}

extern "C" int chmod(const char* path, mode_t mode) noexcept {
    static const auto real = vestral::desktop::real_function<int (*)(const char*, mode_t)>("chmod");
    if (vestral::desktop::g_watch.fail_mode_changes) {
        errno = EROFS;
        return -1;
    }
    return real(path, mode);
}

namespace vestral::desktop {
namespace {

using vestral::testing::ScopedEnv;
using vestral::testing::TempDir;

class StageUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        // A private umask must not take the execute bits from the staged program.
        previous_umask_ = ::umask(077);
        g_watch = {.target = staged_update_path(executable_)};
    }
    void TearDown() override {
        g_watch = {};
        ::umask(previous_umask_);
    }

    std::expected<void, std::string> stage(std::string_view bytes) {
        auto file = StagingFile::beside(executable_);
        if (!file) return std::unexpected(file.error().to_string());
        if (auto written = file->append(bytes); !written) return std::unexpected(written.error().to_string());
        return file->stage("0.3.0");
    }

    static std::expected<void, std::string> accept(int, std::uint64_t) { return {}; }

    TempDir home_;
    ScopedEnv home_env_{"VESTRAL_HOME", home_.path().string()};
    std::filesystem::path executable_ = home_.path() / "vestral-desktop";
    mode_t previous_umask_ = 0;
};

TEST_F(StageUpdate, TheFileIsExecutableBeforeItTakesTheStagedName) {
    ASSERT_TRUE(stage("new program"));
    ASSERT_TRUE(g_watch.mode_at_rename.has_value());
    EXPECT_EQ(*g_watch.mode_at_rename, 0755u);
    EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(g_watch.target).permissions()), 0755u);
    EXPECT_EQ(vestral::testing::read_bytes(g_watch.target), "new program");
}

TEST_F(StageUpdate, AFailedChangeOfModeStagesNothing) {
    g_watch.fail_mode_changes = true;
    auto staged = stage("new program");
    g_watch.fail_mode_changes = false;
    ASSERT_FALSE(staged);
    EXPECT_NE(staged.error().find("(os error " + std::to_string(EROFS) + ")"), std::string::npos) << staged.error();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(g_watch.target)));
    // No staging file is left beside the program either.
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".vestral-"), std::string::npos) << entry.path();
    }
}

// Only a regular file is moved over the program: a link or a folder under the staged name leaves
// the program as it was.
TEST_F(StageUpdate, OnlyAStagedRegularFileReplacesTheProgram) {
    const auto other = home_.path() / "other-program";
    vestral::testing::write_bytes(other, "another program");
    const auto staged = staged_update_path(executable_);
    const std::function<void()> plant[] = {
        [&] { std::filesystem::create_symlink(other, staged); },
        [&] { std::filesystem::create_directory(staged); },
    };
    for (const auto& make : plant) {
        vestral::testing::write_bytes(executable_, "old program");
        make();
        auto applied = apply_staged_update(executable_, accept);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), staged.string() + " is not a regular file");
        EXPECT_EQ(vestral::testing::read_bytes(executable_), "old program");
        EXPECT_EQ(std::filesystem::symlink_status(executable_).type(), std::filesystem::file_type::regular);
        std::filesystem::remove(staged);
    }
    EXPECT_EQ(apply_staged_update(executable_, accept), false);
}

// What takes the staged name while the staged file is checked is never installed: the file checked
// is, while it still exists; gone, or refused by the check, nothing is.
TEST_F(StageUpdate, OnlyTheFileCheckedIsInstalled) {
    const auto staged = staged_update_path(executable_);
    const auto other = home_.path() / "other-program";
    const auto kept = home_.path() / "kept";
    struct Case {
        bool checked_file_kept;  // under another name once the staged name is taken
        bool check_passes;
        const char* program_after;
    };
    const Case cases[] = {{true, true, "new program"}, {false, true, "old program"}, {true, false, "old program"}};
    for (const auto& c : cases) {
        vestral::testing::write_bytes(executable_, "old program");
        ASSERT_TRUE(stage("new program"));
        std::string checked;
        auto applied = apply_staged_update(executable_, [&](int fd, std::uint64_t size) -> std::expected<void, std::string> {
            checked = vestral::testing::read_bytes("/proc/self/fd/" + std::to_string(fd));
            EXPECT_EQ(size, checked.size());
            if (c.checked_file_kept) std::filesystem::create_hard_link(staged, kept);
            vestral::testing::write_bytes(other, "unchecked program");
            std::filesystem::rename(other, staged);
            if (!c.check_passes) return std::unexpected(std::string("refused"));
            return {};
        });
        EXPECT_EQ(checked, "new program");
        EXPECT_EQ(applied.has_value(), c.program_after == std::string("new program"));
        if (!c.check_passes) {
            EXPECT_EQ(applied, std::unexpected(std::string("refused")));
        }
        if (applied) {
            EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(executable_).permissions()), 0755u);
        }
        EXPECT_EQ(vestral::testing::read_bytes(executable_), c.program_after) << c.checked_file_kept << c.check_passes;
        std::filesystem::remove(staged);
        std::filesystem::remove(kept);
    }
    // Nothing of the installs is left beside the program.
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".vestral-"), std::string::npos) << entry.path();
    }
}

// Only the run that staged an update installs it; one an earlier run left goes, but only as this
// user's regular file: not what a link names, not a folder.
TEST_F(StageUpdate, AnUpdateAnEarlierRunNeverAppliedGoes) {
    namespace fs = std::filesystem;
    const auto staged = staged_update_path(executable_);
    EXPECT_FALSE(remove_unapplied_update_beside(executable_));
    vestral::testing::write_bytes(staged, "an update never applied");
    EXPECT_TRUE(remove_unapplied_update_beside(executable_));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));

    const auto target = home_.path() / "linked-to";
    vestral::testing::write_bytes(target, "keep");
    fs::create_symlink(target, staged);
    EXPECT_FALSE(remove_unapplied_update_beside(executable_));
    EXPECT_EQ(fs::symlink_status(staged).type(), fs::file_type::symlink);
    EXPECT_EQ(vestral::testing::read_bytes(target), "keep");
    fs::remove(staged);
    fs::create_directory(staged);
    EXPECT_FALSE(remove_unapplied_update_beside(executable_));
    EXPECT_TRUE(fs::is_directory(staged));
}

// A crash between staging and renaming leaves the staging file beside the program. Only this
// user's regular files of writers that no longer run go: not a link, not a folder, not another
// user's file, not one a running process may still write, and not the staged update itself.
TEST_F(StageUpdate, StagingFilesOfDeadWritersBesideTheProgramGo) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);  // its number now names no process
    const auto dead = static_cast<std::uint32_t>(child);
    const auto beside = [&](const std::string& name) { return home_.path() / name; };
    const auto left = beside(staging_file_name(dead, 0x18f3a2b4c5d6e7f8, 1));
    vestral::testing::write_bytes(left, "half a program");

    // Only root can give a file away; elsewhere it stays this user's and goes too.
    const auto others = beside(staging_file_name(dead, 0x18f3a2b4c5d6e7f8, 2));
    vestral::testing::write_bytes(others, "another user's");
    const bool given_away = ::chown(others.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0;
    const auto target = beside("linked-to");
    vestral::testing::write_bytes(target, "keep");
    const auto link = beside(staging_file_name(dead, 0x18f3a2b4c5d6e7f8, 3));
    std::filesystem::create_symlink(target, link);
    const auto folder = beside(staging_file_name(dead, 0x18f3a2b4c5d6e7f8, 4));
    std::filesystem::create_directory(folder);
    const std::filesystem::path kept_files[] = {
        beside(staging_file_name(1, 0x18f3a2b4c5d6e7f8, 1)),
        beside(staging_file_name(static_cast<std::uint32_t>(::getpid()), 0x18f3a2b4c5d6e7f8, 5)),
        beside(".vestral-notes.tmp"),
        staged_update_path(executable_),
    };
    for (const auto& path : kept_files) vestral::testing::write_bytes(path, "keep");

    EXPECT_EQ(remove_stale_staging_files_beside(executable_), given_away ? 1u : 2u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(left)));
    EXPECT_EQ(std::filesystem::exists(others), given_away);
    for (const auto& path : kept_files) EXPECT_TRUE(std::filesystem::exists(path)) << path;
    for (const std::filesystem::path& path : {target, link, folder}) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
    }
    EXPECT_EQ(std::filesystem::symlink_status(link).type(), std::filesystem::file_type::symlink);
}

}  // namespace
}  // namespace vestral::desktop
