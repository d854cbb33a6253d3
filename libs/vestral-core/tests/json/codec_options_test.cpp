// Ordered sets read from arrays with repeats collapsed; optional members through another codec.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "json/record.h"

namespace vestral::json {
namespace {

struct Paging {
    // Empty after both a null and a missing key, and written back as null rather than left out.
    std::optional<std::uint64_t> limit;
    static constexpr auto json_record =
        record("Paging", lenient, field("limit", &Paging::limit, with<OptionalCodec<UsizeCodec>>));
};

struct Tagged {
    // A missing key gives an empty set, but an explicit null is refused. std::set orders by byte,
    // so "b", "B", "a" is written as "B", "a", "b".
    std::set<std::string> tags;
    static constexpr auto json_record = record("Tagged", lenient, field("tags", &Tagged::tags, defaulted()));
};

// Decodes from a parsed tree. The "parse: " prefix tells a syntax error, which has a position,
// from a decoding error, which has none here.
std::string via_value(std::string_view text) {
    auto v = parse(text);
    if (!v) return "parse: " + v.error().to_string();
    auto r = from_value<Tagged>(*v);
    return r ? to_text(*r) : r.error().to_string();
}

// Decodes straight from the text, so decoding errors carry a position too: the null in
// {"tags":null} ends at column 12.
std::string via_text(std::string_view text) {
    auto r = from_text<Tagged>(text);
    return r ? to_text(*r) : r.error().to_string();
}

TEST(SetCodec, ReadsArraysCollapsesRepeatsWritesSorted) {
    struct Row {
        std::string input, from_value, from_text;
    };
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

// A number of the right kind but out of range, such as -1, is an "invalid value"; a fraction or a
// string is an "invalid type". The largest accepted number needs a 64-bit usize.
TEST(OptionalCodec, PresentValueThroughTheGivenCodec) {
    struct Row {
        std::string input, expected;
    };
    const Row rows[] = {
        {R"({"limit":null})", R"({"limit":null})"},
        {"{}", R"({"limit":null})"},
        {R"({"limit":18446744073709551615})", R"({"limit":18446744073709551615})"},
        {R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"limit":10.5})", "invalid type: floating point `10.5`, expected usize"},
        {R"({"limit":"5"})", R"(invalid type: string "5", expected usize)"},
    };
    for (const Row& row : rows) {
        auto v = parse(row.input);
        ASSERT_TRUE(v);
        auto from_v = from_value<Paging>(*v);
        EXPECT_EQ(from_v ? to_text(*from_v) : from_v.error().to_string(), row.expected) << row.input;
        auto from_t = from_text<Paging>(row.input);
        // Compares the bare message, not to_string(), which would append the position. That way
        // one expected string per row serves both the tree and the text route.
        EXPECT_EQ(from_t ? to_text(*from_t) : from_t.error().message, row.expected) << row.input;
    }
}

}  // namespace
}  // namespace vestral::json
