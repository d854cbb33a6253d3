/*
 * Each test asks folder_made_once for the folder a small shell script makes, and compares both the
 * paths it gets and the script's own log of its runs. TMPDIR is pointed at a fresh temp folder for
 * each test, so what one test made cannot answer for another. Equal inputs must give one folder
 * and one logged run, whatever their paths or order; changed content must give a second.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace vestral::testing {
namespace {

namespace fs = std::filesystem;

// A script that counts its runs and writes the folder it is given, below a temp folder of its own.
class CountingScript : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(scripts_ / "sub");
        // The pause keeps the first run going while the others ask.
        write_bytes(scripts_ / "make.sh", "echo run >> '" + (temp_.path() / "runs").string() + "'\nsleep 0.3\nmkdir \"$1\"\n");
        write_bytes(scripts_ / "helper.txt", "one");
    }
    // The command names the script by the path of `dir`, so callers can vary the command's text
    // and the input list separately. The script takes the folder to make as its first argument.
    fs::path made(const fs::path& dir, const std::vector<fs::path>& inputs) {
        return folder_made_once("vestral-counting", "/bin/sh " + (dir / "make.sh").string(), inputs);
    }
    std::string runs() const { return read_bytes(temp_.path() / "runs"); }

    TempDir temp_;
    // Declared after temp_ because it reads that path: members are built in this order and
    // destroyed in reverse.
    ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
    fs::path scripts_ = temp_.path() / "scripts";
};

TEST_F(CountingScript, TheSameScriptsNamedAnotherWayOrInAnotherOrderShareOneFolder) {
    const fs::path first = made(scripts_, {scripts_ / "make.sh", scripts_ / "helper.txt"});
    ASSERT_FALSE(first.empty());
    // The list is reordered, holds make.sh twice, and spells paths through "sub/..", which is why
    // SetUp makes `sub`. None of this may count as a difference.
    EXPECT_EQ(made(scripts_ / "sub" / "..", {scripts_ / "helper.txt", scripts_ / "sub/../make.sh", scripts_ / "make.sh"}), first);
    EXPECT_EQ(runs(), "run\n");
}

// Another checkout or worktree of the sources has the same files in another folder.
TEST_F(CountingScript, TheSameScriptsInAnotherFolderShareOneFolder) {
    const fs::path first = made(scripts_, {scripts_ / "make.sh", scripts_ / "helper.txt"});
    ASSERT_FALSE(first.empty());
    const fs::path copy = temp_.path() / "another-checkout" / "scripts";
    fs::create_directories(copy);
    fs::copy_file(scripts_ / "make.sh", copy / "make.sh");
    fs::copy_file(scripts_ / "helper.txt", copy / "helper.txt");
    EXPECT_EQ(made(copy, {copy / "make.sh", copy / "helper.txt"}), first);
    EXPECT_EQ(runs(), "run\n");
}

TEST_F(CountingScript, AnInputOfOtherContentMakesAnotherFolder) {
    const fs::path first = made(scripts_, {scripts_ / "make.sh", scripts_ / "helper.txt"});
    // Only the helper's content changes; its path, the script and the command stay the same, so
    // the content alone must lead to a new folder.
    write_bytes(scripts_ / "helper.txt", "two");
    const fs::path second = made(scripts_, {scripts_ / "make.sh", scripts_ / "helper.txt"});
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_EQ(runs(), "run\nrun\n");
}

TEST_F(CountingScript, CallersAskingAtOnceRunTheScriptOnceAndAllGetItsFolder) {
    std::vector<fs::path> got(4);
    std::vector<std::thread> callers;
    // `got` has its full size before any thread starts, so each reference stays valid and each
    // thread writes an element of its own. The joins below come before the first read.
    for (fs::path& folder : got) callers.emplace_back([&] { folder = made(scripts_, {scripts_ / "make.sh", scripts_ / "helper.txt"}); });
    for (std::thread& caller : callers) caller.join();
    ASSERT_FALSE(got[0].empty());
    for (const fs::path& folder : got) EXPECT_EQ(folder, got[0]);
    EXPECT_TRUE(fs::is_directory(got[0]));
    EXPECT_EQ(runs(), "run\n");
}

}  // namespace
}  // namespace vestral::testing
