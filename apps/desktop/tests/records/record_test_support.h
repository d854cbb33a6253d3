#pragma once
// Decoding helpers shared by the record tests: each gives the decoded record written compactly,
// or the error text, so that one table row states the whole outcome.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "json/record.h"

namespace vestral::desktop::testing {

// The stored document `name` in these tests' fixtures/<folder>.
inline std::string fixture(std::string_view folder, std::string_view name) {
    return read_file(std::string(VESTRAL_TEST_SOURCE_DIR) + "/fixtures/" + std::string(folder) + "/" + std::string(name)).value();
}

// Through a parsed value, as command arguments and parsed documents are decoded.
template <class T>
std::string from_value_text(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return "parse: " + v.error().to_string();
    auto r = json::from_value<T>(*v);
    return r ? json::to_text(*r) : r.error().to_string();
}

// Straight from text, as documents and replies are read; errors carry their position.
template <class T>
std::string from_text_text(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? json::to_text(*r) : r.error().to_string();
}

// A command argument looked up under `key` of the argument object `args`.
template <class T>
std::string from_args(std::string_view args, std::string_view command, std::string_view key) {
    auto v = json::parse(args);
    if (!v) return "parse: " + v.error().to_string();
    auto r = json::command_arg<T>(&*v, command, key);
    return r ? json::to_text(*r) : r.error();
}

struct Row {
    std::string input;
    std::string expected;  // the decoded record written compactly, or the error text
};

template <class T>
void check_values(const std::vector<Row>& rows) {
    for (const Row& row : rows) EXPECT_EQ(from_value_text<T>(row.input), row.expected) << row.input;
}

template <class T>
void check_texts(const std::vector<Row>& rows) {
    for (const Row& row : rows) EXPECT_EQ(from_text_text<T>(row.input), row.expected) << row.input;
}

// What a record writes reads back to the same record, both from a value and from text.
template <class T>
void check_round_trip(std::string_view text) {
    auto first = json::from_value<T>(*json::parse(text));
    ASSERT_TRUE(first) << text << ": " << first.error().to_string();
    const std::string written = json::to_text(*first);
    EXPECT_EQ(from_value_text<T>(written), written);
    EXPECT_EQ(from_text_text<T>(written), written);
    const std::string pretty = json::to_text(*first, json::Style::Pretty);
    EXPECT_EQ(from_text_text<T>(pretty), written);
}

}  // namespace vestral::desktop::testing
