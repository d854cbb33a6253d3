#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_support.h"
#include "facility_harness.h"
#include "media_grants/media_grant_registry.h"
#include "shell/facilities/opener_facility.h"
#include "startup/media_host.h"

namespace vestral::testing {
namespace {

TEST(WindowFacility, ActsOnTheCallingWindowOnly) {
    FacilityHarness h;
    EXPECT_TRUE(h.call("plugin:window|minimize", "{}").ok());
    EXPECT_TRUE(h.call("plugin:window|toggle_maximize", R"({"label":"main"})").ok());
    EXPECT_TRUE(h.call("plugin:window|start_dragging", "{}").ok());
    EXPECT_TRUE(h.call("plugin:window|close", "{}").ok());
    EXPECT_EQ(h.call("plugin:window|is_maximized", "{}").answer->json, "true");
    EXPECT_TRUE(h.call("plugin:window|set_position", R"({"label":"live-overlay","value":{"Physical":{"x":1,"y":2}}})", "live-overlay").ok());
    const std::vector<std::string> steps{"minimize main", "toggle_maximize main", "start_dragging main", "close main",
                                         "set_position live-overlay"};
    EXPECT_EQ(h.windows->steps, steps);

    // No page moves, closes or reads another window, known or not.
    struct Case {
        const char* window;
        const char* command;
        const char* args;
        const char* named;
    };
    const Case others[] = {
        {"live-overlay", "plugin:window|set_position", R"({"label":"main","value":{"Physical":{"x":-9999,"y":0}}})", "main"},
        {"live-overlay", "plugin:window|outer_position", R"({"label":"main"})", "main"},
        {"main", "plugin:window|close", R"({"label":"live-overlay"})", "live-overlay"},
        {"main", "plugin:window|minimize", R"({"label":"dictation-overlay"})", "dictation-overlay"},
        {"main", "plugin:window|minimize", R"({"label":"settings"})", "settings"},
        {"main", "plugin:window|scale_factor", R"({"label":"nowhere"})", "nowhere"},
    };
    for (const Case& c : others) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        EXPECT_EQ(h.call(c.command, c.args, c.window).error(),
                  std::string("Command ") + c.command + " not allowed by ACL for window " + c.named);
    }
    EXPECT_EQ(h.windows->steps, steps);
    EXPECT_EQ(h.windows->windows["main"].position.x, 0);

