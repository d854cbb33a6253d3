// An installed pack replaced by a new one: the old one stays until the new one is in place, a
// failed step puts it back, and a process stopped at any step leaves a store the next holder
// finds whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend_plugin/pack_store.h"
#include "common/file_io.h"
#include "test_support.h"

namespace vestral::kernel::backend_plugin {
namespace {

namespace fs = std::filesystem;

struct ProcessStopped : std::runtime_error {
    ProcessStopped() : std::runtime_error("stopped") {}
};

// What the pack folder holds: its one file's text, or nothing where no pack is.
std::optional<std::string> which_pack(const fs::path& pack_dir) {
    auto text = read_file(pack_dir / "which");
    if (!text) return std::nullopt;
    return *text;
}

void write_pack(const fs::path& dir, const std::string& which) {
    fs::create_directories(dir);
    vestral::testing::write_bytes(dir / "which", which);
}

bool staging_is_empty(const fs::path& home) {
    std::error_code ec;
    return fs::is_empty(backends_dir(home) / ".staging", ec) || ec;
}

// The n-th rename (from 1) fails with `error`, or stops the process before or after it is done.
enum class At { Fails, StopsBefore, StopsAfter };
FolderRename faulty_rename(int n, At how) {
    return [n, how, calls = 0](const fs::path& from, const fs::path& to, std::error_code& ec) mutable {
        ec.clear();
        if (++calls != n) return fs::rename(from, to, ec);
        if (how == At::Fails) {
            ec = std::make_error_code(std::errc::no_space_on_device);
            return;
        }
        if (how == At::StopsBefore) throw ProcessStopped();
        fs::rename(from, to, ec);
        throw ProcessStopped();
    };
}

class PackStore : public ::testing::Test {
protected:
    void SetUp() override {
        pack_dir = backends_dir(dir.path()) / "vulkan" / "1.0" / "abc123";
        write_pack(pack_dir, "old");
        auto made = StagingFolder::create(dir.path());
        ASSERT_TRUE(made);
        staging.emplace(std::move(*made));
        write_pack(staging->path() / "payload", "new");
    }
    fs::path staged() const { return staging->path() / "payload"; }

    vestral::testing::TempDir dir;
    fs::path pack_dir;
    std::optional<StagingFolder> staging;
};

TEST_F(PackStore, AReplaceThatWorksLeavesOnlyTheNewPack) {
    ASSERT_TRUE(commit_pack_folder(dir.path(), staged(), pack_dir));
    EXPECT_EQ(which_pack(pack_dir), "new");
    staging.reset();
    EXPECT_TRUE(staging_is_empty(dir.path()));
}

TEST_F(PackStore, AFailedStepOfAReplaceKeepsTheOldPack) {
    // The first rename takes the old pack aside, the second puts the new one in.
    for (int step : {1, 2}) {
        SCOPED_TRACE(step);
        auto committed = commit_pack_folder(dir.path(), staged(), pack_dir, faulty_rename(step, At::Fails));
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().code, "install_failed");
        EXPECT_EQ(which_pack(pack_dir), "old");
        EXPECT_EQ(which_pack(staged()), "new");
    }
    ASSERT_TRUE(lock_store(dir.path()));
    EXPECT_EQ(which_pack(pack_dir), "old");
}

TEST_F(PackStore, AProcessStoppedMidReplaceLeavesAWholePackToTheNextHolder) {
    struct Case {
        int step;
        At how;
        const char* expected;
    };
    const Case cases[] = {{1, At::StopsBefore, "old"}, {1, At::StopsAfter, "old"},
                          {2, At::StopsBefore, "old"}, {2, At::StopsAfter, "new"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "step " << c.step << (c.how == At::StopsAfter ? " done" : ""));
        write_pack(staged(), "new");
        EXPECT_THROW((void)commit_pack_folder(dir.path(), staged(), pack_dir, faulty_rename(c.step, c.how)),
                     ProcessStopped);
        {
            auto store = lock_store(dir.path());
            ASSERT_TRUE(store);
        }
        EXPECT_EQ(which_pack(pack_dir), c.expected);
        // Ready for the next case: the old pack in place, nothing but the live staging folder left.
        fs::remove_all(pack_dir);
        write_pack(pack_dir, "old");
        fs::remove_all(staged());
    }
    staging.reset();
    ASSERT_TRUE(lock_store(dir.path()));
    EXPECT_TRUE(staging_is_empty(dir.path()));
}

}  // namespace
}  // namespace vestral::kernel::backend_plugin
