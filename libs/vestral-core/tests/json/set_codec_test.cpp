// Ordered sets of texts: read from arrays with repeats collapsed, written in set order.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "json/record.h"

namespace vestral::json {
namespace {

struct Tagged {
    std::set<std::string> tags;
    static constexpr auto json_record = record("Tagged", lenient, field("tags", &Tagged::tags, defaulted()));
};

// Builds a value tree first, so a syntax error stops in parse() and gets the "parse: " prefix,
// while a type error comes from from_value and is expected without a position.
std::string via_value(std::string_view text) {
    auto v = parse(text);
    if (!v) return "parse: " + v.error().to_string();
    auto r = from_value<Tagged>(*v);
    return r ? to_text(*r) : r.error().to_string();
}

// Decodes in one call with no separate parse step, so syntax and type errors leave by the same
// path, and both are expected to end in a line and column.
std::string via_text(std::string_view text) {
    auto r = from_text<Tagged>(text);
    return r ? to_text(*r) : r.error().to_string();
}

TEST(SetCodec, ReadsArraysCollapsesRepeatsWritesSorted) {
    struct Row {
        std::string input, from_value, from_text;
    };
    // Strings sort by byte, so "B" (0x42) precedes "a" (0x61). A missing key gives an empty set,
    // but an explicit null is an error. Columns start at 1: in {"tags":null} the last letter of
    // null is column 12.
    const Row rows[] = {
        {R"({"tags":["vulkan","cuda","vulkan"]})", R"({"tags":["cuda","vulkan"]})", R"({"tags":["cuda","vulkan"]})"},
        {R"({"tags":["b","B","a"]})", R"({"tags":["B","a","b"]})", R"({"tags":["B","a","b"]})"},
        {"{}", R"({"tags":[]})", R"({"tags":[]})"},
        {R"({"tags":null})", "invalid type: null, expected a sequence", "invalid type: null, expected a sequence at line 1 column 12"},
        {R"({"tags":["a",1]})", "invalid type: integer `1`, expected a string",
         "invalid type: integer `1`, expected a string at line 1 column 14"},
        {R"({"tags":["a")", "parse: EOF while parsing a list at line 1 column 12", "EOF while parsing a list at line 1 column 12"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(via_value(row.input), row.from_value) << row.input;
        EXPECT_EQ(via_text(row.input), row.from_text) << row.input;
    }
}

}  // namespace
}  // namespace vestral::json