    // A calling window that is gone is not found.
    h.windows->windows.erase("main");
    EXPECT_EQ(h.call("plugin:window|scale_factor", "{}").error(), "window not found");
}

TEST(WindowFacility, PositionsAreReadInPhysicalPixelsAndSetInEitherUnit) {
    FacilityHarness h;
    h.windows->windows["live-overlay"].scale = 2.0;
    EXPECT_EQ(h.call("plugin:window|scale_factor", "{}", "live-overlay").answer->json, "2.0");
    EXPECT_TRUE(h.call("plugin:window|set_position", R"({"value":{"Logical":{"x":10.5,"y":-20}}})", "live-overlay").ok());
    EXPECT_EQ(h.call("plugin:window|outer_position", "{}", "live-overlay").answer->json, R"({"x":21,"y":-40})");
    EXPECT_TRUE(h.call("plugin:window|set_position", R"({"value":{"Physical":{"x":7,"y":9}}})", "live-overlay").ok());
    EXPECT_EQ(h.call("plugin:window|outer_position", "{}", "live-overlay").answer->json, R"({"x":7,"y":9})");
    for (const char* bad : {R"({"value":{"x":1,"y":2}})", R"({"value":{"Logical":{"x":1e12,"y":0}}})",
                            R"({"value":{"Physical":{"x":1},"Logical":{"x":1,"y":1}}})"}) {
        EXPECT_FALSE(h.call("plugin:window|set_position", bad).ok()) << bad;
    }
    EXPECT_EQ(h.call("plugin:window|outer_position", "{}", "live-overlay").answer->json, R"({"x":7,"y":9})");
}

TEST(WindowFacility, ThemeIsSetOrHandedBackToTheSystem) {
    FacilityHarness h;
    EXPECT_TRUE(h.call("plugin:window|set_theme", R"({"value":"dark"})").ok());
    EXPECT_EQ(h.windows->windows["main"].theme, platform::WindowTheme::Dark);
    EXPECT_TRUE(h.call("plugin:window|set_theme", R"({"value":null})").ok());
    EXPECT_EQ(h.windows->windows["main"].theme, std::nullopt);
    EXPECT_FALSE(h.call("plugin:window|set_theme", R"({"value":"blue"})").ok());
}

TEST(OpenerFacility, OpensOnlyHttpsAddressesAsWritten) {
    FacilityHarness h;
    EXPECT_TRUE(h.call("plugin:opener|open_url", R"({"url":"https://vestral.example/licence"})").ok());
    for (const char* refused : {"http://vestral.example/", "mailto:a@b.example", "https:relative", "file:///etc/passwd",
                                " https://vestral.example/", "https://vestral.example/\n--help", "not a url"}) {
        SCOPED_TRACE(refused);
        json::Value args(json::Value::Object{{"url", json::Value(refused)}});
        EXPECT_EQ(h.call("plugin:opener|open_url", json::write(args)).error(), std::string("Not allowed to open url ") + refused);
    }
    EXPECT_EQ(h.opener->urls(), std::vector<std::string>{"https://vestral.example/licence"});
}

// A page that opens addresses and files in a loop runs out of openings, not the user's browser
// or the process's threads; each that ends gives its place back.
TEST(OpenerFacility, OpeningsAtOnceAreBounded) {
    FacilityHarness h;
    TempDir dir;
    ScopedEnv home("VESTRAL_HOME", dir.path().string());
    write_bytes(dir.path() / "desktop.log", "log");
    const std::string url = R"({"url":"https://vestral.example/"})";
    const std::string item = json::write(json::Value(json::Value::Object{{"path", json::Value((dir.path() / "desktop.log").string())}}));
    h.opener->hold(true);
    for (std::size_t i = 0; i < platform::kMaxOpenings; ++i) {
        EXPECT_TRUE(h.call(i % 2 == 0 ? "plugin:opener|open_url" : "plugin:opener|reveal_item_in_dir", i % 2 == 0 ? url : item, "main",
                           true, false)
                        .taken);
    }
    // Each held opening is inside the handler before the count is read at the end.
    const auto started = [&] { return h.opener->urls().size() + h.opener->revealed().size(); };
    for (int i = 0; i < 1000 && started() < platform::kMaxOpenings; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(started(), platform::kMaxOpenings);
    EXPECT_EQ(h.call("plugin:opener|open_url", url).error(), platform::kTooManyOpeningsText);
    EXPECT_EQ(h.call("plugin:opener|reveal_item_in_dir", item).error(), platform::kTooManyOpeningsText);
    h.opener->hold(false);
    // An opening gives its place back before it answers.
    ASSERT_TRUE(h.last_answer().has_value());
    EXPECT_TRUE(h.call("plugin:opener|open_url", url).ok());
    EXPECT_EQ(started(), platform::kMaxOpenings + 1);
}

TEST(OpenerFacility, RevealsOnlyExistingAbsolutePaths) {
    FacilityHarness h;
    TempDir dir;
    ScopedEnv home("VESTRAL_HOME", dir.path().string());
    const auto file = dir.path() / "transcript.txt";
    write_bytes(file, "x");
    json::Value args(json::Value::Object{{"path", json::Value(file.string())}});
    EXPECT_TRUE(h.call("plugin:opener|reveal_item_in_dir", json::write(args)).ok());
    EXPECT_EQ(h.opener->revealed(), std::vector<std::string>{file.string()});
    EXPECT_FALSE(h.call("plugin:opener|reveal_item_in_dir", R"({"path":"transcript.txt"})").ok());
    json::Value missing(json::Value::Object{{"path", json::Value((dir.path() / "gone.txt").string())}});
    EXPECT_FALSE(h.call("plugin:opener|reveal_item_in_dir", json::write(missing)).ok());
    EXPECT_EQ(h.opener->revealed().size(), 1u);
}

// The page names paths of its own choosing: only granted files and the application's folders are
// shown, and a refusal never tells whether the path exists.
TEST(OpenerFacility, RevealsGrantedFilesAndTheApplicationsFoldersOnly) {
    FacilityHarness h;
    h.app.states().manage<media_grants::MediaGrantRegistry>("grants");
    h.app.states().manage<desktop::MediaHost>("media", desktop::shell_media_host(h.app));
    TempDir app_home, elsewhere;
    ScopedEnv home("VESTRAL_HOME", app_home.path().string());
    const auto user = std::filesystem::canonical(elsewhere.path());
    write_bytes(user / "talk.wav", "RIFF");
    write_bytes(user / "letter.txt", "private");
    write_bytes(app_home.path() / "desktop.log", "log");
    const auto reveal = [&](const std::filesystem::path& p) {
        return h.call("plugin:opener|reveal_item_in_dir", json::write(json::Value(json::Value::Object{{"path", json::Value(p.string())}})));
    };
    const auto refused = [](const std::filesystem::path& p) {
        return "failed to reveal " + p.string() + ": not a granted file or a folder of the application";
    };

    for (const std::filesystem::path& p : {user / "letter.txt", user / "missing.txt", user / "talk.wav", std::filesystem::path("/etc/passwd"),
                                           app_home.path() / ".." / std::filesystem::path(elsewhere.path()).filename() / "letter.txt"}) {
        EXPECT_EQ(reveal(p).error(), refused(p));
    }
    h.dialogs->answer({(user / "talk.wav").string()});
    FacilityReply picked = h.call_app("pick_media_grant", R"({"extensions":["wav"],"title":"Choose","filterName":"Audio"})");
    ASSERT_TRUE(picked.ok()) << picked.error();
    EXPECT_TRUE(reveal(user / "talk.wav").ok());
    EXPECT_TRUE(reveal(app_home.path() / "desktop.log").ok());
    EXPECT_EQ(reveal(app_home.path() / "gone.log").error(), "failed to reveal " + (app_home.path() / "gone.log").string() + ": no such file or folder");
    EXPECT_EQ(h.opener->revealed(), (std::vector<std::string>{(user / "talk.wav").string(), (app_home.path() / "desktop.log").string()}));

    const std::string id = *picked.value().find("id")->as_string();
    ASSERT_TRUE(h.call_app("revoke_media_grant", R"({"grantId":")" + id + R"("})").ok());
    EXPECT_EQ(reveal(user / "talk.wav").error(), refused(user / "talk.wav"));
}

}  // namespace
}  // namespace vestral::testing
