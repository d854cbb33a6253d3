// What the application keeps of the user's (settings, dictated text, choices, configuration, its
// log) is readable by the user alone, whatever the umask it was started with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "invoke_harness.h"
#include "system_text_history/history_store.h"
#include "test_support.h"

namespace vestral::dispatch {
namespace {

namespace fs = std::filesystem;

class OpenUmask {
public:
    OpenUmask() : previous_(::umask(022)) {}
    ~OpenUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(PrivateFiles, TheApplicationsOwnFilesAndHomeAreTheUsersAlone) {
    OpenUmask open;
    vestral::testing::TempDir dir;
    const fs::path home = dir.path() / "fresh" / "home";
    vestral::testing::ScopedEnv home_env("VESTRAL_HOME", home.string());
    testing::InvokeHarness h;
    h.app.states().manage<system_text_history::SystemTextHistoryStore>("store");
    struct Write {
        const char* command;
        const char* args;
        const char* file;
    };
    for (const Write& w : std::initializer_list<Write>{
             {"desktop_local_settings_set", R"({"key":"vestral-locale","value":"en"})", "desktop-local-settings.json"},
             {"system_text_history_create", R"({"request":{"requestId":"a","sourceName":"Dictation","language":"en","text":"my words"}})",
              "system-text-history.v1.json"},
             {"desktop_set_close_behavior", R"({"behavior":"minimize"})", "close-behavior"},
             {"daemon_set_download_source", R"({"source":"mirror"})", "config.json"},
             {"desktop_log", R"({"message":"hello"})", "desktop.log"}}) {
        auto out = h.call(w.command, w.args);
        ASSERT_TRUE(out.answer && out.answer->ok) << w.command << ": " << (out.answer ? out.answer->json : "(no answer)");
        EXPECT_EQ(fs::status(home / w.file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << w.file;
    }
    // So is every folder it had to make on the way.
    EXPECT_EQ(fs::status(home).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(home.parent_path()).permissions(), fs::perms::owner_all);
}

}  // namespace
}  // namespace vestral::dispatch
