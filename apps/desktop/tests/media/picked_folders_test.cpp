// Folder picks: a folder is taken only by the window that picked it, once per pick, under any
// spelling of that very folder, and the picks held stay bounded; so do those kept across runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "media_grants/picked_folders.h"
#include "media_grants/remembered_folders.h"
#include "test_support.h"

namespace vestral::media_grants {
namespace {

namespace fs = std::filesystem;

struct PickedFolderFixture : ::testing::Test {
    PickedFolderFixture() {
        fs::create_directories(picked_dir / "inner");
        fs::create_directory_symlink(picked_dir, link);
        fs::create_directories(dir.path() / "deep" / "real");
        fs::create_directory_symlink(dir.path() / "deep" / "real", deep_link);
    }
    std::string take(std::string_view window, const fs::path& folder) {
        auto taken = take_picked_folder(picks, window, folder);
        return taken ? "ok" : taken.error();
    }

    vestral::testing::TempDir dir;
    fs::path picked_dir = dir.path() / "picked";
    fs::path link = dir.path() / "link";
    fs::path deep_link = dir.path() / "deep-link";
    PickedFolders picks;
};

TEST_F(PickedFolderFixture, OnlyThePickedFolderOfTheAskingWindowIsTakenOnce) {
    const std::string refused(kFolderNotPickedText);
    struct Case {
        std::string what;
        std::string window;
        fs::path named;
        std::string outcome;
    } cases[] = {
        {"another window", "live-overlay", picked_dir, refused},
        {"a folder inside it", "main", picked_dir / "inner", refused},
        {"the folder above it", "main", dir.path(), refused},
        {"a relative spelling", "main", fs::path("picked"), refused},
        // Read lexically it is the picked folder; the system reads it only up to the NUL.
        {"a spelling cut by a NUL", "main", fs::path((dir.path() / "elsewhere").string() + '\0' + "/../picked"), refused},
        // The system follows the link before the "..": it reads <dir>/deep/picked.
        {"a \"..\" after a link", "main", deep_link / ".." / "picked", refused},
        {"the folder itself", "main", picked_dir, "ok"},
        {"its pick used up", "main", picked_dir, refused},
    };
    record_picked_folder(picks, "main", picked_dir);
    for (const Case& c : cases) EXPECT_EQ(take(c.window, c.named), c.outcome) << c.what;

    // Each pick is good for one command, whatever the spelling of the folder on either side.
    record_picked_folder(picks, "main", link);
    record_picked_folder(picks, "main", picked_dir / "inner" / "..");
    EXPECT_EQ(take("main", picked_dir / "."), "ok");
    EXPECT_EQ(take("main", link / ""), "ok");
    EXPECT_EQ(take("main", link), refused);

    // A relative pick is none.
    record_picked_folder(picks, "main", fs::path("picked"));
    EXPECT_EQ(take("main", picked_dir), refused);
}

TEST_F(PickedFolderFixture, ThePicksHeldAreBounded) {
    const std::string refused(kFolderNotPickedText);
    record_picked_folder(picks, "main", dir.path());
    for (std::size_t i = 0; i < kMaxPathClaims; ++i) record_picked_folder(picks, "main", picked_dir);
    EXPECT_EQ(take("main", dir.path()), refused) << "the oldest pick goes first";
    EXPECT_EQ(take("main", picked_dir), "ok");

    for (std::size_t i = 1; i < kMaxPickingWindows; ++i) record_picked_folder(picks, "window-" + std::to_string(i), picked_dir);
    record_picked_folder(picks, "one-window-too-many", picked_dir);
    EXPECT_EQ(take("one-window-too-many", picked_dir), refused);
    EXPECT_EQ(take("window-1", picked_dir), "ok");
    EXPECT_EQ(picks.by_window.size(), kMaxPickingWindows);
}

// A folder picked again counts as the newest pick; the oldest are forgotten first.
TEST_F(PickedFolderFixture, ThePicksKeptAcrossRunsAreBounded) {
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    remember_picked_folder(home, link);
    remember_picked_folder(home, dir.path());
    for (std::size_t i = 2; i < kMaxRememberedFolders; ++i) remember_picked_folder(home, dir.path() / std::to_string(i));
    remember_picked_folder(home, link);
    remember_picked_folder(home, dir.path() / "one more");
    EXPECT_FALSE(was_picked_before(home, dir.path()));
    EXPECT_TRUE(was_picked_before(home, picked_dir));
    EXPECT_TRUE(was_picked_before(home, dir.path() / "2"));
    EXPECT_TRUE(was_picked_before(home, dir.path() / "one more"));
    EXPECT_FALSE(was_picked_before(home, picked_dir / "inner"));
}

}  // namespace
}  // namespace vestral::media_grants
