// Files dragged onto a web view: a hover enters once until it leaves; the drop is announced once,
// with the file paths of the data seen for that drag, whether the data came while the pointer
// moved or only after the drop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "display_session.h"
#include "test_support.h"
#include "shell/webview/file_drop.h"
#include "shell/webview/gtk_shell.h"

namespace vestral::platform {
namespace {

using Paths = std::vector<std::string>;

// Both objects hold 0, so only pointer identity can tell two drags apart. The caller must keep its
// pointer while it makes another drag: a freed allocation could come back at the same address and
// pass for the old one.
FileDropTracker::Drag new_drag() { return std::make_shared<int>(0); }

TEST(FileDrop, PathsOfFileUrisOnly) {
    // Entries that are not file URIs are skipped one by one and do not spoil the rest of the list.
    // Percent escapes turn into raw bytes: %20 becomes a space, and %C3%A9 the two UTF-8 bytes c3
    // a9. The null pointer ends the array.
    const char* uris[] = {"file:///home/u/a%20b.wav", "https://example.com/x.wav", "file:///tmp/%C3%A9.mp3", "not a uri",
                          nullptr};
    EXPECT_EQ(file_paths_from_uris(uris), (Paths{"/home/u/a b.wav", "/tmp/\xc3\xa9.mp3"}));
    EXPECT_TRUE(file_paths_from_uris(nullptr).empty());
}

TEST(FileDrop, CopiedFilesFromEitherClipboardForm) {
    // The first line here is a verb, not a path, and must not show up in the result.
    EXPECT_EQ(file_paths_from_copied_text("copy\nfile:///home/u/a.wav\nfile:///home/u/b%20c.mp3"),
              (Paths{"/home/u/a.wav", "/home/u/b c.mp3"}));
    // This form is a URI list with CRLF line ends and # comment lines. A carriage return left on
    // would become the last character of the path.
    EXPECT_EQ(file_paths_from_copied_text("# from a browser\r\nhttps://example.com/x\r\nfile:///tmp/x.wav\r\n"),
              (Paths{"/tmp/x.wav"}));
    EXPECT_TRUE(file_paths_from_copied_text("cut\n").empty());
    EXPECT_TRUE(file_paths_from_copied_text("just some copied words").empty());
}

// A page can copy any file URIs it likes; only a file list another program holds is a paste.
TEST(FileDrop, FilesOnAClipboardTheApplicationHoldsAreNoPaste) {
    vestral::testing::ensure_gtk_display();
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    static const GtkTargetEntry kUris[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    ASSERT_TRUE(gtk_clipboard_set_with_data(
        clipboard, kUris, 1,
        [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
            static const gchar* const uris[] = {"file:///etc/hostname", nullptr};
            gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
        },
        nullptr, nullptr));
    auto shell = make_gtk_shell();
    // The clipboard does offer a URI list here, so the empty result comes from this process being
    // its owner.
    EXPECT_EQ(shell->clipboard_files(), Paths{});
    // The clipboard belongs to the whole process, so ownership is given up before other tests run.
    gtk_clipboard_clear(clipboard);
}

// The files another program copied are still pasted.
TEST(FileDrop, FilesAnotherProgramCopiedArePasted) {
    if (!std::filesystem::exists("/usr/bin/xclip")) {
        vestral::testing::missing_reference_tool("xclip");
        GTEST_SKIP() << "xclip is not installed";
    }
    vestral::testing::ensure_gtk_display();
    vestral::testing::TempDir dir;
    vestral::testing::write_bytes(dir / "uris", "file:///etc/hostname\n");
    const std::string input = (dir / "uris").string();
    std::vector<char*> argv;
    // -quiet keeps xclip in the foreground. Without it the process would fork and exit, and pid
    // would no longer name the one that holds the clipboard and has to be stopped.
    std::vector<std::string> args = {"xclip", "-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i", input};
    // argv points into the strings of args, so args must stay unchanged until the spawn is done.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, "/usr/bin/xclip", nullptr, nullptr, argv.data(), environ), 0);
    auto shell = make_gtk_shell();
    // xclip owns the clipboard a moment after it starts.
    Paths pasted;
    // Waits at most 500 x 20 ms, about 10 seconds plus the reads themselves, and stops at the
    // first list that is not empty.
    for (int i = 0; i < 500 && pasted.empty(); ++i) {
        pasted = shell->clipboard_files();
        if (pasted.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Compared only after the child is stopped and reaped, so a mismatch leaves no xclip behind.
    EXPECT_EQ(pasted, Paths{"/etc/hostname"});
}

TEST(FileDrop, AnnouncedOnceWithTheDataOfThatDrag) {
    FileDropTracker tracker;
    auto hovered = new_drag();
    EXPECT_EQ(tracker.data_received(hovered, {"/a"}), std::nullopt) << "dragging over records nothing";

    auto drag = new_drag();
    EXPECT_EQ(tracker.data_received(drag, {"/x", "/y", "/z"}), std::nullopt);
    // The paths came while the drag was still moving; the tracker held them and hands them over at
    // the drop.
    EXPECT_EQ(tracker.dropped(drag), (Paths{"/x", "/y", "/z"}));
    // The drop was already announced, so the same data arriving again must not announce it twice.
    EXPECT_EQ(tracker.data_received(drag, {"/x", "/y", "/z"}), std::nullopt) << "data asked again at the drop";

    auto late = new_drag();
    // Nothing is known about this drag yet, so the drop only leaves it waiting. The data that
    // follows completes it and carries the announcement.
    EXPECT_EQ(tracker.dropped(late), std::nullopt);
    EXPECT_EQ(tracker.data_received(late, {"/late"}), (Paths{"/late"}));

    auto text_only = new_drag();
    // Data for an older drag arrives just before a different one is dropped. It must not be
    // credited to the new drag.
    EXPECT_EQ(tracker.data_received(hovered, {"/stale"}), std::nullopt);
    EXPECT_EQ(tracker.dropped(text_only), std::nullopt) << "another drag's data is never used";
}

// A page may drag its own element with file URIs of its choosing onto a view: that is no drop.
TEST(FileDrop, ADragBegunInTheApplicationIsNeverAFileDrop) {
    using Source = FileDropTracker::Source;
    FileDropTracker tracker;
    auto early = new_drag();
    EXPECT_EQ(tracker.data_received(early, {"/home/u/.ssh/id_rsa"}, Source::Application), std::nullopt);
    EXPECT_EQ(tracker.dropped(early), std::nullopt) << "data seen while it moved";

    auto late = new_drag();
    EXPECT_EQ(tracker.dropped(late), std::nullopt);
    // The order is reversed here: the drop is already waiting for data, and the source alone keeps
    // it from being completed.
    EXPECT_EQ(tracker.data_received(late, {"/etc/shadow"}, Source::Application), std::nullopt) << "data asked at the drop";

    auto outside = new_drag();
    // The same tracker has just refused two drags, and a drag from outside is still announced.
    EXPECT_EQ(tracker.data_received(outside, {"/x.wav"}, Source::Outside), std::nullopt);
    EXPECT_EQ(tracker.dropped(outside), (Paths{"/x.wav"}));
}

TEST(FileDrop, HoverEntersOnceUntilItLeaves) {
    using Hover = FileDropTracker::Hover;
    FileDropTracker tracker;
    EXPECT_FALSE(tracker.left()) << "a leave with no drag inside is no news";

    auto drag = new_drag();
    EXPECT_EQ(tracker.moved(drag), Hover::Enter);
    EXPECT_EQ(tracker.moved(drag), Hover::Over);
    EXPECT_TRUE(tracker.left());
    EXPECT_FALSE(tracker.left());
    EXPECT_EQ(tracker.moved(drag), Hover::Enter) << "the same drag coming back enters again";

    auto next = new_drag();
    // Enter depends on which drag is moving, not just on whether something is inside.
    EXPECT_EQ(tracker.moved(next), Hover::Enter) << "a new drag enters without the old one leaving";
    EXPECT_EQ(tracker.data_received(next, {"/x"}), std::nullopt);
    // Leaving ends the hover but keeps the paths received for the drag; dropping them here would
    // lose the file drop below.
    EXPECT_TRUE(tracker.left());
    EXPECT_EQ(tracker.dropped(next), (Paths{"/x"})) << "the pointer leaves the view just before its drop";
}

}  // namespace
}  // namespace vestral::platform
