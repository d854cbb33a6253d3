#include <gtest/gtest.h>

#include "desktop_log/log_sanitize.h"
#include "desktop_log/request_context.h"

namespace vestral::desktop_log {
namespace {

TEST(LogSanitize, LimitsCountCharactersAndControlsBecomeSpaces) {
    EXPECT_EQ(collect_limited_chars("a\tb\nc\x7f" "d", 10), "a b c d");
    EXPECT_EQ(collect_limited_chars("\xc2\x85x\xc2\xa0", 10), " x\xc2\xa0");  // U+0085 is a control, U+00A0 not
    EXPECT_EQ(collect_limited_chars("\xe4\xbd\xa0\xe5\xa5\xbd\xe5\x90\x97", 2), "\xe4\xbd\xa0\xe5\xa5\xbd");
    EXPECT_EQ(collect_limited_chars(std::string(300, 'x'), 240), std::string(240, 'x'));
    EXPECT_EQ(sanitize_log_field("\n  spaced \xe3\x80\x80", 200), "spaced");  // U+3000 is white space
    EXPECT_EQ(sanitize_log_field("   ", 200), "");
}

TEST(LogSanitize, FiltersCountKeptCharacters) {
    EXPECT_EQ(collect_identifier_chars("app start!", 64), "appstart");
    EXPECT_EQ(collect_identifier_chars("!!!ab-c_d\xc3\xa9", 3), "ab-");
    EXPECT_EQ(collect_model_chars("whisper-large q5_0/x", 200), "whisper-largeq5_0x");
    EXPECT_EQ(collect_model_chars("a:b.c", 200), "a:b.c");
    EXPECT_EQ(collect_alphanumeric_chars("t-a_r.g!z", 16), "targz");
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
