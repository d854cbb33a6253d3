#include <gtest/gtest.h>

#include "facility_harness.h"
#include "shell/facilities/deep_link_facility.h"
#include "shell/facilities/event_facility.h"

namespace vestral::testing {
namespace {

TEST(FacilityRouter, AdmitsListedCommandsFromEveryWindowOfTheApplicationsPages) {
    FacilityHarness h;
    for (const char* window : {"main", "live-overlay", "dictation-overlay"}) {
        SCOPED_TRACE(window);
        FacilityReply r = h.call("plugin:window|is_maximized", "{}", window);
        ASSERT_TRUE(r.taken);
        EXPECT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(h.call("plugin:deep-link|get_current", "{}", window).ok());
        EXPECT_TRUE(h.call("plugin:event|emit_to", R"({"target":"main","event":"a/b","payload":1})", window).ok());
    }
}

TEST(FacilityRouter, RefusesWhatTheAllowListDoesNotGrant) {
    FacilityHarness h;
    struct Case {
        const char* command;
        const char* window;
        bool local;
    };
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
        ASSERT_TRUE(r.taken);
        EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
    EXPECT_TRUE(h.windows->steps.empty());
    EXPECT_TRUE(h.shell.emitted.empty());
}

TEST(FacilityRouter, LeavesApplicationCommandsToTheDispatcher) {
    FacilityHarness h;
    for (const char* name : {"desktop_log", "plugins", "Plugin:window|close"}) {
        EXPECT_FALSE(h.call(name, "{}", "main", false, false).taken) << name;
    }
}

TEST(EventFacility, EmitsToOneLabelOnly) {
    FacilityHarness h;
    EXPECT_TRUE(h.call("plugin:event|emit_to", R"({"target":"live-overlay","event":"vestral://live/x","payload":{"n":1}})").ok());
    EXPECT_TRUE(h.call("plugin:event|emit_to",
                       R"({"target":{"kind":"AnyLabel","label":"main"},"event":"vestral://live/float-close"})").ok());
    const std::vector<FakeWindowShell::Emitted> expected{{"live-overlay", "vestral://live/x", R"({"n":1})"},
                                                         {"main", "vestral://live/float-close", "null"}};
    EXPECT_EQ(h.shell.emitted, expected);

    EXPECT_EQ(h.call("plugin:event|emit_to", R"({"target":{"kind":"Any"},"event":"a"})").error(),
              "emit_to needs one window label as its target");
    EXPECT_EQ(h.call("plugin:event|emit_to", R"({"target":"main","event":"bad name"})").error(),
              "only alphanumeric, '-', '/', ':', '_' permitted for event names");
    EXPECT_EQ(h.call("plugin:event|emit_to", R"({"event":"a"})").error(),
              "invalid args `target` for command `plugin:event|emit_to`: command plugin:event|emit_to missing required key target");
    EXPECT_EQ(h.shell.emitted.size(), 2u);
}

TEST(EventFacility, ListenersAreKeptPerWindowAndTakenBackOnlyByTheirOwnWindow) {
    FacilityHarness h;
    auto& events = h.facilities->events();
    FacilityReply first = h.call("plugin:event|listen", R"({"event":"deeplink://install","target":{"kind":"Any"},"handler":7})");
    FacilityReply second = h.call("plugin:event|listen", R"({"event":"deeplink://install","handler":8})", "live-overlay");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first.value().as_number()->u64(), second.value().as_number()->u64());
    EXPECT_EQ(events.listener_count("main", "deeplink://install"), 1u);

    const std::string first_id = first.answer->json;
    // Another window's unlisten does nothing; the owner's removes it.
    EXPECT_TRUE(h.call("plugin:event|unlisten", R"({"event":"deeplink://install","eventId":)" + first_id + "}", "live-overlay").ok());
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
    for (std::size_t i = 0; i < platform::kMaxListenersPerWindow; ++i) {
        FacilityReply r = h.call("plugin:event|listen", listen);
        ASSERT_TRUE(r.ok()) << i << ": " << r.error();
        last_id = r.answer->json;
    }
    EXPECT_EQ(h.call("plugin:event|listen", listen).error(), platform::kTooManyListenersText);
    EXPECT_TRUE(h.call("plugin:event|listen", listen, "live-overlay").ok());
    EXPECT_TRUE(h.call("plugin:event|unlisten", R"({"event":"vestral://x","eventId":)" + last_id + "}").ok());
    EXPECT_TRUE(h.call("plugin:event|listen", listen).ok());
    EXPECT_EQ(h.call("plugin:event|listen", listen).error(), platform::kTooManyListenersText);
    EXPECT_EQ(h.facilities->events().listener_count("main", "vestral://x"), platform::kMaxListenersPerWindow);
}

TEST(DeepLinkFacility, CurrentLinkComesFromTheArgumentsThenFromEachArrival) {
    FacilityHarness none;
    EXPECT_EQ(none.call("plugin:deep-link|get_current", "{}").answer->json, "null");

    FacilityHarness h({"vestral-desktop", "--minimized", "vestral://install?model=a", "https://example.com/"});
    EXPECT_EQ(h.call("plugin:deep-link|get_current", "{}").answer->json, R"(["vestral://install?model=a"])");
    h.facilities->deep_link().set_current_from_event(R"(["https://x.test/","vestral://install?model=b"])");
    EXPECT_EQ(h.call("plugin:deep-link|get_current", "{}").answer->json, R"(["vestral://install?model=b"])");
    // Nothing of the scheme, or a payload that is not a list of texts, keeps the current link.
    h.facilities->deep_link().set_current_from_event(R"(["https://x.test/"])");
    h.facilities->deep_link().set_current_from_event(R"({"url":"vestral://install?model=c"})");
    EXPECT_EQ(h.call("plugin:deep-link|get_current", "{}").answer->json, R"(["vestral://install?model=b"])");
}

}  // namespace
}  // namespace vestral::testing
