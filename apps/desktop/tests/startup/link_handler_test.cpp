// The desktop entry that makes "vestral:" links start the application, and the default handler
// it is made, in folders of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/xdg_desktop_entry.h"
#include "platform/linux/xdg_scheme_handler.h"
#include "startup/deep_links.h"
#include "test_support.h"

namespace vestral::desktop {
namespace {

using platform::register_scheme_handler;
using platform::SchemeHandler;
using testing::read_bytes;
using testing::write_bytes;

// These tests register a link handler under a temporary home and compare the exact bytes of the
// two files that result: the desktop entry and mimeapps.list. The fixture points the XDG variables
// at that home before anything registers, so the code under test resolves its paths there. One
// table test skips the disk and feeds list text straight to the editing function. The last two
// tests go further out: one opens a link through gio, the other calls the start-up function and
// reads its log.
const std::string kType = "x-scheme-handler/vestral";

// A file replaced by renaming a new one over it gets another inode, so an equal number before and
// after shows that the path still names the same file. A failed stat gives 0, so two missing files
// would compare equal; callers check the contents first.
ino_t inode(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class LinkHandler : public ::testing::Test {
protected:
    // Declared first because members are built in order and the ones below take their paths from
    // it.
    testing::TempDir home_;
    testing::ScopedEnv log_home_{"VESTRAL_HOME", home_.path().string()};
    testing::ScopedEnv data_{"XDG_DATA_HOME", (home_ / "data").string()};
    testing::ScopedEnv config_{"XDG_CONFIG_HOME", (home_ / "config").string()};
    SchemeHandler handler_{"vestral", "v-handler.desktop", "Vestral", "/opt/vestral/vestral-desktop"};
    const std::filesystem::path entry_ = home_.path() / "data" / "applications" / "v-handler.desktop";
    const std::filesystem::path list_ = home_.path() / "config" / "mimeapps.list";

    // An empty result means there was nothing to report. On failure the check is recorded and the
    // placeholder entry also fails the caller's comparison; error() is evaluated only when that
    // check fails.
    std::vector<std::string> registered() {
        auto notes = register_scheme_handler(handler_);
        EXPECT_TRUE(notes) << notes.error();
        return notes.value_or(std::vector<std::string>{"failed"});
    }
};

TEST_F(LinkHandler, WritesTheEntryAndTheDefaultOnceAndFollowsAMovedProgram) {
    EXPECT_EQ(registered(), std::vector<std::string>{});
    EXPECT_EQ(read_bytes(entry_),
              "[Desktop Entry]\nType=Application\nName=Vestral\nExec=/opt/vestral/vestral-desktop %u\nTerminal=false\n"
              "NoDisplay=true\nMimeType=x-scheme-handler/vestral;\nX-Vestral-Link-Handler=true\n");
    EXPECT_EQ(read_bytes(list_), "[Default Applications]\nx-scheme-handler/vestral=v-handler.desktop;\n");
    const ino_t entry_inode = inode(entry_);
    const ino_t list_inode = inode(list_);
    EXPECT_EQ(registered(), std::vector<std::string>{});
    EXPECT_EQ(inode(entry_), entry_inode) << "rewritten unchanged";
    EXPECT_EQ(inode(list_), list_inode) << "rewritten unchanged";

    // The space in the new path forces quotes around the program, with %u left outside them. The
    // list names the entry file, not the program, so a move must change the entry alone.
    handler_.executable = "/home/u/Vestral 2/vestral-desktop";
    EXPECT_EQ(registered(), std::vector<std::string>{});
    EXPECT_NE(read_bytes(entry_).find("\nExec=\"/home/u/Vestral 2/vestral-desktop\" %u\n"), std::string::npos);
    EXPECT_EQ(inode(list_), list_inode);
}

TEST_F(LinkHandler, AnotherEntryOrAnotherDefaultStaysAndIsNamed) {
    struct Case {
        std::string entry;  // what is there before; empty for nothing
        std::string list;
        std::string note;
    };
    const std::string foreign = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/bin/mine %u\n";
    // Ours is listed too, but second: the first handler in the value is the one that counts as the
    // default.
    const std::string other_default = "[Default Applications]\nx-scheme-handler/vestral=other.desktop;v-handler.desktop;\n";
    const std::vector<Case> cases = {
        {foreign, "", entry_.string() + " is another application's entry; it stays as it is"},
        {"", other_default, "the default handler of x-scheme-handler/vestral stays other.desktop, as the user set it"},
    };
    for (const Case& c : cases) {
        // Each case starts from empty folders; otherwise the foreign entry of the first case would
        // still be there in the second.
        std::filesystem::remove_all(home_ / "data");
        std::filesystem::remove_all(home_ / "config");
        std::filesystem::create_directories(entry_.parent_path());
        std::filesystem::create_directories(list_.parent_path());
        if (!c.entry.empty()) write_bytes(entry_, c.entry);
        if (!c.list.empty()) write_bytes(list_, c.list);
        EXPECT_EQ(registered(), std::vector<std::string>{c.note});
        if (!c.entry.empty()) {
            EXPECT_EQ(read_bytes(entry_), c.entry);
        }
        // A missing list counts as empty. In the foreign-entry case this proves that no default
        // was set for an entry that is not ours; in the other, that the user's list kept every
        // byte.
        EXPECT_EQ(std::filesystem::exists(list_) ? read_bytes(list_) : "", c.list) << c.note;
    }
}

// A list kept elsewhere and linked in stays a link; the file it names gets the default.
TEST_F(LinkHandler, ALinkedListIsWrittenWhereItPoints) {
    const std::filesystem::path kept = home_ / "dotfiles-mimeapps.list";
    write_bytes(kept, "[Default Applications]\ntext/plain=ed.desktop;\n");
    std::filesystem::create_directories(list_.parent_path());
    std::filesystem::create_symlink(kept, list_);
    EXPECT_EQ(registered(), std::vector<std::string>{});
    // Renaming a new file over the link's own path would leave a regular file here and the kept
    // list without the default.
    EXPECT_TRUE(std::filesystem::is_symlink(list_));
    EXPECT_EQ(read_bytes(kept), "[Default Applications]\nx-scheme-handler/vestral=v-handler.desktop;\ntext/plain=ed.desktop;\n");
}

TEST(DefaultHandlerList, GainsTheDefaultUnlessAHandlerIsSet) {
    struct Case {
        std::string list;
        // The whole new list, or nullopt when the list is to be left alone.
        std::optional<std::string> text;
        // Set only when another handler comes first: "o.desktop;v.desktop;" yields "o.desktop",
        // while "v.desktop;o.desktop;" yields nullopt in both fields. A key with an empty value
        // counts as unset and its line is replaced.
        std::optional<std::string> other;
    };
    const std::string ours = kType + "=v.desktop;\n";
    const std::vector<Case> cases = {
        {"", "[Default Applications]\n" + ours, std::nullopt},
        {"[Added Associations]\na/b=x.desktop;", "[Added Associations]\na/b=x.desktop;\n\n[Default Applications]\n" + ours,
         std::nullopt},
        {"[Default Applications]", "[Default Applications]\n" + ours, std::nullopt},
        {"[Default Applications]\ntext/plain=ed.desktop;\n", "[Default Applications]\n" + ours + "text/plain=ed.desktop;\n",
         std::nullopt},
        // A handler of the type in another group, or in a comment, is no default.
        {"[Added Associations]\n" + kType + "=o.desktop;\n[Default Applications]\n",
         "[Added Associations]\n" + kType + "=o.desktop;\n[Default Applications]\n" + ours, std::nullopt},
        {"[Default Applications]\n#" + kType + "=o.desktop;\n", "[Default Applications]\n" + ours + "#" + kType + "=o.desktop;\n",
         std::nullopt},
        {"[Default Applications]\n" + kType + "=\na/b=x;\n", "[Default Applications]\n" + ours + "a/b=x;\n", std::nullopt},
        {"[Default Applications]\n " + kType + " = v.desktop;o.desktop;\n", std::nullopt, std::nullopt},
        {"[Default Applications]\n" + kType + "=o.desktop;v.desktop;", std::nullopt, "o.desktop"},
    };
    for (const Case& c : cases) {
        const platform::DefaultHandlerEdit edit = platform::with_default_handler(c.list, kType, "v.desktop");
        EXPECT_EQ(edit.text, c.text) << c.list;
        EXPECT_EQ(edit.other_handler, c.other) << c.list;
    }
}

// The desktop's own launcher (GIO's, which browsers use through xdg-open) reads the entry back
// and starts the program with the link alone, from a folder whose name needs quoting.
TEST_F(LinkHandler, TheDesktopStartsTheProgramWithTheLink) {
    if (!std::filesystem::exists("/usr/bin/gio")) {
        testing::missing_reference_tool("gio");
        GTEST_SKIP() << "gio is not installed";
    }
    // Space, double quote, dollar sign, backtick and backslash all have a meaning inside an Exec
    // line, so each must survive both writing and reading back.
    const std::filesystem::path folder = home_.path() / "Apps \"q\" $x `b` c\\d";
    const std::filesystem::path received = home_ / "received";
    std::filesystem::create_directories(folder);
    handler_.executable = folder / "program";
    // The script writes its argument count and then each argument on a line. It writes to a
    // ".part" file and renames it, so the awaited file never appears half written.
    write_bytes(handler_.executable, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + received.string() + ".part' && mv '" +
                                         received.string() + ".part' '" + received.string() + "'\n");
    std::filesystem::permissions(handler_.executable, std::filesystem::perms::owner_all);
    ASSERT_EQ(registered(), std::vector<std::string>{});

    const std::string link = "vestral://install?model=a%20b&x=1";
    pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/bin/gio", "gio", "open", link.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails; _exit keeps the child from running the test process's exit
        // handlers, and 127 fails the status check below.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // gio may return before the program has run, so this polls for up to 400 × 25 ms, or 10
    // seconds.
    for (int i = 0; i < 400 && !std::filesystem::exists(received); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The leading 1 shows that the link was the sole argument; "%20" and "&" must arrive
    // unchanged.
    EXPECT_EQ(read_bytes(received), "1\n" + link + "\n");
}

// At start the running program becomes the handler; what stays another's is in the log.
TEST_F(LinkHandler, StartRegistersTheRunningProgramAndLogsWhatStays) {
    register_deep_link_handler();
    const std::filesystem::path entry = home_.path() / "data" / "applications" / "dev.vestral.desktop-handler.desktop";
    // The running program here is the test binary, so its path depends on the build folder; the
    // expected line is therefore quoted by the platform's own function.
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_NE(read_bytes(entry).find("\nExec=" + platform::desktop_exec_argument(program) + " %u\n"), std::string::npos);
    EXPECT_EQ(read_bytes(list_), "[Default Applications]\nx-scheme-handler/vestral=dev.vestral.desktop-handler.desktop;\n");
    // A registration with nothing to report must not even create the log.
    EXPECT_FALSE(std::filesystem::exists(home_ / "desktop.log"));

    // Replacing the default between the two calls makes the second one meet another application's
    // choice.
    write_bytes(list_, "[Default Applications]\nx-scheme-handler/vestral=other.desktop;\n");
    register_deep_link_handler();
    EXPECT_NE(read_bytes(home_ / "desktop.log")
                  .find(" startup: vestral: links: the default handler of x-scheme-handler/vestral stays other.desktop, "
                        "as the user set it\n"),
              std::string::npos);
}

}  // namespace
}  // namespace vestral::desktop
