#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../shell_facilities/facility_harness.h"
#include "shell/facilities/deep_link_events.h"
#include "startup/deep_links.h"
#include "startup/desktop_states.h"
#include "test_support.h"

namespace vestral::desktop {
namespace {

using Ids = std::vector<std::string>;

// Identifiers come out in link order, across all arguments, and decoded but otherwise as written:
// padding and "/../a" pass through, so whoever uses them can't take them for file names.
TEST(InstallLinks, ModelIdentifiersOfInstallLinksOnly) {
    struct Case {
        Ids args;
        Ids ids;
    };
    // In the first case "x=1" is another key and "model=" is empty, which leaves a and b. Scheme
    // and host match in any letter case, while "models" is not "model". "vestral:install" lacks
    // the "//" and so names no host. Port 65536 is above the largest port, 65535, and voids its
    // link; 8080 is allowed and ignored.
    const Case cases[] = {
        {{"vestral://install?model=a&x=1&model=&model=b"}, {"a", "b"}},
        {{"VESTRAL://INSTALL?model=x"}, {"x"}},
        {{"vestral://other?model=x", "vestral://install?models=x", "https://install?model=x"}, {}},
        {{"vestral-desktop", "--minimized", "vestral://install?model=whisper%2Dsmall+v2"}, {"whisper-small v2"}},
        {{"vestral://install?model=%20padded%20"}, {" padded "}},
        {{"not a url", "", "vestral:install?model=a"}, {}},
        // Escapes that spell no UTF-8 decode to U+FFFD; raw bytes that are not text are no link.
        {{"vestral://install?model=%FFx&model=%C3%A9&model=%2F..%2Fa"}, {"\xEF\xBF\xBDx", "\xC3\xA9", "/../a"}},
        {{"vestral://install?model=\xFF", "vestral://install?model=ok"}, {"ok"}},
        // A link the standard parser refuses carries nothing; tabs and line breaks are not part of it.
        {{"vestral://install:x?model=a", "vestral://install:65536?model=b", "vestral://install:8080?model=c"}, {"c"}},
        {{"vestral://inst\tall?mo\nd\rel=a"}, {"a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(install_link_model_ids(c.args), c.ids) << c.args.back();
}

// A link a page or another program made up cannot make the application hold or announce without bound.
TEST(InstallLinks, IdentifiersAndTheirNumberAreBounded) {
    // Exactly at the limit is accepted. The identifier one byte longer is dropped whole, not
    // shortened, and the one after it still counts.
    const std::string longest(kMaxInstallModelIdBytes, 'm');
    EXPECT_EQ(install_link_model_ids({"vestral://install?model=" + longest + "x&model=" + longest}), Ids{longest});
    // Forty identifiers, m0 to m39, in one link. The first sixteen are kept, up to m15, and the
    // bound spans all arguments, so the second link's "later" finds no room.
    std::string many = "vestral://install?";
    for (int i = 0; i < 40; ++i) many += "model=m" + std::to_string(i) + "&";
    const Ids ids = install_link_model_ids({many, "vestral://install?model=later"});
    ASSERT_EQ(ids.size(), kMaxInstallModels);
    EXPECT_EQ(ids.front(), "m0");
    EXPECT_EQ(ids.back(), "m15");
}

// Delivery as wired at start-up: the deep-link facility's listeners are the current link of the
// shell's facilities, then the application's delivery.
class DeepLinkDelivery : public ::testing::Test {
protected:
    // The buffer is registered before the listener, so it is there by the time a delivery can
    // arrive.
    DeepLinkDelivery() {
        h.app.states().manage<DeepLinkBuffer>("vestral_desktop::DeepLinkBuffer");
        h.app.states().get<DeepLinkFacility>().listen(
            [this](std::string_view payload) { on_deep_link_urls(h.app, payload); });
    }
    // The facility's current link as JSON text: an array of URLs, or "null" before any link came.
    std::string current_link() { return h.call("plugin:deep-link|get_current", "{}").answer->json; }

    testing::FacilityHarness h;
    // Has to stand before env: members are initialised in declaration order, and env reads this
    // path.
    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv env{"VESTRAL_HOME", home.path().string()};
};

// Each delivery carries 3 x 6 + 1 = 19 identifiers and nothing is taken between the five. The
// bound must hold for what piles up in the buffer, not just for a single link list.
TEST_F(DeepLinkDelivery, WhatWaitsForTheFrontEndIsBounded) {
    std::string many = R"([")";
    for (int i = 0; i < 3; ++i) {
        many += "vestral://install?model=a" + std::to_string(i) + "&model=b" + std::to_string(i) + "&model=c" + std::to_string(i) +
                "&model=d" + std::to_string(i) + "&model=e" + std::to_string(i) + "&model=f" + std::to_string(i) + R"(",")";
    }
    many += R"(vestral://install?model=last"])";
    for (int delivery = 0; delivery < 5; ++delivery) on_deep_link_urls(h.app, many);
    auto taken = h.call_app("take_pending_deep_link", "{}");
    ASSERT_TRUE(taken.answer);
    const json::Value value = taken.value();
    const json::Value::Array* ids = value.as_array();
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(ids->size(), kMaxInstallModels);
}

// Taking does two things: it empties the buffer, so a second take gives "[]", and it switches
// later deliveries from waiting to being emitted at once.
TEST_F(DeepLinkDelivery, BufferedUntilTakenThenEmittedOnce) {
    deliver_deep_links(h.app, {"whisper-small"});
    EXPECT_TRUE(h.shell.emitted.empty());
    auto first = h.call_app("take_pending_deep_link", "{}");
    ASSERT_TRUE(first.answer);
    EXPECT_EQ(first.answer->json, R"(["whisper-small"])");
    EXPECT_EQ(h.call_app("take_pending_deep_link", "{}").answer->json, "[]");

    // Blanks after the closing bracket are accepted; other text there makes the payload malformed.
    on_deep_link_urls(h.app, R"(["vestral://install?model=a&model=b"]  )");
    ASSERT_EQ(h.shell.emitted.size(), 1u);
    EXPECT_EQ(h.shell.emitted[0].target, "*");
    EXPECT_EQ(h.shell.emitted[0].event, "deeplink://install");
    EXPECT_EQ(h.shell.emitted[0].payload, R"(["a","b"])");
}

TEST_F(DeepLinkDelivery, MalformedEventPayloadsAreIgnored) {
    // Taking first switches delivery to events. Without it a wrongly accepted payload would sit in
    // the buffer and the check for no events would pass regardless.
    take_pending_deep_link(h.app.states().get<DeepLinkBuffer>());
    // In turn: text after the array, a bare string, an element that is no string, a URL without a
    // scheme, and an object.
    for (const char* payload : {R"(["vestral://install?model=a"] x)", R"("vestral://install?model=a")", R"([5])",
                                R"(["no scheme"])", "{}"}) {
        on_deep_link_urls(h.app, payload);
    }
    EXPECT_TRUE(h.shell.emitted.empty());
}

// A launch argument that is not UTF-8 cannot make the page lose the launch's other links.
TEST_F(DeepLinkDelivery, SecondLaunchBytesThatAreNoTextLeaveTheOtherLinks) {
    // The raw byte FF makes the first link no text, so it is dropped. "%FF" in the second is plain
    // ASCII: the current link keeps it as written, and it becomes U+FFFD only when the identifier
    // is decoded.
    on_second_instance(h.app, {"vestral-desktop", "vestral://install?model=\xFF", "vestral://install?model=%FF&model=m"});
    EXPECT_EQ(current_link(), R"(["vestral://install?model=%FF&model=m"])");
    auto taken = h.call_app("take_pending_deep_link", "{}");
    ASSERT_TRUE(taken.answer);
    EXPECT_EQ(taken.answer->json, "[\"\xEF\xBF\xBD\",\"m\"]");
}

// A second launch acts on the window even when it brings no link. An existing window is shown,
// unminimized and focused; a missing one is recreated first and then needs no unminimizing.
TEST_F(DeepLinkDelivery, SecondLaunchLogsBringsForwardAndDelivers) {
    on_second_instance(h.app, {});
    EXPECT_EQ(h.shell.steps, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    std::string log = vestral::testing::read_bytes(home / "desktop.log");
    EXPECT_NE(log.find("dictation: second launch attempt blocked by single-instance"), std::string::npos);

    h.shell.windows.erase("main");
    h.shell.steps.clear();
    on_second_instance(h.app, {"vestral-desktop", "vestral://install?model=m"});
    EXPECT_EQ(h.shell.steps, (std::vector<std::string>{"recreate main", "show main", "focus main"}));
    // Nobody has taken anything yet in this test, so the link waits in the buffer although the
    // window was just rebuilt.
    EXPECT_EQ(take_pending_deep_link(h.app.states().get<DeepLinkBuffer>()), (Ids{"m"}));
    log = vestral::testing::read_bytes(home / "desktop.log");
    EXPECT_NE(log.find("dictation: recreated main window after second launch found it missing"), std::string::npos);
}

// The attempt to recreate is still recorded as a step, but without a configuration no window
// results, so showing and focusing are skipped and a different log line is written.
TEST_F(DeepLinkDelivery, SecondLaunchWithoutAMainWindowConfigurationBuildsNothing) {
    h.shell.windows.erase("main");
    h.shell.configured.erase("main");
    on_second_instance(h.app, {});
    EXPECT_EQ(h.shell.steps, (std::vector<std::string>{"recreate main"}));
    EXPECT_FALSE(h.shell.has_window("main"));
    std::string log = vestral::testing::read_bytes(home / "desktop.log");
    EXPECT_NE(log.find("dictation: second launch found no main window and no config to rebuild it from"), std::string::npos);
    EXPECT_EQ(log.find("dictation: recreated main window"), std::string::npos);
}

// The facility keeps the vestral links of a launch, in their original spelling, as the current
// link and leaves the https one out. One launch must reach the page once, though both the facility
// and the application's listener handle it.
TEST_F(DeepLinkDelivery, SecondLaunchLinksBecomeTheCurrentLinkAndAreDeliveredOnce) {
    EXPECT_EQ(current_link(), "null");
    on_second_instance(h.app, {"vestral-desktop", "https://example.com/", "vestral://install?model=m"});
    EXPECT_EQ(current_link(), R"(["vestral://install?model=m"])");
    EXPECT_EQ(take_pending_deep_link(h.app.states().get<DeepLinkBuffer>()), (Ids{"m"}));

    on_second_instance(h.app, {"vestral-desktop", "VESTRAL://INSTALL?model=n&model=o"});
    EXPECT_EQ(current_link(), R"(["VESTRAL://INSTALL?model=n&model=o"])");
    const std::vector<testing::FakeWindowShell::Emitted> announced{{"*", "deeplink://install", R"(["n","o"])"}};
    EXPECT_EQ(h.shell.emitted, announced);

    // A launch without links neither clears the current link nor announces the old one again.
    on_second_instance(h.app, {"vestral-desktop"});
    EXPECT_EQ(current_link(), R"(["VESTRAL://INSTALL?model=n&model=o"])");
    EXPECT_EQ(h.shell.emitted, announced);
}

}  // namespace
}  // namespace vestral::desktop
