#include "records/text_sanitizers.h"

#include <gtest/gtest.h>

namespace vestral::desktop {
namespace {

TEST(TextSanitizers, CutThenReplace) {
    std::string line = "a\tb" + std::string(297, 'x');
    const std::string kept = collect_limited_chars(line, 240);
    EXPECT_EQ(kept, "a b" + std::string(237, 'x'));
    // The limit counts characters, not bytes; replaced characters count too.
    EXPECT_EQ(collect_limited_chars("\xC3\xA9\xC3\xA9\n\xC3\xA9", 3), "\xC3\xA9\xC3\xA9 ");
    EXPECT_EQ(collect_limited_chars("abc", 0), "");
    EXPECT_EQ(collect_limited_chars("ab\xC2\x85", 10), "ab ");
    EXPECT_EQ(collect_limited_chars("a\tb\nc\x7f" "d", 10), "a b c d");
    EXPECT_EQ(collect_limited_chars("\xc2\x85x\xc2\xa0", 10), " x\xc2\xa0");  // U+0085 is a control, U+00A0 not
    EXPECT_EQ(collect_limited_chars("\xe4\xbd\xa0\xe5\xa5\xbd\xe5\x90\x97", 2), "\xe4\xbd\xa0\xe5\xa5\xbd");
    EXPECT_EQ(control_to_space("a\r\nb\x7F" "c"), "a  b c");
}

// A byte that starts no valid sequence is one character of its own: it never swallows the bytes
// after it, so a line break behind it is still replaced and limits still count it once.
TEST(TextSanitizers, StrayByteIsOneCharacter) {
    EXPECT_EQ(collect_limited_chars("\xE0\n", 10), "\xE0 ");
    EXPECT_EQ(collect_limited_chars("\xF0" "abc", 2), "\xF0" "a");
    EXPECT_EQ(control_to_space("\xC2\r\n"), "\xC2  ");
    EXPECT_EQ(dash_token("\xE9\xA9" "a"), "--a");
    EXPECT_EQ(dash_token("\x80" "b"), "-b");
}

TEST(TextSanitizers, StripControlKeepBreaks) {
    EXPECT_EQ(strip_control_keep_breaks("a\r\nb\tc\x01\x7F" "d\xC2\x85" "e\xC2\x9F\xC2\xA0"), "a\r\nb\tcde\xC2\xA0");
}

TEST(TextSanitizers, Tokens) {
    EXPECT_EQ(log_token("main entry!", 64), "mainentry");
    EXPECT_EQ(log_token(std::string(100, '!') + std::string(70, 'a'), 64), std::string(64, 'a'));
    EXPECT_EQ(log_token("setup_begin-2", 5), "setup");
    EXPECT_EQ(log_token("!!!ab-c_d\xc3\xa9", 3), "ab-");
    EXPECT_EQ(log_model_token("a:b.c", 200), "a:b.c");
    EXPECT_EQ(alnum_token("t-a_r.g!z", 16), "targz");
    EXPECT_EQ(log_model_token("org/whisper large:v3.q8_0", 200), "orgwhisperlarge:v3.q8_0");
    EXPECT_EQ(alnum_token("mp3", 16), "mp3");
    EXPECT_EQ(alnum_token("..m.p3", 16), "mp3");
    EXPECT_EQ(alnum_token("\xC3\xA9t\xC3\xA9", 16), "t");
    EXPECT_EQ(alnum_token("\xC1\xA1" "b", 16), "b");  // an overlong 'a' is two stray bytes, no letter
    EXPECT_EQ(dash_token("my talk/part 2"), "my-talk-part-2");
    EXPECT_EQ(dash_token("caf\xC3\xA9"), "caf-");
    EXPECT_EQ(dash_token("Team sync #3"), "Team-sync--3");
    EXPECT_EQ(dash_token("\xE4\xBC\x9A\xE8\xAE\xAE 1"), "---1");
    EXPECT_EQ(dash_token(""), "");
    EXPECT_EQ(dash_token("../x"), "---x");
    EXPECT_EQ(quoted_string_escape("a\"b\\c\r\nd"), "a\\\"b\\\\cd");
}

}  // namespace
}  // namespace vestral::desktop
