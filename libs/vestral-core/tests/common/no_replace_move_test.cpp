#include "common/no_replace_move.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "refused_moves.h"
#include "test_support.h"

namespace vestral {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::RefusedNoReplaceMoves;
using testing::TempDir;
using testing::write_bytes;

// What the rename without replacing answers: taken (0), or refused as by a file system that does
// not take the flag (EINVAL) or a kernel without the call (ENOSYS).
constexpr int kMoveRefusals[] = {0, EINVAL, ENOSYS};

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string refusal_text(int refusal) { return refusal == 0 ? "taken" : std::strerror(refusal); }

TEST(MoveWithoutReplacing, AFreeNameTakesTheFileWhole) {
    for (const int refusal : kMoveRefusals) {
        SCOPED_TRACE(refusal_text(refusal));
        TempDir dir;
        write_bytes(dir / "staged", "content");
        fs::permissions(dir / "staged", fs::perms::owner_read);
        RefusedNoReplaceMoves refused(refusal);
        ASSERT_TRUE(move_file_without_replacing(dir / "staged", dir / "final"));
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"final"});
        EXPECT_EQ(read_bytes(dir / "final"), "content");
        EXPECT_EQ(fs::status(dir / "final").permissions() & fs::perms::mask, fs::perms::owner_read);
    }
}

// Whatever another writer put under the name stays as it was, and so does the file to move.
TEST(MoveWithoutReplacing, AnEntryUnderTheNameIsNeverReplaced) {
    const struct {
        const char* entry;
        std::function<void(const fs::path&)> make;
        std::optional<std::string> content;  // for a file
    } entries[] = {
        {"file", [](const fs::path& p) { write_bytes(p, "theirs"); }, "theirs"},
        {"empty file", [](const fs::path& p) { write_bytes(p, ""); }, ""},
        {"link to nothing", [](const fs::path& p) { fs::create_symlink("missing", p); }, std::nullopt},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt},
    };
    for (const int refusal : kMoveRefusals) {
        for (const auto& e : entries) {
            SCOPED_TRACE(fmt::format("{}, {}", refusal_text(refusal), e.entry));
            TempDir dir;
            write_bytes(dir / "staged", "content");
            e.make(dir / "final");
            const auto before = fs::symlink_status(dir / "final").type();
            RefusedNoReplaceMoves refused(refusal);
            auto moved = move_file_without_replacing(dir / "staged", dir / "final");
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error().code, EEXIST);
            EXPECT_EQ(read_bytes(dir / "staged"), "content");
            EXPECT_EQ(fs::symlink_status(dir / "final").type(), before);
            if (e.content) {
                EXPECT_EQ(read_bytes(dir / "final"), *e.content);
            }
            EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"final", "staged"}));
        }
    }
}

// A rename that fails after the name was claimed takes the claim away: nothing is left under it.
TEST(MoveWithoutReplacing, AFailedMoveLeavesNothingUnderTheName) {
    for (const int refusal : kMoveRefusals) {
        SCOPED_TRACE(refusal_text(refusal));
        TempDir dir;
        RefusedNoReplaceMoves refused(refusal);
        auto moved = move_file_without_replacing(dir / "gone", dir / "final");
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().code, ENOENT);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// Only a file system's want of the flag leads to the claim: any other refusal is the answer.
TEST(MoveWithoutReplacing, AnotherRefusalIsReturnedAsItIs) {
    TempDir dir;
    write_bytes(dir / "staged", "content");
    RefusedNoReplaceMoves refused(EIO);
    auto moved = move_file_without_replacing(dir / "staged", dir / "final");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, EIO);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"staged"});
}

}  // namespace
}  // namespace vestral
