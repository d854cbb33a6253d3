// The folder transcripts are auto-saved to is granted again at the next start, as the folder
// dialog granted it, but only when the user picked it there: the page writes the settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "facility_harness.h"
#include "media_grants/picked_folders.h"
#include "program_folder_lock.h"
#include "startup/setup.h"
#include "test_support.h"

namespace vestral::testing {
namespace {

namespace fs = std::filesystem;

class SavedOutputFolder : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        for (const fs::path& folder : {picked, picked / "sub", unpicked}) fs::create_directories(folder);
        FacilityHarness first;
        first.dialogs->answer({picked.string()});
        ASSERT_TRUE(first.call("plugin:dialog|open", R"({"options":{"directory":true}})").ok());
    }

    // What a fresh run admits in `folder`, once the settings name `output_dir` and start-up ran.
    FacilityReply write_after_start(const fs::path& output_dir, const fs::path& file) {
        json::Value::Object preferences{{"output_dir", json::Value(output_dir.string())}};
        write_bytes(home / "config.json", json::write(json::Value(json::Value::Object{{"preferences", json::Value(preferences)}})));
        FacilityHarness next;
        desktop::setup_desktop_app(next.app);
        json::Value::Object args{{"path", json::Value(file.string())}, {"data", json::Value("words")}, {"createNew", json::Value(true)}};
        return next.call("plugin:fs|write_text_file", json::write(json::Value(std::move(args))));
    }

    vestral::testing::ProgramFolderLock sweep_lock;
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path home = root / "home";
    const fs::path picked = root / "picked";
    const fs::path unpicked = root / "unpicked";
    ScopedEnv home_env{"VESTRAL_HOME", home.string()};
};

TEST_F(SavedOutputFolder, OnlyTheEntriesOfAPickedFolderAreAdmitted) {
    struct Case {
        fs::path output_dir;
        fs::path file;
        bool admitted;
    };
    for (const Case& c : {Case{picked, picked / "talk.txt", true}, Case{picked / "", picked / "talk (2).txt", true},
                          Case{picked, picked / "sub" / "talk.txt", false}, Case{unpicked, unpicked / "talk.txt", false},
                          Case{picked / "sub", picked / "sub" / "talk.txt", false}, Case{"picked", picked / "talk.srt", false}}) {
        FacilityReply reply = write_after_start(c.output_dir, c.file);
        EXPECT_EQ(reply.ok(), c.admitted) << c.output_dir << " " << c.file << ": " << reply.error();
        if (!c.admitted) {
            EXPECT_EQ(reply.error(), "forbidden path: " + c.file.string());
        }
    }
}

// A picked folder swapped since for a link, or for a file, grants nothing.
TEST_F(SavedOutputFolder, AFolderReplacedSinceThePickIsNotAdmitted) {
    fs::rename(picked, root / "moved");
    fs::create_directory_symlink(unpicked, picked);
    EXPECT_EQ(write_after_start(picked, unpicked / "talk.txt").error(), "forbidden path: " + (unpicked / "talk.txt").string());
    fs::remove(picked);
    write_bytes(picked, "not a folder");
    EXPECT_EQ(write_after_start(picked, picked / "talk.txt").error(), "forbidden path: " + (picked / "talk.txt").string());
}

// A folder picked for a command that took it (a new home for the model store, a pack to import) is
// no output folder: the page naming it in the settings gains no grant at the next start.
TEST_F(SavedOutputFolder, AFolderACommandTookIsNotAdmittedAtTheNextStart) {
    const fs::path taken = root / "taken";
    fs::create_directories(taken);
    {
        FacilityHarness run;
        auto& picks = run.app.states().manage<media_grants::PickedFolders>("picked");
        run.dialogs->answer({taken.string()});
        ASSERT_TRUE(run.call("plugin:dialog|open", R"({"options":{"directory":true}})").ok());
        ASSERT_TRUE(media_grants::take_picked_folder(picks, "main", taken));
    }
    EXPECT_EQ(write_after_start(taken, taken / "talk.txt").error(), "forbidden path: " + (taken / "talk.txt").string());
    EXPECT_TRUE(write_after_start(picked, picked / "talk.txt").ok());
}

}  // namespace
}  // namespace vestral::testing
