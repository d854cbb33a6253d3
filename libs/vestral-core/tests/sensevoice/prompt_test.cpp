/*
 * Checks how a requested language turns into the four row numbers of the prompt, and which
 * language is reported once a result is in. Both tests work from plain values and need no model.
 */
#include <gtest/gtest.h>

#include "models/sensevoice/prompt.h"

namespace vestral::models::sensevoice {
namespace {

TEST(SenseVoicePrompt, LanguageRowsAndRefusals) {
    struct Case {
        std::optional<std::string_view> language;
        std::string expected_language;
        std::uint32_t row;  // 99: refused with expected_language
    };
    // Blank input, here including the wide space U+3000, counts as no request and gives "auto".
    // Otherwise the name is trimmed and lower-cased before lookup, so " EN " becomes "en" and row
    // 4. A refusal carries the lower-cased name, also for a non-ASCII letter.
    const Case cases[] = {
        {std::nullopt, "auto", 0}, {"", "auto", 0},     {" \t\u3000", "auto", 0}, {"auto", "auto", 0}, {"zh", "zh", 3},
        {" EN ", "en", 4},         {"yue", "yue", 7},   {"Ja", "ja", 11},         {"ko", "ko", 12},    {"English", "english", 99},
        {"fr", "fr", 99},          {"\u00C9N", "\u00E9n", 99},
    };
    for (const auto& c : cases) {
        auto p = resolve_sensevoice_prompt(c.language, true);
        if (c.row == 99) {
            ASSERT_FALSE(p) << c.expected_language;
            EXPECT_EQ(p.error(), c.expected_language);
            continue;
        }
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->language, c.expected_language);
        EXPECT_EQ(p->rows, (std::array<std::uint32_t, 4>{c.row, 1, 2, 14}));
    }
    EXPECT_EQ(resolve_sensevoice_prompt("en", false)->rows[3], 15u);
    EXPECT_EQ(sensevoice_language_refusal("english"), "language english is not a language this SenseVoice model supports");
}

TEST(SenseVoicePrompt, ReportedLanguage) {
    EXPECT_EQ(sensevoice_result_language("auto", "en"), "en");
    EXPECT_EQ(sensevoice_result_language("auto", "yue"), "yue");
    // Under "auto" the tag "nospeech" names no language, so nothing is reported, while an explicit
    // request wins over a differing tag.
    EXPECT_EQ(sensevoice_result_language("auto", "nospeech"), std::nullopt);
    EXPECT_EQ(sensevoice_result_language("auto", std::nullopt), std::nullopt);
    EXPECT_EQ(sensevoice_result_language("ja", "en"), "ja");
    EXPECT_EQ(sensevoice_result_language("ja", std::nullopt), "ja");
}

}  // namespace
}  // namespace vestral::models::sensevoice
