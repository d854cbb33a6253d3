/*
 * Covers the built-in series table, the two ways of matching names against it, and the checks made
 * when a table is built from a document. find_catalog_series wants the exact spelling, while
 * same_catalog_series forgives letter case and surrounding blanks. The builder returns either a
 * table or one error text, and the cases pin that text.
 */
#include <gtest/gtest.h>

#include "catalog_series/catalog_series.h"

namespace vestral::catalog_series {
namespace {

TEST(CatalogSeries, BuiltInTableInFamilyOrder) {
    const auto table = catalog_series_table();
    std::vector<std::string> families;
    for (const auto& e : table) families.push_back(e.family);
    // The comparison covers order as well as content, so a new family must be added here at its
    // sorted place.
    EXPECT_EQ(families, (std::vector<std::string>{"cohere", "moonshine", "qwen", "whisper", "xasr-zipformer"}));
    EXPECT_EQ(find_catalog_series("whisper")->default_size, "small");
    EXPECT_EQ(find_catalog_series("qwen")->default_size, "0.6b");
    EXPECT_EQ(find_catalog_series("whisper")->member_sizes.size(), 10u);
    EXPECT_TRUE(catalog_series_document().find("\r\n") != std::string_view::npos);
    // The first line feed must be the one in the first CRLF pair, so no bare line feed comes
    // before it.
    EXPECT_EQ(catalog_series_document().find("\n"), catalog_series_document().find("\r\n") + 1);
}

TEST(CatalogSeries, Lookups) {
    struct Case {
        std::string name;
        std::string family;  // empty: not found
    };
    // Lookup neither trims nor folds case: " qwen3" and "Qwen3" both miss, though "qwen3-asr" is
    // found.
    const std::vector<Case> cases = {
        {"qwen3-asr", "qwen"}, {"qwen-asr", "qwen"}, {" qwen3", ""}, {" whisper", ""}, {"Qwen3", ""},  {"x-asr", "xasr-zipformer"},
        {"xasr", "xasr-zipformer"}, {"xasr-zipformer", "xasr-zipformer"}, {"zipformer", ""},     {"Whisper", ""},
        {"cohere-transcribe", "cohere"}, {"", ""},
    };
    for (const auto& c : cases) {
        const auto* entry = find_catalog_series(c.name);
        // A miss is turned into an empty string so that it can be compared with the empty family
        // in the table.
        EXPECT_EQ(entry ? entry->family : "", c.family) << c.name;
    }
    struct Pair {
        std::string a, b;
        bool same;
    };
    // Names outside the table can still be the same, as "FOO" and "foo" are. The family name
    // "qwen" is not taken for its alias "qwen3", and a model id such as "whisper-small" is not
    // taken for its series.
    const std::vector<Pair> pairs = {
        {"Qwen3", "qwen3", true},     {"cohere", "cohere-transcribe", true}, {" cohere ", "cohere-transcribe", true},
        {"whisper", "moonshine", false}, {"foo", "bar", false},              {"FOO", "foo", true},
        {"whisper", "whisper-small", false}, {"QWEN3", "qwen", false},
    };
    for (const auto& p : pairs) EXPECT_EQ(same_catalog_series(p.a, p.b), p.same) << p.a << " / " << p.b;
}

TEST(CatalogSeries, BuildStopsOnMalformedDocuments) {
    struct Case {
        std::string document;
        std::string expected;  // empty: accepted
    };
    const std::string parse = "catalog series taxonomy must parse: ";
    // The default size must equal a member size character for character: " 1b " fails against "1b"
    // but passes against " 1b ". That accepted document also shows that an unknown key is ignored.
    // A value of blanks alone counts as empty.
    const std::vector<Case> cases = {
        {"[a]\naliases = [\"a\"]\nmember_sizes = [\"1b\"]\ndefault_size = \" 1b \"\n",
         "catalog series 'a' default_size must be a member size"},
        {"[a]\naliases = [\"a\"]\nmember_sizes = [\" 1b \"]\ndefault_size = \" 1b \"\nextra = 1\n", ""},
        {"[a]\naliases = [\"a\"]\nmember_sizes = []\ndefault_size = \"1b\"\n", "catalog series 'a' default_size must be a member size"},
        {"[a]\naliases = [\"a\", \" \"]\nmember_sizes = [\"1b\"]\ndefault_size = \"1b\"\n",
         "catalog series 'a' aliases must not contain empty values"},
        {"[a]\naliases = [\"a\"]\nmember_sizes = [\"1b\", \"\"]\ndefault_size = \"1b\"\n",
         "catalog series 'a' member_sizes must not contain empty values"},
        {"[\" \"]\naliases = [\"a\"]\nmember_sizes = [\"1b\"]\ndefault_size = \"1b\"\n", "catalog series family must not be empty"},
        {"[a]\naliases = [\"a\"]\nmember_sizes = [\"1b\"]\n", parse + "series 'a' needs the string 'default_size'"},
        {"[a]\naliases = \"a\"\nmember_sizes = [\"1b\"]\ndefault_size = \"1b\"\n", parse + "series 'a' needs the string list 'aliases'"},
    };
    for (const auto& c : cases) {
        auto table = build_catalog_series_table(c.document);
        if (c.expected.empty()) {
            ASSERT_TRUE(table) << table.error();
            // The accepted size keeps its blanks, so the builder checks values without trimming
            // what it stores.
            EXPECT_EQ(table->front().member_sizes.front(), " 1b ");
        } else {
            ASSERT_FALSE(table) << c.expected;
            EXPECT_EQ(table.error(), c.expected);
        }
    }
    // Only the prefix is compared for broken syntax, which leaves the rest of the message free to
    // change.
    auto broken = build_catalog_series_table("[a\n");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with(parse)) << broken.error();
}

}  // namespace
}  // namespace vestral::catalog_series
