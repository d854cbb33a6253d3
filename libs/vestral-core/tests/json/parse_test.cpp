// Parser: values, number kinds, and the exact error texts with their positions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "heap_meter.h"
#include "json/reader.h"
#include "json/writer.h"

namespace vestral::json {
namespace {

struct ErrorCase {
    // A std::string rather than a C string, so that a row can hold a zero byte.
    std::string text;
    std::string error;
};

// Shared by the three suites below, so a row added to any of them is checked against both parse
// and check.
class ParseError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseError, ReportsTextAndPosition) {
    const auto& c = GetParam();
    auto v = parse(c.text);
    // The streamed write(*v) is evaluated only when the assertion fails, which is just when v
    // holds a value.
    ASSERT_FALSE(v.has_value()) << "parsed: " << write(*v);
    EXPECT_EQ(v.error().to_string(), c.error);
    // Checking without a value tree refuses the same way.
    auto checked = check(c.text);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().to_string(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseError,
    ::testing::Values(
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"   \n  ", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"[\n  ", "EOF while parsing a list at line 2 column 2"},
        ErrorCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        ErrorCase{"{} x", "trailing characters at line 1 column 4"},
        ErrorCase{"{}\n\n  }", "trailing characters at line 3 column 3"},
        ErrorCase{"1 2", "trailing characters at line 1 column 3"},
        ErrorCase{"nul", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"nulx", "expected ident at line 1 column 4"},
        ErrorCase{"tru", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"fals3", "expected ident at line 1 column 5"},
        ErrorCase{"True", "expected value at line 1 column 1"},
        ErrorCase{"[", "EOF while parsing a list at line 1 column 1"},
        ErrorCase{"[1", "EOF while parsing a list at line 1 column 2"},
        ErrorCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"[1,]", "trailing comma at line 1 column 4"},
        ErrorCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        ErrorCase{"[,1]", "expected value at line 1 column 2"},
        ErrorCase{"[1}", "expected `,` or `]` at line 1 column 3"},
        ErrorCase{"{", "EOF while parsing an object at line 1 column 1"},
        ErrorCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        ErrorCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        ErrorCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        ErrorCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        ErrorCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        ErrorCase{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        ErrorCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        ErrorCase{"{1:2}", "key must be a string at line 1 column 2"},
        ErrorCase{"{,}", "key must be a string at line 1 column 2"},
        ErrorCase{"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
        ErrorCase{"]", "expected value at line 1 column 1"},
        ErrorCase{"'a'", "expected value at line 1 column 1"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, ParseError,
    ::testing::Values(
        ErrorCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        ErrorCase{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        ErrorCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        ErrorCase{std::string("\"a\0\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        ErrorCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        ErrorCase{"\"\\", "EOF while parsing a string at line 1 column 2"},
        ErrorCase{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        ErrorCase{"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        ErrorCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        ErrorCase{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        ErrorCase{"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        ErrorCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        ErrorCase{"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
        ErrorCase{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        ErrorCase{"\"ok\xc3\"", "invalid unicode code point at line 1 column 5"},
        ErrorCase{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        ErrorCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        ErrorCase{"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
        ErrorCase{"{\"k\xff\":1}", "invalid unicode code point at line 1 column 5"}));

// A number that starts wrongly is refused at the offending byte, but a complete number followed by
// junk is read first: "0x10" is a 0 with trailing characters at column 2. A value too large for a
// double is an error rather than infinity, reported at the last digit read: column 6 in "[1e400]".
// With a huge exponent reading stops early, at its tenth digit, column 12.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ParseError,
    ::testing::Values(
        ErrorCase{"-", "EOF while parsing a value at line 1 column 1"},
        ErrorCase{"-x", "invalid number at line 1 column 2"},
        ErrorCase{"--1", "invalid number at line 1 column 2"},
        ErrorCase{"+1", "expected value at line 1 column 1"},
        ErrorCase{".5", "expected value at line 1 column 1"},
        ErrorCase{"01", "invalid number at line 1 column 2"},
        ErrorCase{"-01", "invalid number at line 1 column 3"},
        ErrorCase{"1.", "EOF while parsing a value at line 1 column 2"},
        ErrorCase{"1.x", "invalid number at line 1 column 3"},
        ErrorCase{"1.e5", "invalid number at line 1 column 3"},
        ErrorCase{"1e", "EOF while parsing a value at line 1 column 2"},
        ErrorCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"1ex", "invalid number at line 1 column 3"},
        ErrorCase{"[1e400]", "number out of range at line 1 column 6"},
        ErrorCase{"-1.5e309", "number out of range at line 1 column 8"},
        ErrorCase{"1e99999999999", "number out of range at line 1 column 12"},
        ErrorCase{"1x", "trailing characters at line 1 column 2"},
        ErrorCase{"0x10", "trailing characters at line 1 column 2"},
        ErrorCase{"NaN", "expected value at line 1 column 1"},
        ErrorCase{"Infinity", "expected value at line 1 column 1"}));

// Gives depth opening brackets and as many closing ones: nested(2) is "[[]]".
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(ParseDepth, At127OpenLevelsReadsAnd128Fails) {
    EXPECT_TRUE(parse(nested(127)).has_value());
    auto deep = parse(nested(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    // The texts stay unclosed because the limit strikes on opening a level. A level takes five
    // bytes, so the 128th brace stands at 127 * 5 + 1 = 636.
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    auto deep_objects = parse(objects);
    ASSERT_FALSE(deep_objects.has_value());
    EXPECT_EQ(deep_objects.error().to_string(), "recursion limit exceeded at line 1 column 636");
    EXPECT_TRUE(check(nested(127)).has_value());
    auto deep_checked = check(nested(128));
    ASSERT_FALSE(deep_checked.has_value());
    EXPECT_EQ(deep_checked.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

struct NumberCase {
    std::string text;
    // Holds the number's kind as well as its value, so 5 and 5.0 are different expectations.
    Number expected;
};

class ParseNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumber, KeepsKindAndValue) {
    auto v = parse(GetParam().text);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    const Number* n = v->as_number();
    ASSERT_NE(n, nullptr);
    const Number& e = GetParam().expected;
    // Must stop the test on a mismatch, as the branch below reads both numbers by the kind of the
    // expected one.
    ASSERT_EQ(n->kind(), e.kind());
    if (e.kind() == Number::Kind::F64) {
        EXPECT_EQ(n->f64(), e.f64());
        // 0.0 and -0.0 compare equal, so the sign is checked on its own.
        EXPECT_EQ(std::signbit(n->f64()), std::signbit(e.f64()));
    } else {
        EXPECT_EQ(*n, e);
    }
}

// Plain integers stay exact while they fit: non-negative ones up to 2^64 - 1 as u64, negative ones
// down to -2^63 as i64. One step past either end becomes a double. A fraction or an exponent makes
// a double even of 5.0 or 1e3, and -0 becomes one because an integer can't keep the sign. Values
// too small for a double become zero with their sign, where too large ones are refused. A zero
// mantissa stays zero under an exponent that would be out of range for 1.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ParseNumber,
    ::testing::Values(NumberCase{"0", Number::from_u64(0)}, NumberCase{"5", Number::from_u64(5)},
                    NumberCase{"18446744073709551615", Number::from_u64(18446744073709551615ULL)},
                    NumberCase{"18446744073709551616", Number::from_f64(18446744073709551616.0)},
                    NumberCase{"-1", Number::from_i64(-1)},
                    NumberCase{"-9223372036854775808", Number::from_i64(INT64_MIN)},
                    NumberCase{"-9223372036854775809", Number::from_f64(-9223372036854775809.0)},
                    NumberCase{"-0", Number::from_f64(-0.0)}, NumberCase{"-0.0", Number::from_f64(-0.0)},
                    NumberCase{"5.0", Number::from_f64(5.0)}, NumberCase{"1e3", Number::from_f64(1000.0)},
                    NumberCase{"1E+3", Number::from_f64(1000.0)}, NumberCase{"2.5e-3", Number::from_f64(0.0025)},
                    NumberCase{"0.1", Number::from_f64(0.1)},
                    NumberCase{"123456789012345678901234567890", Number::from_f64(1.2345678901234568e29)},
                    NumberCase{"1e-400", Number::from_f64(0.0)}, NumberCase{"-1e-400", Number::from_f64(-0.0)},
                    NumberCase{"4.9406564584124654e-324", Number::from_f64(4.9406564584124654e-324)},
                    NumberCase{"1.7976931348623157e308", Number::from_f64(1.7976931348623157e308)},
                    NumberCase{"0e99999999999", Number::from_f64(0.0)},
                    NumberCase{"1e-99999999999", Number::from_f64(0.0)}));

TEST(ParseValue, ObjectsKeepLaterDuplicateAndIterateInByteOrder) {
    auto v = parse(R"({"b":1,"a":2,"Z":3,"b":4,"\u00e9":5})");
    ASSERT_TRUE(v.has_value());
    const Value::Object& o = *v->as_object();
    std::vector<std::string> keys;
    for (const auto& [k, _] : o) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "b", "\xc3\xa9"}));
    // The value 4 comes from the second "b"; the repeat replaces the 1 without an error.
    EXPECT_EQ(*v->find("b"), Value(4));
}

TEST(ParseValue, DecodesEscapesAndSurrogatePairs) {
    auto v = parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")");
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(*v->as_string(), "\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(ParseValue, WhitespaceIsOnlySpaceTabNewlineReturn) {
    EXPECT_TRUE(parse(" \t\r\n[ 1 ,\t2 ]\r\n ").has_value());
    // A form feed is white space to isspace in the C locale but not in JSON, so a parser built on
    // isspace would fail here.
    auto ff = parse("\f1");
    ASSERT_FALSE(ff.has_value());
    EXPECT_EQ(ff.error().to_string(), "expected value at line 1 column 1");
}

// Every array element, object member and the whole counts one value; a text past the limit is
// refused there, one within it reads as without a limit, its own faults reported as ever.
TEST(ParseLimit, CountsEveryValueAndMember) {
    struct Case {
        const char* text;
        std::size_t max_values;
        const char* error;  // empty: read as `parse` reads it
    };
    // A member counts twice, for its key and its value: {"a":0} needs 3, the object included, and
    // with 2 it is refused at the 0 in column 6. A repeated key counts again although the tree
    // keeps one entry, so {"a":0,"a":1} needs 5. Empty arrays count one each, which makes [[[]]]
    // need 3. The last row shows a syntax error keeping its usual text under a limit.
    const Case cases[] = {
        {"7", 1, ""},
        {"7", 0, "too many values at line 1 column 1"},
        {"[0,0]", 3, ""},
        {"[0,0,0]", 3, "too many values at line 1 column 6"},
        {R"({"a":0})", 3, ""},
        {R"({"a":0})", 2, "too many values at line 1 column 6"},
        {R"({"a":[true]})", 3, "too many values at line 1 column 7"},
        {"[[[]]]", 3, ""},
        {"[[[]]]", 2, "too many values at line 1 column 3"},
        {R"({"a":0,"a":1})", 5, ""},
        {"[0,", 9, "EOF while parsing a value at line 1 column 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " within " + std::to_string(c.max_values));
        auto limited = parse(c.text, ValueLimit{c.max_values});
        if (*c.error == '\0') {
            ASSERT_TRUE(limited.has_value()) << limited.error().to_string();
            // The unlimited parse is the reference, so a limit that is kept must not change the
            // value.
            EXPECT_EQ(*limited, *parse(c.text));
        } else {
            ASSERT_FALSE(limited.has_value());
            EXPECT_EQ(limited.error().to_string(), c.error);
        }
    }
}

// A text past the limit is refused before any of its tree is built.
TEST(ParseLimit, ATextPastTheLimitBuildsNothing) {
    // The array and its n elements make n + 1 values, so a limit of n is passed only at the last
    // element. That is the hardest case: nearly the whole text has been seen by then.
    constexpr std::size_t n = 200'000;
    std::string text = "[0";
    for (std::size_t i = 1; i < n; ++i) text += ",0";
    text += ']';
    // Taken once the text is complete, so the text's own buffer is not charged to the parse.
    const std::size_t before = vestral::testing::live_heap_bytes;
    // Lowers the recorded peak to the current level; otherwise an earlier, higher peak would hide
    // what this parse allocates.
    vestral::testing::peak_heap_bytes = before;
    auto refused = parse(text, ValueLimit{n});
    // Read before the assertions and the second parse, since that parse builds the full tree and
    // would raise the peak.
    const std::size_t held = vestral::testing::peak_heap_bytes - before;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, kTooManyValuesText);
    // The tree would hold some fifty bytes a value.
    EXPECT_LT(held, 64u << 10);
    // One more is exactly enough, which shows that the refusal above came from the count and not
    // from the size of the text.
    auto read = parse(text, ValueLimit{n + 1});
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->as_array()->size(), n);
}

}  // namespace
}  // namespace vestral::json
