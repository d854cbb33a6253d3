/*
 * Checks which window may call which shell command, which events may pass between windows, and how
 * long listeners and the current deep link last. The grant table is asked directly through
 * check_shell_command; the other tests send commands through a FacilityHarness as a window's page
 * would and compare the reply text. A refusal is an error reply, so tests also look at what the
 * harness's fakes recorded to see that nothing ran. Calls that name no window come from "main".
 * Every test that needs a harness builds its own, so no listener, link or emitted event carries
 * over.
 */
#include <gtest/gtest.h>

#include "facility_harness.h"
#include "manifest/permissions.h"
#include "shell/facilities/deep_link_facility.h"
#include "shell/facilities/event_facility.h"

namespace vestral::testing {
namespace {

// Each window gets what its own page calls: the overlays their events, the live panel its
// position (its drag on Windows); everything else is the main window's.
TEST(FacilityRouter, EachWindowIsGrantedWhatItsOwnPageCalls) {
    // One command with the answer expected for each of the three windows, so a grant that is too
    // wide fails just as a missing one does.
    struct Grant {
        const char* command;
        bool main, live, dictation;
    };
    const Grant grants[] = {
        {"plugin:deep-link|get_current", true, false, false},  {"plugin:dialog|message", true, false, false},
        {"plugin:dialog|open", true, false, false},            {"plugin:dialog|save", true, false, false},
        {"plugin:event|emit_to", true, true, true},            {"plugin:event|listen", true, true, true},
        {"plugin:event|unlisten", true, true, true},           {"plugin:fs|read_file", true, false, false},
        {"plugin:fs|stat", true, false, false},                {"plugin:fs|write_text_file", true, false, false},
        {"plugin:http|fetch", true, false, false},             {"plugin:http|fetch_cancel", true, false, false},
        {"plugin:http|fetch_cancel_body", true, false, false}, {"plugin:http|fetch_read_body", true, false, false},
        {"plugin:http|fetch_send", true, false, false},        {"plugin:opener|open_url", true, false, false},
        {"plugin:opener|reveal_item_in_dir", true, false, false}, {"plugin:window|close", true, false, false},
        {"plugin:window|is_maximized", true, false, false},    {"plugin:window|minimize", true, false, false},
        {"plugin:window|outer_position", true, true, false},   {"plugin:window|scale_factor", true, true, false},
        {"plugin:window|set_position", true, true, false},     {"plugin:window|set_theme", true, false, false},
        {"plugin:window|start_dragging", true, false, false},  {"plugin:window|toggle_maximize", true, false, false},
    };
    for (const Grant& g : grants) {
        // The first element spells out std::pair so that the list's element type can be deduced;
        // the two braced ones after it convert to that type.
        for (auto [window, granted] : {std::pair{"main", g.main}, {"live-overlay", g.live}, {"dictation-overlay", g.dictation}}) {
            SCOPED_TRACE(std::string(g.command) + " from " + window);
            auto scope = manifest::check_shell_command(g.command, window, true);
            // Both outcomes are folded into one string, so a single comparison checks the decision
            // and the exact refusal text: "plugin:fs|stat" from "live-overlay" has to give
            // "Command plugin:fs|stat not allowed by ACL".
            EXPECT_EQ(scope ? std::string("granted") : scope.error(),
                      granted ? std::string("granted") : std::string("Command ") + g.command + " not allowed by ACL");
        }
    }
}

// The current deep link may carry an install link or a token: the overlays cannot read it, nor
// open, pick, read or reveal anything; nothing runs for them.
TEST(FacilityRouter, OverlaysReadNoDeepLinkAndReachNoDialogFileOrOpener) {
    // The link is among the program's arguments, so there is one to read while the overlays are
    // refused; the last check of this test reads it from the main window.
    FacilityHarness h({"vestral-desktop", "vestral://install?model=a"});
    const std::pair<const char*, const char*> calls[] = {
        {"plugin:deep-link|get_current", "{}"},
        {"plugin:dialog|open", "{}"},
        {"plugin:dialog|message", R"({"message":"m"})"},
        {"plugin:fs|stat", R"({"path":"/etc/passwd"})"},
        {"plugin:opener|open_url", R"({"url":"https://vestral.example/"})"},
        {"plugin:opener|reveal_item_in_dir", R"({"path":"/tmp"})"},
        {"plugin:window|close", "{}"},
    };
    for (const char* window : {"live-overlay", "dictation-overlay"}) {
        for (auto [command, args] : calls) {
            SCOPED_TRACE(std::string(command) + " from " + window);
            EXPECT_EQ(h.call(command, args, window).error(), std::string("Command ") + command + " not allowed by ACL");
        }
    }
    // The error text alone would not show that a command was stopped before it acted. These
    // records cover both overlays and all the calls above.
    EXPECT_TRUE(h.dialogs->shown().empty());
    EXPECT_TRUE(h.opener->urls().empty());
    EXPECT_TRUE(h.opener->revealed().empty());
    EXPECT_TRUE(h.windows->steps.empty());
    EXPECT_EQ(h.call("plugin:deep-link|get_current", "{}").answer->json, R"(["vestral://install?model=a"])");
}

TEST(FacilityRouter, RefusesWhatTheAllowListDoesNotGrant) {
    FacilityHarness h;
    struct Case {
        const char* command;
        const char* window;
        bool local;
    };
    // The cases fail for different reasons: a command that is not granted although others of its
    // plugin are, a plugin with no grant at all, a name that differs only in case (Window), an
    // unknown window label, a page that is not local, and a bare prefix with no command.
    // "plugin:window|close" is granted to a local page in "main", so in its two rows only the
    // label or the local flag makes the difference.
    const Case cases[] = {
        {"plugin:event|emit", "main", true},          {"plugin:window|set_size", "live-overlay", true},
        {"plugin:window|hide", "main", true},         {"plugin:window|show", "dictation-overlay", true},
        {"plugin:window|create", "main", true},       {"plugin:autostart|enable", "main", true},
        {"plugin:updater|check", "main", true},       {"plugin:global-shortcut|register", "main", true},
        {"plugin:fs|remove", "main", true},           {"plugin:Window|close", "main", true},
        {"plugin:window|close", "settings", true},    {"plugin:window|close", "main", false},
        {"plugin:", "main", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        FacilityReply r = h.call(c.command, "{}", c.window, c.local);
        // A refused command still counts as taken, even the bare "plugin:", so it is answered here
        // and not left to the application's dispatcher.
        ASSERT_TRUE(r.taken);
        EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
    EXPECT_TRUE(h.windows->steps.empty());
    EXPECT_TRUE(h.shell.emitted.empty());
}

TEST(FacilityRouter, LeavesApplicationCommandsToTheDispatcher) {
    FacilityHarness h;
    // The prefix has to match exactly, colon and case included: "plugins" lacks the colon and
    // "Plugin:" has a capital, so neither is taken.
    for (const char* name : {"desktop_log", "plugins", "Plugin:window|close"}) {
        EXPECT_FALSE(h.call(name, "{}", "main", false, false).taken) << name;
    }
}

TEST(EventFacility, EmitsToOneLabelOnly) {
    FacilityHarness h;
    // The target may be a plain label or an object of kind AnyLabel; both forms lead to one
    // window.
    EXPECT_TRUE(h.call("plugin:event|emit_to", R"({"target":"live-overlay","event":"vestral://live/float","payload":{"n":1}})").ok());
    EXPECT_TRUE(h.call("plugin:event|emit_to",
                       R"({"target":{"kind":"AnyLabel","label":"main"},"event":"vestral://live/float-close"})", "live-overlay").ok());
    // The second call gave no payload, and its listener is handed the JSON text null.
    const std::vector<FakeWindowShell::Emitted> expected{{"live-overlay", "vestral://live/float", R"({"n":1})"},
                                                         {"main", "vestral://live/float-close", "null"}};
    EXPECT_EQ(h.shell.emitted, expected);

    // Kind Any names no single window, so it is an error here, although listen accepts the same
    // target.
    EXPECT_EQ(h.call("plugin:event|emit_to", R"({"target":{"kind":"Any"},"event":"a"})").error(),
              "emit_to needs one window label as its target");
    EXPECT_EQ(h.call("plugin:event|emit_to", R"({"target":"main","event":"bad name"})").error(),
              "only alphanumeric, '-', '/', ':', '_' permitted for event names");
    EXPECT_EQ(h.call("plugin:event|emit_to", R"({"event":"a"})").error(),
              "invalid args `target` for command `plugin:event|emit_to`: command plugin:event|emit_to missing required key target");
    // Still the two events from the start: none of the three failed calls emitted anything.
    EXPECT_EQ(h.shell.emitted.size(), 2u);
}

// A page sends only what the windows exchange, each event between its own two windows: an
// overlay cannot pose as the shell (a dictation shortcut starts the microphone, an install link
// a download) or reach the other overlay.
TEST(EventFacility, PagesSendOnlyTheEventsTheyExchange) {
    FacilityHarness h;
    struct Case {
        const char* from;
        const char* to;
        const char* event;
        bool sent;
    };
    const Case cases[] = {
        {"main", "dictation-overlay", "vestral://overlay/theme", true},
        {"main", "live-overlay", "vestral://overlay/theme", true},
        {"main", "dictation-overlay", "vestral://dictation/bubble", true},
        {"main", "live-overlay", "vestral://live/float", true},
        {"dictation-overlay", "main", "vestral://overlay/theme-request", true},
        {"live-overlay", "main", "vestral://overlay/theme-request", true},
        {"live-overlay", "main", "vestral://live/float-close", true},
        {"live-overlay", "main", "vestral://dictation/shortcut", false},
        {"dictation-overlay", "main", "deeplink://install", false},
        {"live-overlay", "main", "vestral://navigate", false},
        {"dictation-overlay", "main", "vestral://live/float-close", false},
        {"live-overlay", "dictation-overlay", "vestral://dictation/bubble", false},
        {"main", "live-overlay", "vestral://dictation/bubble", false},
        {"main", "main", "vestral://overlay/theme-request", false},
        {"main", "main", "vestral://close-behavior/undecided", false},
    };
    std::vector<FakeWindowShell::Emitted> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " " + c.event);
        const std::string args = std::string(R"({"target":")") + c.to + R"(","event":")" + c.event + R"(","payload":{}})";
        FacilityReply r = h.call("plugin:event|emit_to", args, c.from);
        if (c.sent) {
            EXPECT_TRUE(r.ok()) << r.error();
            // Filled in the order of the cases, so the comparison after the loop checks the order
            // of delivery and also that no refused event slipped through.
            expected.push_back({c.to, c.event, "{}"});
        } else {
            // This text names the event and the receiver too, unlike the refusal of a whole
            // command.
            EXPECT_EQ(r.error(), std::string("Command plugin:event|emit_to not allowed by ACL for event ") + c.event + " to " + c.to);
        }
    }
    EXPECT_EQ(h.shell.emitted, expected);
}

TEST(EventFacility, ListenersAreKeptPerWindowAndTakenBackOnlyByTheirOwnWindow) {
    FacilityHarness h;
    auto& events = h.facilities->events();
    // The target may be given as Any or left out; either way the listener is counted for the
    // window that called.
    FacilityReply first = h.call("plugin:event|listen", R"({"event":"deeplink://install","target":{"kind":"Any"},"handler":7})");
    FacilityReply second = h.call("plugin:event|listen", R"({"event":"deeplink://install","handler":8})", "live-overlay");
    ASSERT_TRUE(first.ok() && second.ok());
    // Ids differ across windows too, so an id used from the wrong window cannot match a listener
    // of that window by chance.
    EXPECT_NE(first.value().as_number()->u64(), second.value().as_number()->u64());
    EXPECT_EQ(events.listener_count("main", "deeplink://install"), 1u);

    // The reply to listen is the bare id as JSON, so its text can be placed directly into the
    // eventId argument.
    const std::string first_id = first.answer->json;
    // Another window's unlisten does nothing; the owner's removes it.
    EXPECT_TRUE(h.call("plugin:event|unlisten", R"({"event":"deeplink://install","eventId":)" + first_id + "}", "live-overlay").ok());
    // The foreign unlisten was answered with success, so only the count shows that it removed
    // nothing.
    EXPECT_EQ(events.listener_count("main", "deeplink://install"), 1u);
    EXPECT_TRUE(h.call("plugin:event|unlisten", R"({"event":"deeplink://install","eventId":)" + first_id + "}").ok());
    EXPECT_EQ(events.listener_count("main", "deeplink://install"), 0u);
    EXPECT_EQ(events.listener_count("live-overlay", "deeplink://install"), 1u);

    EXPECT_EQ(h.call("plugin:event|listen", R"({"event":"a b","handler":1})").error(),
              "only alphanumeric, '-', '/', ':', '_' permitted for event names");
}

// A page that listens and never unlistens runs out of listeners, in its own window only.
TEST(EventFacility, ListenersOfAWindowAreBounded) {
    FacilityHarness h;
    const std::string listen = R"({"event":"vestral://x","handler":1})";
    std::string last_id;
    // Fills the main window exactly to its limit. The last id is kept so that one place can be
    // freed later.
    for (std::size_t i = 0; i < platform::kMaxListenersPerWindow; ++i) {
        FacilityReply r = h.call("plugin:event|listen", listen);
        ASSERT_TRUE(r.ok()) << i << ": " << r.error();
        last_id = r.answer->json;
    }
    EXPECT_EQ(h.call("plugin:event|listen", listen).error(), platform::kTooManyListenersText);
    // The limit is counted per window: the live overlay can still listen while main is full.
    EXPECT_TRUE(h.call("plugin:event|listen", listen, "live-overlay").ok());
    // One unlisten frees one place and no more: the next listen succeeds, the one after it is
    // refused, and the count is back at the limit.
    EXPECT_TRUE(h.call("plugin:event|unlisten", R"({"event":"vestral://x","eventId":)" + last_id + "}").ok());
    EXPECT_TRUE(h.call("plugin:event|listen", listen).ok());
    EXPECT_EQ(h.call("plugin:event|listen", listen).error(), platform::kTooManyListenersText);
    EXPECT_EQ(h.facilities->events().listener_count("main", "vestral://x"), platform::kMaxListenersPerWindow);
}

// A page never unlistens when it goes (a reload): its listeners go with it, so a page reloaded
// again and again listens as its first one did. The other windows keep theirs.
TEST(EventFacility, APageThatEndsTakesItsListenersWithIt) {
    FacilityHarness h;
    auto& events = h.facilities->events();
    const std::string listen = R"({"event":"vestral://x","handler":1})";
    // Registered before the first page ends, so that the check after the loop can show that ending
    // main's pages left this one alone.
    ASSERT_TRUE(h.call("plugin:event|listen", listen, "live-overlay").ok());
    for (int page = 0; page < 40; ++page) {
        // Over the loop this makes 40 times 40, or 1600, listens from one window. No page
        // unlistens, so without page_ended they would pile up against the window's limit.
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(h.call("plugin:event|listen", listen).ok()) << "page " << page;
        EXPECT_EQ(events.listener_count("main", "vestral://x"), 40u);
        h.facilities->page_ended("main");
        EXPECT_EQ(events.listener_count("main", "vestral://x"), 0u);
    }
    EXPECT_EQ(events.listener_count("live-overlay", "vestral://x"), 1u);
}

TEST(DeepLinkFacility, CurrentLinkComesFromTheArgumentsThenFromEachArrival) {
    FacilityHarness none;
    // With no link among the arguments the answer is null, not an empty list.
    EXPECT_EQ(none.call("plugin:deep-link|get_current", "{}").answer->json, "null");

    // Only the argument with the application's scheme becomes the current link; the program name,
    // the flag and the https address are passed over.
    FacilityHarness h({"vestral-desktop", "--minimized", "vestral://install?model=a", "https://example.com/"});
    EXPECT_EQ(h.call("plugin:deep-link|get_current", "{}").answer->json, R"(["vestral://install?model=a"])");
    // The payload is a JSON list, filtered in the same way as the arguments. The link found
    // replaces the earlier one and is not added to it.
    h.facilities->deep_link().set_current_from_event(R"(["https://x.test/","vestral://install?model=b"])");
    EXPECT_EQ(h.call("plugin:deep-link|get_current", "{}").answer->json, R"(["vestral://install?model=b"])");
    // Nothing of the scheme, or a payload that is not a list of texts, keeps the current link.
    h.facilities->deep_link().set_current_from_event(R"(["https://x.test/"])");
    // This payload does hold a link of the right scheme, but inside an object instead of a list,
    // so the link ending in b stays current.
    h.facilities->deep_link().set_current_from_event(R"({"url":"vestral://install?model=c"})");
    EXPECT_EQ(h.call("plugin:deep-link|get_current", "{}").answer->json, R"(["vestral://install?model=b"])");
}

}  // namespace
}  // namespace vestral::testing
