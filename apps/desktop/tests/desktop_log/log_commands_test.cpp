#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "desktop_log/log_commands.h"
#include "desktop_log/stage_record.h"
#include "test_support.h"
#include "text_patterns.h"

namespace vestral::commands {
namespace {

using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;

class FakeMemory final : public platform::MemoryStatus {
public:
    explicit FakeMemory(std::optional<uint64_t> available) : available_(available) {}
    std::optional<uint64_t> total_physical_bytes() const override { return std::nullopt; }
    std::optional<uint64_t> available_physical_bytes() const override { return available_; }

private:
    std::optional<uint64_t> available_;
};

// The messages of desktop.log, timestamps checked and removed.
std::vector<std::string> logged_messages(const std::filesystem::path& home) {
    const std::string line_shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)$)");
    std::vector<std::string> out;
    std::istringstream lines(read_bytes(home / "desktop.log"));
    for (std::string line; std::getline(lines, line);) {
        const auto m = testing::match_whole(line, line_shape);
        EXPECT_TRUE(m) << line;
        out.push_back(m ? m->str(1) : std::string());
    }
    return out;
}

class LogCommandsTest : public ::testing::Test {
protected:
    TempDir home_;
    ScopedEnv env_{"VESTRAL_HOME", home_.path().string()};
};

TEST_F(LogCommandsTest, FrontendLinesAreCutCleanedAndRedacted) {
    desktop_log(std::string(300, 'x'));
    desktop_log("a\tb\nc");
    desktop_log("     ");
    desktop_log("saving to /home/alice/notes with token=abcdefgh");
    // The secret straddles the 240-character limit: nothing of it may remain.
    desktop_log(std::string(230, '.') + " api_key=0123456789abcdef");
    EXPECT_EQ(logged_messages(home_.path()),
              (std::vector<std::string>{"frontend: " + std::string(240, 'x'), "frontend: a b c", "frontend: ",
                                        "frontend: saving to ~/notes with token= [redacted]",
                                        "frontend: " + std::string(230, '.') + " api_key="}));
}

TEST_F(LogCommandsTest, UiErrorLinesCarryAvailableMemory) {
    log_ui_error("  settings\n", "boom", std::string(2100, 'd'), FakeMemory(3ull << 30));
    log_ui_error("s", "m", "", FakeMemory(std::nullopt));
    log_ui_error("s", "m", "", FakeMemory(0));
    EXPECT_EQ(logged_messages(home_.path()),
              (std::vector<std::string>{
                  "ui_error: source=settings message=boom diagnostic=" + std::string(2000, 'd') + " ram_available_mib=3072",
                  "ui_error: source=s message=m diagnostic= ram_available_mib=unknown",
                  "ui_error: source=s message=m diagnostic= ram_available_mib=unknown"}));
}

TEST_F(LogCommandsTest, UiErrorLinesAreRedacted) {
    log_ui_error("/home/alice/app", "Authorization: Bearer abc.def.ghi",
                 R"(request {"api_key":"sk-0123456789"} token=abcdefgh)", FakeMemory(std::nullopt));
    EXPECT_EQ(logged_messages(home_.path()),
              (std::vector<std::string>{R"(ui_error: source=~/app message=Authorization: [redacted] )"
                                        R"(diagnostic=request {"api_key": "[redacted]"} token= [redacted] ram_available_mib=unknown)"}));
    EXPECT_EQ(std::filesystem::status(home_.path() / "desktop.log").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(LogCommandsTest, StageAndRequestLinesFilterFrontendValues) {
    desktop_log_stage("app start!", "ready");
    desktop_log_stage("!!", "");
    log_request_context(" dictation ", "whisper-large q5_0/x", "accelerated");
    const auto messages = logged_messages(home_.path());
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_TRUE(testing::match_whole(messages[0], R"(stage: appstart stage=ready t_ms=\d+)")) << messages[0];
    EXPECT_TRUE(testing::match_whole(messages[1], R"(stage:  stage= t_ms=\d+)")) << messages[1];
    EXPECT_EQ(messages[2], "request: feature=dictation model=whisper-largeq5_0x execution_target=accelerated");
}

TEST_F(LogCommandsTest, FirstStageRecordOfTheProcessStartsTheClock) {
    // A fresh process, so this record is its first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            desktop_log::log_startup_stage("app", "main_entry");
            const auto messages = logged_messages(home_.path());
            std::exit(messages == std::vector<std::string>{"stage: app stage=main_entry t_ms=0"} ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LogCommandsWithoutHome, WriteNothingAnywhere) {
    TempDir cwd;
    const auto saved_cwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());  // a relative fallback would land here
    ScopedEnv no_home("VESTRAL_HOME", std::nullopt);
    ScopedEnv empty_profile("HOME", "");
    desktop_log("x");
    log_ui_error("s", "m", "d", FakeMemory(1));
    desktop_log_stage("a", "b");
    log_request_context("live", "m", "cpu");
    std::filesystem::current_path(saved_cwd);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

}  // namespace
}  // namespace vestral::commands
