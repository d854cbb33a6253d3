// Errors the X server reports on our connections because of another client (a requestor window
// that closed, a key another client grabbed): the process goes on and the operation says what
// happened, in a process without GTK (Xlib's own handler would end it) and in one with it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_global_shortcuts.h"
#include "x11_session.h"

// After the project's headers: Xlib's macros (Bool, None) would rewrite them.
#include <X11/Xlib.h>

namespace vestral::dictation {
namespace {

class X11ErrorTest : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { testing::ensure_x_session(); }
    void SetUp() override {
        if (GetParam()) vestral::testing::ensure_gtk_display();
    }
};

// Another application asking for the clipboard's form `target`, through a window of its own.
// It stays connected until the checks after its window closed are done: the server gives the
// window ids of a client that left to the next one to connect (xclip), where a late answer to
// the closed window would land.
class Requestor {
public:
    Requestor() : d_(XOpenDisplay(nullptr)) {
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d_, window_, PropertyChangeMask);
        property_ = XInternAtom(d_, "ASKED", False);
    }
    ~Requestor() { XCloseDisplay(d_); }
    Requestor(const Requestor&) = delete;
    Requestor& operator=(const Requestor&) = delete;

    void ask(const std::string& target) {
        XConvertSelection(d_, XInternAtom(d_, "CLIPBOARD", False), XInternAtom(d_, target.c_str(), False), property_, window_, CurrentTime);
    }
    // Whether the answer came, as the start of a transfer in parts.
    bool answered_in_parts() {
        XEvent ev{};
        for (int i = 0; i < 2500 && !XCheckTypedWindowEvent(d_, window_, SelectionNotify, &ev); ++i) ::usleep(2000);
        if (ev.type != SelectionNotify || ev.xselection.property == None) return false;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d_, window_, property_, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data);
        if (data != nullptr) XFree(data);
        return type == XInternAtom(d_, "INCR", False);
    }
    // Runs `before` and closes the window while the server listens to this client alone: the
    // owner's answer to what `before` asked reaches the server only once the window is gone.
    template <class Before>
    void close_right_after(Before before) {
        XGrabServer(d_);
        before();
        XDestroyWindow(d_, window_);
        XUngrabServer(d_);
        XSync(d_, False);
    }
    // Deleting the property asks for the next part.
    void take_part() { XDeleteProperty(d_, window_, property_); }

private:
    Display* d_;
    Window window_ = 0;
    Atom property_ = None;
};

// The window that asked is gone when the answer comes: nobody took the text, and the clipboard
// goes on serving it.
TEST_P(X11ErrorTest, AnAnswerToAClosedWindowIsNotTakenForAPaste) {
    auto clipboard = platform::X11Clipboard::open();
    ASSERT_TRUE(clipboard);
    auto hold = clipboard->set_text("dictated");
    ASSERT_TRUE(hold);
    Requestor gone;
    gone.close_right_after([&] { gone.ask("UTF8_STRING"); });
    // Asked after it, so answered after it; a list of forms is no paste.
    ASSERT_NE(testing::clipboard_now("TARGETS"), "");
    EXPECT_FALSE(clipboard->wait_taken(*hold, std::chrono::milliseconds(0)));
    EXPECT_EQ(testing::clipboard_now(), "dictated");
    EXPECT_TRUE(clipboard->wait_taken(*hold, std::chrono::seconds(2)));
}

// A window that closes as it asks for the next part of a large text: the text still comes whole
// to the next application.
TEST_P(X11ErrorTest, AWindowClosedInATransferInPartsEndsOnlyThatTransfer) {
    auto clipboard = platform::X11Clipboard::open();
    ASSERT_TRUE(clipboard);
    std::string text(1u << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(clipboard->set_text(text));
    Requestor gone;
    gone.ask("UTF8_STRING");
    ASSERT_TRUE(gone.answered_in_parts());
    gone.close_right_after([&] { gone.take_part(); });
    const std::string again = testing::clipboard_now();
    EXPECT_EQ(again.size(), text.size());
    EXPECT_TRUE(again == text);
}

// A window that closes while a large text goes to it in parts (or before it was answered) takes
// no more of it: what the transfer kept is let go, even once the clipboard holds another text.
TEST_P(X11ErrorTest, ATransferInPartsToAClosedWindowIsLetGo) {
    const struct {
        const char* name;
        bool closed_before_the_answer;
    } cases[] = {{"closed after the answer", false}, {"closed before the answer", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clipboard = platform::X11Clipboard::open();
        ASSERT_TRUE(clipboard);
        const std::size_t before = testing::resident_bytes();
        // Larger than blocks the allocator keeps for reuse: freed, it leaves the process.
        ASSERT_TRUE(clipboard->set_content({{{"UTF8_STRING", "UTF8_STRING", 8, std::string(64u << 20, 'q')}}}));
        Requestor gone;
        if (c.closed_before_the_answer) {
            gone.close_right_after([&] { gone.ask("UTF8_STRING"); });
        } else {
            gone.ask("UTF8_STRING");
            ASSERT_TRUE(gone.answered_in_parts());
            gone.close_right_after([] {});
        }
        ASSERT_TRUE(clipboard->set_text("small"));
        // Asked after the window closed, so answered after the clipboard heard of it.
        ASSERT_EQ(testing::clipboard_now(), "small");
        EXPECT_LT(testing::resident_bytes(), before + (32u << 20));
    }
}

// A shortcut another client grabbed is refused, and is the shortcuts' once that client lets go.
TEST_P(X11ErrorTest, AShortcutAnotherClientGrabbedIsRefused) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, 'd'), ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    platform::X11GlobalShortcuts shortcuts;
    auto refused = shortcuts.register_shortcut("Ctrl+Shift+D", [](bool) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "shortcut Ctrl+Shift+D is held by another application");
    EXPECT_FALSE(shortcuts.is_registered("Ctrl+Shift+D"));
    XUngrabKey(other, AnyKey, AnyModifier, DefaultRootWindow(other));
    XCloseDisplay(other);
    EXPECT_TRUE(shortcuts.register_shortcut("Ctrl+Shift+D", [](bool) {}));
    EXPECT_TRUE(shortcuts.is_registered("Ctrl+Shift+D"));
}

INSTANTIATE_TEST_SUITE_P(Processes, X11ErrorTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "WithGtk" : "WithoutGtk"; });

}  // namespace
}  // namespace vestral::dictation
