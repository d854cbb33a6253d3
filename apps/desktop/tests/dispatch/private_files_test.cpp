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

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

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
        EXPECT_EQ(mode_of(home / w.file), 0600u) << w.file;
    }
    // So is every folder it had to make on the way.
    EXPECT_EQ(mode_of(home), 0700u);
    EXPECT_EQ(mode_of(home.parent_path()), 0700u);
}

}  // namespace
}  // namespace vestral::dispatch
