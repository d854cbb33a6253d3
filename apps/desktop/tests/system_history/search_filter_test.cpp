/*
 * Runs a search string through query preparation and the record filter against one record, so an
 * expectation reads as kept or dropped, and checks the Unicode lower-casing that the match relies
 * on.
 */
#include <gtest/gtest.h>

#include "system_text_history/search_filter.h"

namespace vestral::system_text_history {
namespace {

using desktop::SystemTextHistoryRecord;

SystemTextHistoryRecord with(std::string source, std::string model, std::string language, std::string text) {
    return {"apple-file-x", 1, std::move(model), 1, std::move(source), std::move(language), std::move(text)};
}

bool matches(const std::string& search, const SystemTextHistoryRecord& record) {
    auto query = prepare_search_query(search);
    EXPECT_TRUE(query) << search;
    return filter_system_text_history_records({record}, *query).size() == 1;
}

TEST(SystemHistorySearch, PlainSubstringsOfEachLowerCasedField) {
    const auto r = with("notes.wav", "whisper", "en", "Un été chaud, hello  world");
    struct Case {
        const char* search;
        bool kept;
    };
    // The text holds two spaces between hello and world, so the search with one space misses. "en
    // whisper" misses because the words sit in two different fields, and a search of nothing but
    // white space, U+3000 included, keeps the record.
    const Case cases[] = {
        {"", true}, {" \t\u3000", true}, {"ÉTÉ", true}, {"NOTES.", true}, {"en whisper", false}, {"hello world", false},
        {"hello  world", true},
        // Pattern characters are text: none matches here, and none breaks the search.
        {"%", false}, {"_", false}, {".*", false}, {"' OR 1=1 --", false}, {"[a-z]", false}, {"\\", false},
    };
    for (const Case& c : cases) EXPECT_EQ(matches(c.search, r), c.kept) << c.search;
    EXPECT_TRUE(matches("100%", with("s", "m", "l", "done 100% now")));
    // Composed and decomposed accents stay different text.
    EXPECT_FALSE(matches("e\u0301", with("s", "m", "l", "été")));
}

TEST(SystemHistorySearch, FullLowerCaseMappingsWithFinalSigma) {
    EXPECT_EQ(unicode_lowercase("İ"), "i\u0307");
    EXPECT_EQ(unicode_lowercase("ΟΔΟΣ"), "οδος");
    // A sigma that ends a word becomes ς, but σ inside ΟΔΟΣΤΡΩΜΑ, so the shorter word is not found
    // there.
    EXPECT_FALSE(matches("ΟΔΟΣ", with("s", "m", "l", "ΟΔΟΣΤΡΩΜΑ")));
    EXPECT_TRUE(matches("ΟΔΟΣ", with("s", "m", "l", "Η ΟΔΟΣ ΕΙΝΑΙ")));
}

}  // namespace
}  // namespace vestral::system_text_history
