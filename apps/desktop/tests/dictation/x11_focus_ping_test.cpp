// The ping asking the focused application whether it read its keys, on a real X server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>

#include "platform/linux/x11_focus_ping.h"
#include "x11_session.h"

// After the project's headers: Xlib's macros (Bool, None) would rewrite them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vestral::dictation {
namespace {

using Clock = std::chrono::steady_clock;

// Asks the application of `window` and waits for its answer, with the root window watched meanwhile.
platform::PingAnswer caught_up(Display* display, Window window, Clock::time_point deadline) {
    const long before = platform::watch_answers(display);
    const std::optional<platform::Ping> ping = platform::ask_ping(display, window);
    const platform::PingAnswer answer = ping ? platform::await_answer(display, *ping, deadline) : platform::PingAnswer::NotAsked;
    platform::unwatch_answers(display, before);
    return answer;
}

class X11FocusPingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensure_x_session(); }
    void SetUp() override {
        ASSERT_NE(pinger_, nullptr);
        ASSERT_NE(app_, nullptr);
    }
    void TearDown() override {
        if (app_ != nullptr) XCloseDisplay(app_);
        if (pinger_ != nullptr) XCloseDisplay(pinger_);
    }

    // A window that takes pings, focused, of this process when `own`; nobody reads its events.
    Window focus_window(bool own) {
        const Window w = XCreateSimpleWindow(app_, DefaultRootWindow(app_), 0, 0, 50, 50, 0, 0, 0);
        Atom ping = XInternAtom(app_, "_NET_WM_PING", False);
        XSetWMProtocols(app_, w, &ping, 1);
        const long pid = ::getpid();
        if (own) {
            XChangeProperty(app_, w, XInternAtom(app_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&pid), 1);
        }
        XMapWindow(app_, w);
        XSync(app_, False);
        XSetInputFocus(app_, w, RevertToParent, CurrentTime);
        XSync(app_, False);
        return w;
    }

    Display* pinger_ = XOpenDisplay(nullptr);
    Display* app_ = XOpenDisplay(nullptr);
};

// Asked from the main thread, which would answer for our own windows, asking would only wait.
TEST_F(X11FocusPingTest, OurOwnWindowIsNotAsked) {
    const Window w = focus_window(true);
    EXPECT_EQ(caught_up(pinger_, w, Clock::now() + std::chrono::milliseconds(300)), platform::PingAnswer::NotAsked);
    XSync(app_, False);
    XEvent ev;
    EXPECT_FALSE(XCheckTypedWindowEvent(app_, w, ClientMessage, &ev));
}

// Typing runs off the main thread, whose event loop reads our windows' keys meanwhile: asked
// from there, our own window is asked too.
TEST_F(X11FocusPingTest, OurOwnWindowIsAskedFromAnotherThread) {
    const Window w = focus_window(true);
    std::async(std::launch::async, [&] {
        return caught_up(pinger_, w, Clock::now() + std::chrono::milliseconds(100));
    }).wait();
    // The server has taken the ping before the application's round trip reads its queue.
    XSync(pinger_, False);
    XSync(app_, False);
    XEvent ev;
    EXPECT_TRUE(XCheckTypedWindowEvent(app_, w, ClientMessage, &ev));
}

// Once the loop of our own windows has ended (typing still running at exit), nobody would answer.
TEST_F(X11FocusPingTest, OurOwnWindowIsNotAskedOnceItsLoopHasEnded) {
    const Window w = focus_window(true);
    platform::set_own_event_loop_running(false);
    const platform::PingAnswer answer = std::async(std::launch::async, [&] {
        return caught_up(pinger_, w, Clock::now() + std::chrono::milliseconds(300));
    }).get();
    platform::set_own_event_loop_running(true);
    EXPECT_EQ(answer, platform::PingAnswer::NotAsked);
    XSync(app_, False);
    XEvent ev;
    EXPECT_FALSE(XCheckTypedWindowEvent(app_, w, ClientMessage, &ev));
}

// A ping our own window was asked as the loop ends is given up on, long before its deadline: it
// could never be answered, which says nothing of whether the window answers.
TEST_F(X11FocusPingTest, APingOfOurOwnWindowEndsWithItsLoop) {
    const Window w = focus_window(true);
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    auto asking = std::async(std::launch::async, [&] { return caught_up(pinger_, w, deadline); });
    XEvent ev;
    for (const auto end = Clock::now() + std::chrono::seconds(10); !XCheckTypedWindowEvent(app_, w, ClientMessage, &ev) && Clock::now() < end;) {
        ::usleep(10000);
    }
    platform::set_own_event_loop_running(false);
    const platform::PingAnswer answer = asking.get();
    const bool before_deadline = Clock::now() < deadline;
    platform::set_own_event_loop_running(true);
    EXPECT_EQ(answer, platform::PingAnswer::NotAsked);
    EXPECT_TRUE(before_deadline);
}

// Another application's window is asked; the connection watches the root window as it did.
TEST_F(X11FocusPingTest, AnotherWindowIsAskedAndTheRootIsWatchedAsBefore) {
    const Window root = DefaultRootWindow(pinger_);
    XSelectInput(pinger_, root, PropertyChangeMask);
    const Window w = focus_window(false);
    EXPECT_EQ(caught_up(pinger_, w, Clock::now() + std::chrono::milliseconds(100)), platform::PingAnswer::Unanswered);
    XSync(pinger_, False);
    XSync(app_, False);
    XEvent ev;
    EXPECT_TRUE(XCheckTypedWindowEvent(app_, w, ClientMessage, &ev));
    XWindowAttributes after{};
    ASSERT_NE(XGetWindowAttributes(pinger_, root, &after), 0);
    EXPECT_EQ(after.your_event_mask, PropertyChangeMask);
}

}  // namespace
}  // namespace vestral::dictation
