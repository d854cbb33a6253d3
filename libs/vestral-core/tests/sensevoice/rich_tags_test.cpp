/*
 * Checks that tags are split off only at the very start of a text.
 */
#include <gtest/gtest.h>

#include "models/sensevoice/rich_tags.h"

namespace vestral::models::sensevoice {
namespace {

TEST(SplitSenseVoiceRichTags, TakesOnlyTheLeadingTags) {
    struct Case {
        std::string_view text;
        SenseVoiceRichTags expected;
    };
    // The first four tags fill the named places and a fifth goes to the list in front. Whitespace
    // before the remaining text is dropped but kept behind it, and an unclosed tag stays text.
    const Case cases[] = {
        {"<|en|><|a|><|b|><|c|><|d|>  Hi ", {{"d"}, "en", "a", "b", "c", "Hi "}},
        {"<|en|><|NEUTRAL|><|Speech|><|withitn|>hello", {{}, "en", "NEUTRAL", "Speech", "withitn", "hello"}},
        {"<|en", {{}, {}, {}, {}, {}, "<|en"}},
        {"<||>x", {{}, "", {}, {}, {}, "x"}},
        {"x<|en|>", {{}, {}, {}, {}, {}, "x<|en|>"}},
        {"<|ja|> x <|en|>", {{}, "ja", {}, {}, {}, "x <|en|>"}},
        {"<|ja|>\u3000\u00A0ok", {{}, "ja", {}, {}, {}, "ok"}},
        {"<|a|><|b|", {{}, "a", {}, {}, {}, "<|b|"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_sensevoice_rich_tags(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace vestral::models::sensevoice
