#include <gtest/gtest.h>

#include "desktop_log/log_sanitize.h"
#include "desktop_log/request_context.h"

namespace vestral::desktop_log {
namespace {

TEST(LogSanitize, CutThenTrimmed) {
    EXPECT_EQ(sanitize_log_field(" \tab\x01" "c", 5), "ab");
    EXPECT_EQ(sanitize_log_field("\n  spaced \xe3\x80\x80", 200), "spaced");  // U+3000 is white space
    EXPECT_EQ(sanitize_log_field("   ", 200), "");
}

TEST(LogSanitize, AllowedValuesAreExact) {
    EXPECT_EQ(pick_allowed_value("  dictation\t", {"transcribe", "dictation"}), "dictation");
    EXPECT_EQ(pick_allowed_value("Dictation", {"transcribe", "dictation"}), "unknown");
    EXPECT_EQ(pick_allowed_value("", {"transcribe"}), "unknown");
}

TEST(RequestContext, BuildsTheLine) {
    const struct {
        const char* feature;
        const char* model;
        const char* target;
        std::optional<uint64_t> size;
        std::optional<std::string_view> ext;
        const char* line;
    } cases[] = {
        {" dictation ", "whisper-large q5_0/x", "cpu", std::nullopt, std::nullopt,
         "request: feature=dictation model=whisper-largeq5_0x execution_target=cpu"},
        {"Dictation", "m", "GPU", std::nullopt, std::nullopt, "request: feature=unknown model=m execution_target=unknown"},
        {"transcribe", "m", "auto", 1234, ".MP3", "request: feature=transcribe model=m execution_target=auto size_bytes=1234 ext=mp3"},
        {"transcribe", "m", "auto", 0, "..wav", "request: feature=transcribe model=m execution_target=auto size_bytes=0 ext=wav"},
        {"live", "m", "accelerated", std::nullopt, " tar.gz ", "request: feature=live model=m execution_target=accelerated ext=targz"},
        {"live", "m", "auto", std::nullopt, "...", "request: feature=live model=m execution_target=auto"},
        {"live", "m", "auto", std::nullopt, "!!", "request: feature=live model=m execution_target=auto"},
        {"live", "", "auto", std::nullopt, "abcdefghijklmnopqrstuvwxyz",
         "request: feature=live model= execution_target=auto ext=abcdefghijklmnop"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_request_context_line(c.feature, c.model, c.target, c.size, c.ext), c.line);
    }
}

}  // namespace
}  // namespace vestral::desktop_log
