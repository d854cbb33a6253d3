// The file facility's accesses to a path its scope judged, with a folder on that path swapped
// for a link to a folder out of the scope between the check and the access.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "shell/facilities/file_scope.h"
#include "shell/facilities/judged_paths.h"
#include "test_support.h"

namespace vestral::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// picked/inner/a.txt is in the scope; outside/a.txt, with other bytes, is not.
struct SwappedFolder : ::testing::Test {
    SwappedFolder() {
        fs::create_directories(picked / "inner");
        fs::create_directories(outside);
        write_bytes(picked / "inner" / "a.txt", "inside");
        write_bytes(outside / "a.txt", "a much longer secret");
        scope.allow_directory(picked, true);
    }
    // The scope's answer for `name` in picked/inner, taken before the folder is swapped.
    fs::path judged_then_swapped(const std::string& name) {
        auto judged = scope.resolve((picked / "inner" / name).string());
        EXPECT_TRUE(judged) << judged.error();
        fs::rename(picked / "inner", picked / "inner.away");
        fs::create_directory_symlink(outside, picked / "inner");
        return judged.value_or(fs::path());
    }
    void unswap() {
        fs::remove(picked / "inner");
        fs::rename(picked / "inner.away", picked / "inner");
    }

    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path picked = root / "picked";
    const fs::path outside = root / "outside";
    FileScope scope;
};

TEST_F(SwappedFolder, NoAccessFollowsTheSwappedFolder) {
    struct Case {
        const char* what;
        const char* name;
        std::function<bool(const fs::path&)> access;  // whether it succeeded
    } cases[] = {
        {"read", "a.txt", [](const fs::path& p) { return read_judged_file(p, 64).has_value(); }},
        {"stat", "a.txt", [](const fs::path& p) { return stat_judged_path(p).has_value(); }},
        {"replace", "a.txt", [](const fs::path& p) { return write_judged_file(p, "written", false).has_value(); }},
        {"create", "b.txt", [](const fs::path& p) { return write_judged_file(p, "written", true).has_value(); }},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.access(judged_then_swapped(c.name))) << c.what;
        EXPECT_EQ(read_bytes(outside / "a.txt"), "a much longer secret") << c.what;
        EXPECT_FALSE(fs::exists(outside / "b.txt")) << c.what;
        unswap();
    }
    // Unswapped, the same accesses reach the file in the scope.
    const fs::path inside = scope.resolve((picked / "inner" / "a.txt").string()).value();
    EXPECT_EQ(read_judged_file(inside, 64).value(), "inside");
    EXPECT_EQ(stat_judged_path(inside).value().st_size, 6);
    ASSERT_TRUE(write_judged_file(inside, "written", false));
    EXPECT_EQ(read_bytes(inside), "written");
}

// The link question is asked of the page's name in the folder the page named, and answered only
// for a link that leads to the judged file: a folder swapped since then leads nowhere.
TEST_F(SwappedFolder, TheLinkQuestionIsNotAskedOutOfTheScope) {
    write_bytes(picked / "real.txt", "inside");
    fs::create_symlink(picked / "real.txt", picked / "inner" / "link.txt");
    fs::create_symlink(outside / "a.txt", outside / "link.txt");
    const fs::path named = picked / "inner" / "link.txt";
    const auto target = stat_judged_path(scope.resolve(named.string()).value()).value();
    EXPECT_TRUE(named_link_leads_to(named, target));
    judged_then_swapped("link.txt");
    EXPECT_FALSE(named_link_leads_to(named, target));
}

}  // namespace
}  // namespace vestral::platform
