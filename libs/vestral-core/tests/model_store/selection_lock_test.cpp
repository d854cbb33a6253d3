/*
 * Tests the operations that share the lock file .vestral-default-selection.lock: saving the config
 * and clearing the default. What is stored by the time the lock is obtained wins over what the
 * caller brought or what was there before the wait. Two tests show this by holding the lock,
 * watching /proc/locks until the operation is queued, changing the files and then releasing. The
 * others cover a missing, unset or damaged selection and a home that is new or cannot be made.
 */
#include "model_store/selection_lock.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "model_store/selection_commit.h"
#include "selection_fixture.h"

namespace vestral::model_store {
namespace {

using testing::installed_selection;
using testing::SelectionDoc;
using testing::StoreTree;

config::VestralConfigDocument config_naming(std::string model, pull::QuantPreference preference) {
    config::VestralConfigDocument doc;
    doc.engine.default_model = std::move(model);
    doc.preferences.quant_preference = std::move(preference);
    return doc;
}

config::VestralConfigDocument saved(const std::filesystem::path& home) {
    auto loaded = config::load_engine_config(home);
    // A failed load is recorded and an empty document returned, so the caller's comparison still
    // runs. ASSERT_TRUE cannot be used in a function that returns a value.
    EXPECT_TRUE(loaded);
    return loaded.value_or(config::VestralConfigDocument{});
}

TEST(SaveUnderSelectionLock, WithoutSelectionWritesTheCallersDocument) {
    StoreTree tree;
    const auto doc = config_naming("mine", pull::QuantPreference::pinned("q8"));
    ASSERT_TRUE(save_config_under_selection_lock(tree.home(), doc));
    EXPECT_EQ(saved(tree.home()), doc);
    // The lock file outlives the save. Deleting it would let one process wait on the old inode
    // while another locks a newly made file, and both would then hold "the" lock.
    EXPECT_TRUE(std::filesystem::exists(tree.home() / ".vestral-default-selection.lock"));
}

TEST(SaveUnderSelectionLock, CommittedSelectionWins) {
    struct Case {
        SelectionDoc selection;
        std::optional<std::string> model;
        pull::QuantPreference preference;
    };
    SelectionDoc pinned = installed_selection("committed", "q4_k", testing::digest_of('a'), 5);
    // The pin differs from the installed quant "q4_k" on purpose: the saved preference has to come
    // from quant_preference, not from the quant of the pack.
    pinned.pinned_quant = "q4km";
    // An unset selection is still a committed one: it clears the caller's model and resets the
    // preference to automatic, which is what its absent key stands for.
    SelectionDoc unset;
    unset.status = "unset";
    unset.write_quant_preference = false;
    const Case cases[] = {
        {pinned, "committed", pull::QuantPreference::pinned("q4km")},
        {unset, std::nullopt, pull::QuantPreference::automatic()},
    };
    for (const auto& c : cases) {
        StoreTree tree;
        testing::write_bytes(tree.home() / "default-selection.json", c.selection.text());
        auto doc = config_naming("mine", pull::QuantPreference::pinned("q8"));
        // A setting the selection does not cover has to survive, so the expected document differs
        // from the caller's in two fields alone.
        doc.preferences.word_timestamps = true;
        ASSERT_TRUE(save_config_under_selection_lock(tree.home(), doc));
        auto expected = doc;
        expected.engine.default_model = c.model;
        expected.preferences.quant_preference = c.preference;
        EXPECT_EQ(saved(tree.home()), expected);
    }
}

TEST(SaveUnderSelectionLock, DamagedSelectionIsReportedAndNothingIsWritten) {
    StoreTree tree;
    SelectionDoc doc = installed_selection("m", "q8_0", testing::digest_of('a'), 5);
    // Upper case keeps the document readable and spoils nothing but the checksum comparison.
    std::string upper = doc.correct_checksum();
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    doc.checksum = upper;
    const auto selection_path = tree.home() / "default-selection.json";
    testing::write_bytes(selection_path, doc.text());
    // Plain bytes that no save would produce, so a rewrite of the file would show.
    testing::write_bytes(tree.home() / "config.json", "previous");
    auto result = save_config_under_selection_lock(tree.home(), config_naming("mine", pull::QuantPreference::automatic()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "corrupt active model selection at " + selection_path.string() + ": checksum mismatch");
    EXPECT_EQ(testing::read_bytes(tree.home() / "config.json"), "previous");
    // The damaged selection is left as it was, neither repaired nor removed.
    EXPECT_EQ(testing::read_bytes(selection_path), doc.text());
}

TEST(SaveUnderSelectionLock, HomeThatCannotBeCreated) {
    StoreTree tree;
    testing::write_bytes(tree.home() / "file", "x");
    // A path below a regular file cannot be created, and fails with ENOTDIR. The error names the
    // home, not the lock file inside it.
    const auto home = tree.home() / "file" / "home";
    auto result = save_config_under_selection_lock(home, config::VestralConfigDocument{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "Could not read or write model pack file '" + home.string() + "': " + IoError::from_errno(ENOTDIR).to_string());
}

// The lock may be the first thing that creates the home: it is still the user's alone, as every
// other writer of the home makes it, whatever the process's umask lets through.
TEST(SaveUnderSelectionLock, AHomeTheLockCreatesIsPrivate) {
    StoreTree tree;
    const auto home = tree.home() / "new" / "home";
    // Under this mask a folder made with the usual 0777 would end up 0755, so 0700 can only come
    // from the mode the code asks for. The mask belongs to the whole process and is put back
    // before an assertion can leave the test.
    const mode_t previous = ::umask(022);
    auto lock = lock_default_selection(home);
    ::umask(previous);
    ASSERT_TRUE(lock) << lock.error().to_string();
    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// True once the kernel's /proc/locks shows a process waiting for a lock on `inode`.
bool someone_waits_on(ino_t inode) {
    std::ifstream locks("/proc/locks");
    std::string line;
    // A line gives the file as major:minor:inode and then a space. The colon and the space bound
    // the number, so inode 12 matches neither 112 nor 123.
    const std::string suffix = ":" + std::to_string(inode) + " ";
    while (std::getline(locks, line)) {
        // The kernel marks a blocked request with "->"; a line without it is a lock already held.
        if (line.find("->") != std::string::npos && line.find(suffix) != std::string::npos) return true;
    }
    return false;
}

TEST(SaveUnderSelectionLock, WaitsForAnotherProcessAndReadsItsCommit) {
    StoreTree tree;
    const auto lock_path = tree.home() / ".vestral-default-selection.lock";
    // One pipe for each direction: the child reports on `locked` that it has the lock, and the
    // parent tells it on `go` to commit.
    int locked[2], go[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(go), 0);
    // The fork comes before std::async starts a thread, since a child gets a copy of the calling
    // thread alone.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it never returns into GoogleTest or runs its
    // copies of the parent's destructors, StoreTree's among them.
    if (child == 0) {
        // The committing process: holds the lock, commits a selection when told, then releases.
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
        char byte = 1;
        if (::write(locked[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(3);
        SelectionDoc doc = installed_selection("committed", "q8_0", testing::digest_of('a'), 5);
        doc.pinned_quant = "q8_0";
        testing::write_bytes(tree.home() / "default-selection.json", doc.text());
        ::_exit(0);  // closing the descriptor releases the lock
    }
    char byte = 0;
    // Waits until the child holds the lock; otherwise the saver could get it first and find no
    // selection. It also ensures that the lock file exists for the stat below.
    ASSERT_EQ(::read(locked[0], &byte, 1), 1);
    struct stat st {};
    ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);

    // Runs on its own thread because the call blocks until the child exits, and this thread has to
    // release the child.
    auto saver = std::async(std::launch::async, [&] {
        return save_config_under_selection_lock(tree.home(), config_naming("mine", pull::QuantPreference::automatic()));
    });
    // The commit is released only once the saver is queued on the lock (or, if it never
    // queues, after it finished, which the assertions below then catch).
    while (!someone_waits_on(st.st_ino) && saver.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto result = saver.get();
    ASSERT_TRUE(result) << result.error().to_string();
    const auto written = saved(tree.home());
    // The caller brought "mine" and the selection appeared during the wait. A save that read the
    // selection before taking the lock would have written "mine".
    EXPECT_EQ(written.engine.default_model, "committed");
    EXPECT_EQ(written.preferences.quant_preference, pull::QuantPreference::pinned("q8_0"));
    for (int fd : {locked[0], locked[1], go[0], go[1]}) ::close(fd);
}

// Clearing the default while another writer holds the lock keeps the quant preference that writer
// stored, not the one config.json held before the clear was queued.
TEST(ClearDefaultSelection, KeepsTheQuantPreferenceStoredWhileItWaited) {
    StoreTree tree;
    const auto lock_path = tree.home() / ".vestral-default-selection.lock";
    // An optional lets the test release the lock at a chosen moment with reset() instead of at the
    // end of a scope.
    std::optional<DefaultSelectionLock> held;
    {
        auto lock = lock_default_selection(tree.home());
        ASSERT_TRUE(lock);
        held.emplace(std::move(*lock));
    }
    struct stat st {};
    ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);

    // flock locks conflict between separately opened descriptors even within one process, so a
    // thread is enough here and no fork is needed.
    auto clearing = std::async(std::launch::async, [&] { return clear_default_selection(tree.home()); });
    // The other writer changes config.json only once the clear is queued on the lock (or, if it
    // never queues, after it finished, which the assertions below then catch).
    while (!someone_waits_on(st.st_ino) && clearing.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    // Saves without taking the selection lock, which this test already holds;
    // save_config_under_selection_lock would wait for it forever. The write has to come before the
    // reset, or the clear could run first.
    ASSERT_TRUE(config::save_engine_config(tree.home(), config_naming("mine", pull::QuantPreference::pinned("q4_k"))));
    held.reset();

    auto result = clearing.get();
    ASSERT_TRUE(result) << result.error().to_string();
    auto selection = read_active_selection(tree.home());
    ASSERT_TRUE(selection && *selection);
    // Clearing commits a selection with status unset instead of deleting the file, so the stored
    // preference has a place to stay.
    EXPECT_EQ((*selection)->status, SelectionStatus::Unset);
    EXPECT_EQ((*selection)->quant_preference, pull::QuantPreference::pinned("q4_k"));
    const auto written = saved(tree.home());
    // The other writer's model "mine" is cleared while its preference is kept.
    EXPECT_EQ(written.engine.default_model, std::nullopt);
    EXPECT_EQ(written.preferences.quant_preference, pull::QuantPreference::pinned("q4_k"));
}

}  // namespace
}  // namespace vestral::model_store
