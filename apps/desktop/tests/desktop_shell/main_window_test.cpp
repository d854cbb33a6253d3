/*
 * Exercises the main window's settings and its first appearance without a real window. The close
 * behaviour, the onboarding marker and the autostart entry are plain files, so the tests point the
 * environment at temporary folders and compare file contents with what the commands report.
 * Showing and hiding run against a fake shell that records its steps as text. The ready command
 * and the fail-safe share one MainWindowShownState: once shown is set, the fail-safe does nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "../desktop_log/live_threads.h"
#include "../dispatch/fake_window_shell.h"
#include "desktop_shell/close_behavior.h"
#include "desktop_shell/launch_at_login.h"
#include "desktop_shell/main_window.h"
#include "desktop_shell/onboarding.h"
#include "platform/linux/xdg_autostart.h"
#include "test_support.h"
#include "text_patterns.h"

namespace vestral::desktop_shell {
namespace {

using testing::FakeWindowShell;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::thread_running;
using testing::write_bytes;

// home_ must be declared before env_, whose initializer reads its path. Destruction runs the other
// way, so the variable is dealt with before the folder goes.
class MainWindowShellTest : public ::testing::Test {
protected:
    std::filesystem::path file(const char* name) const { return home_.path() / name; }

    TempDir home_;
    ScopedEnv env_{"VESTRAL_HOME", home_.path().string()};
};

TEST_F(MainWindowShellTest, CloseBehaviorReadsStoredValueThenLegacyFile) {
    // A valid stored word wins over the legacy file, as in the minimize case. Surrounding
    // whitespace is ignored but case is not, so "Exit" counts as nothing stored and falls through
    // to the legacy file if there is one. The byte ff is not valid UTF-8 and also counts as
    // nothing stored.
    const struct {
        std::optional<std::string> stored;
        bool legacy;
        std::optional<std::string> status;
    } cases[] = {
        {std::nullopt, false, std::nullopt},
        {"exit\n", false, "exit"},
        {" minimize ", false, "minimize"},
        {"Exit", false, std::nullopt},
        {"Exit", true, "exit"},
        {"minimize", true, "minimize"},
        {std::nullopt, true, "exit"},
        {"\xff", false, std::nullopt},
    };
    for (const auto& c : cases) {
        // The cases share one home folder, so files of the previous case are removed first.
        std::filesystem::remove(file("close-behavior"));
        std::filesystem::remove(file("close-to-tray-disabled"));
        if (c.stored) write_bytes(file("close-behavior"), *c.stored);
        // The legacy setting is the mere existence of the file; its content is empty.
        if (c.legacy) write_bytes(file("close-to-tray-disabled"), "");
        EXPECT_EQ(commands::desktop_close_behavior_status(), c.status) << c.stored.value_or("(none)") << c.legacy;
    }
}

TEST_F(MainWindowShellTest, SettingAndResettingTheCloseBehavior) {
    // The word is trimmed before it is stored, so the file holds no spaces.
    ASSERT_TRUE(commands::desktop_set_close_behavior(" minimize "));
    EXPECT_EQ(read_bytes(file("close-behavior")), "minimize");
    EXPECT_FALSE(std::filesystem::exists(file("close-behavior.tmp")));

    auto refused = commands::desktop_set_close_behavior("tray ");
    ASSERT_FALSE(refused.has_value());
    // The message repeats the argument untrimmed, with its trailing space, and the stored value
    // survives the refusal.
    EXPECT_EQ(refused.error(), "Unknown close behavior: tray ");
    EXPECT_EQ(read_bytes(file("close-behavior")), "minimize");

    write_bytes(file("close-to-tray-disabled"), "");
    EXPECT_EQ(read_close_behavior(), CloseBehavior::Minimize);
    // Both files have to go: with only the new one removed, the legacy file would still make the
    // behaviour read as exit.
    ASSERT_TRUE(commands::desktop_reset_close_behavior());
    EXPECT_FALSE(std::filesystem::exists(file("close-behavior")));
    EXPECT_FALSE(std::filesystem::exists(file("close-to-tray-disabled")));
    EXPECT_EQ(read_close_behavior(), CloseBehavior::Undecided);
    EXPECT_TRUE(commands::desktop_reset_close_behavior());  // nothing left to remove
}

TEST_F(MainWindowShellTest, FailedWritesReportTheSystemMessage) {
    std::filesystem::create_directory(file("close-behavior"));  // a folder cannot be replaced by a file
    auto written = commands::desktop_set_close_behavior("exit");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Is a directory (os error 21)");
    // The new content goes to a temporary name first; when it cannot take the final name, the
    // temporary file is cleared away too.
    EXPECT_FALSE(std::filesystem::exists(file("close-behavior.tmp")));
    // With something inside, the folder cannot be removed as an empty one either. The text
    // expected is the one for unlinking a folder, not the one for a folder that is not empty.
    std::filesystem::create_directory(file("close-behavior") / "inner");
    auto reset = commands::desktop_reset_close_behavior();
    ASSERT_FALSE(reset.has_value());
    EXPECT_EQ(reset.error(), "Is a directory (os error 21)");
}

// Opening the temporary name for writing in the ordinary way would follow the link and overwrite
// the notes. Renaming the link into place would be wrong as well, hence the checks that the final
// files are not links.
TEST_F(MainWindowShellTest, ALinkLeftUnderTheTemporaryNameIsNotWrittenThrough) {
    write_bytes(file("notes.txt"), "the user's notes");
    std::filesystem::create_symlink(file("notes.txt"), file("close-behavior.tmp"));
    std::filesystem::create_symlink(file("notes.txt"), file("onboarding-complete.tmp"));
    ASSERT_TRUE(commands::desktop_set_close_behavior("exit"));
    ASSERT_TRUE(commands::desktop_mark_onboarded());
    EXPECT_EQ(read_bytes(file("notes.txt")), "the user's notes");
    EXPECT_EQ(read_bytes(file("close-behavior")), "exit");
    EXPECT_FALSE(std::filesystem::is_symlink(file("close-behavior")));
    EXPECT_FALSE(std::filesystem::is_symlink(file("onboarding-complete")));
}

TEST_F(MainWindowShellTest, OnboardingMarker) {
    EXPECT_FALSE(commands::desktop_onboarding_complete());
    // Any existing marker counts as complete, even one with an old time in it.
    write_bytes(file("onboarding-complete"), "completed-at-unix: 1\n");
    EXPECT_TRUE(commands::desktop_onboarding_complete());
    ASSERT_TRUE(commands::desktop_mark_onboarded());
    const std::string marker = read_bytes(file("onboarding-complete"));
    const auto m = testing::match_whole(marker, "completed-at-unix: (\\d+)\n");
    ASSERT_TRUE(m) << marker;
    // The marker held 1 before, so a number this large shows that marking again replaced it with
    // the current time in seconds.
    EXPECT_GT(std::stoll(m->str(1)), 1'700'000'000);
    EXPECT_FALSE(std::filesystem::exists(file("onboarding-complete.tmp")));
}

TEST(MainWindowShellWithoutHome, CommandsReportTheHomeDirectoryText) {
    ScopedEnv no_home("VESTRAL_HOME", std::nullopt);
    ScopedEnv empty_profile("HOME", "");
    const std::string text = "Could not determine the Vestral home directory. Set VESTRAL_HOME to a writable directory.";
    EXPECT_EQ(commands::desktop_set_close_behavior("exit").error(), text);
    EXPECT_EQ(commands::desktop_reset_close_behavior().error(), text);
    EXPECT_EQ(commands::desktop_mark_onboarded().error(), text);
    // The word is checked before the home folder is looked up, so an unknown word gets its own
    // message even here.
    EXPECT_EQ(commands::desktop_set_close_behavior("nope").error(), "Unknown close behavior: nope");
    // The two readers have no error to return: without a home folder they answer undecided and not
    // complete.
    EXPECT_EQ(commands::desktop_close_behavior_status(), std::nullopt);
    EXPECT_FALSE(commands::desktop_onboarding_complete());
}

TEST(LaunchAtLogin, WritesAnXdgAutostartEntryWithMinimized) {
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    platform::XdgAutostart facility("vestral-desktop", "Vestral",
                                    {"/opt/Vestral Apps/vestral-desktop", kLaunchAtLoginArgument});
    EXPECT_EQ(commands::desktop_launch_at_login_status(facility), false);
    ASSERT_TRUE(commands::desktop_set_launch_at_login(facility, true));
    EXPECT_EQ(commands::desktop_launch_at_login_status(facility), true);
    // The whole file is compared, so the order of its keys matters. The program path has a space
    // and is quoted, while the plain argument is not.
    EXPECT_EQ(read_bytes(config.path() / "autostart" / "vestral-desktop.desktop"),
              "[Desktop Entry]\nType=Application\nName=Vestral\n"
              "Exec=\"/opt/Vestral Apps/vestral-desktop\" --minimized\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(commands::desktop_set_launch_at_login(facility, false));
    EXPECT_EQ(commands::desktop_launch_at_login_status(facility), false);
    // Turning it off when there is no entry succeeds, so callers need not ask for the status
    // first.
    EXPECT_TRUE(commands::desktop_set_launch_at_login(facility, false));
}

TEST(LaunchAtLogin, ExecArgumentsAreQuotedAndEscaped) {
    EXPECT_EQ(platform::desktop_exec_argument("/usr/bin/vestral-desktop"), "/usr/bin/vestral-desktop");
    // Two layers of escaping apply. Quoting for Exec puts a backslash before the quote and the
    // dollar sign, and the desktop file's own string rules then double that backslash.
    EXPECT_EQ(platform::desktop_exec_argument("/a b/c\"d$e"), R"("/a b/c\\"d\\$e")");
    // A single percent sign would start a field code in Exec, so it is doubled; that alone does
    // not call for quotes.
    EXPECT_EQ(platform::desktop_exec_argument("/x/100%"), "/x/100%%");
    // One backslash becomes two by quoting and four by the string rules.
    EXPECT_EQ(platform::desktop_exec_argument("C:\\x"), R"("C:\\\\x")");
}

// The temporary home receives desktop.log, which lets the tests check whether the fail-safe wrote
// anything.
class MainWindowVisibilityTest : public ::testing::Test {
protected:
    FakeWindowShell shell_;
    TempDir home_;
    ScopedEnv env_{"VESTRAL_HOME", home_.path().string()};
};

TEST_F(MainWindowVisibilityTest, ReadyShowsTheWindowAndSilencesTheFailsafe) {
    MainWindowShownState state;
    commands::desktop_show_main_window_ready(&state, shell_);
    EXPECT_TRUE(state.shown);
    EXPECT_EQ(shell_.steps, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    // The fail-safe sees shown already set, so it adds no step and does not even create the log.
    run_main_window_failsafe(&state, shell_);
    EXPECT_EQ(shell_.steps.size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "desktop.log"));
}

TEST_F(MainWindowVisibilityTest, FailsafeShowsTheWindowOnceAndLogsIt) {
    MainWindowShownState state;
    run_main_window_failsafe(&state, shell_);
    run_main_window_failsafe(&state, shell_);
    EXPECT_TRUE(state.shown);
    EXPECT_EQ(shell_.steps, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    const std::string log = read_bytes(home_.path() / "desktop.log");
    // The match starts at the Z that ends the timestamp, which leaves out the part that changes
    // from run to run.
    EXPECT_NE(log.find("Z main window fail-safe: frontend never called desktop_show_main_window_ready within 9s; "
                       "forcing the window visible\n"),
              std::string::npos);
    // The first newline being the last character means the log holds exactly one line, although
    // the fail-safe ran twice.
    EXPECT_EQ(log.find('\n'), log.size() - 1) << "logged more than once";
}

// The fail-safe's thread shows the window once its wait is over; when its state goes first, as
// it does when the application quits within the wait, the thread ends with it at once and never
// reaches the shell.
TEST_F(MainWindowVisibilityTest, FailsafeThreadShowsAfterItsWaitAndEndsWithItsState) {
    const auto log = home_.path() / "desktop.log";
    {
        MainWindowShownState state;
        start_main_window_failsafe(state, shell_, std::chrono::milliseconds(0));
        // The thread sets shown and records the steps, so it has to be joined before either is
        // read.
        state.failsafe.join();
        EXPECT_TRUE(state.shown);
    }
    EXPECT_EQ(shell_.steps, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    const std::string logged = read_bytes(log);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);

    shell_.steps.clear();
    // Held by pointer so that the test can choose the moment the state is destroyed.
    auto state = std::make_unique<MainWindowShownState>();
    // With a wait of an hour, a destructor that sat the wait out would hang the test instead of
    // passing slowly.
    start_main_window_failsafe(*state, shell_, std::chrono::hours(1));
    // Allows about 10 seconds for the thread to appear under its name; destroying the state
    // earlier would prove nothing. The name has 15 characters, the most Linux keeps for a thread.
    for (int i = 0; i < 2000 && !thread_running("vestral-mainwin"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(thread_running("vestral-mainwin"));
    state.reset();
    // Checked without any waiting: the destructor must have ended the thread before it returned.
    EXPECT_FALSE(thread_running("vestral-mainwin"));
    EXPECT_TRUE(shell_.steps.empty());
    EXPECT_EQ(read_bytes(log), logged);
}

TEST_F(MainWindowVisibilityTest, FailsafeWithoutStateAndHideWithoutWindow) {
    // A null state is accepted and means there is nothing to do.
    run_main_window_failsafe(nullptr, shell_);
    EXPECT_TRUE(shell_.steps.empty());
    ASSERT_TRUE(commands::desktop_hide_main_window(shell_));
    EXPECT_EQ(shell_.steps.back(), "hide main");
    shell_.windows.erase("main");
    commands::desktop_show_main_window_ready(nullptr, shell_);
    // The one step is the earlier hide; with the window gone, the ready command records nothing
    // and does not fail.
    EXPECT_EQ(shell_.steps.size(), 1u);
    EXPECT_EQ(commands::desktop_hide_main_window(shell_).error(), "Main window not found.");
}

}  // namespace
}  // namespace vestral::desktop_shell
