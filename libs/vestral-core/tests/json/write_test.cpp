// Writer: float forms, escaping, compact and pretty layout, and parse/write round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "json/number_format.h"
#include "json/reader.h"
#include "json/writer.h"

namespace vestral::json {
namespace {

struct F64Case {
    double value;
    std::string text;
};

class FormatF64 : public ::testing::TestWithParam<F64Case> {};

TEST_P(FormatF64, ShortestForm) { EXPECT_EQ(format_f64(GetParam().value), GetParam().text); }

// The values sit on both sides of the switch to an exponent: 1e15 is written in full but 1e16 is
// not, and 0.00001 is plain while 0.000001 becomes 1e-6. Whole numbers keep ".0", negative zero
// keeps its sign, and NaN and the infinities become null because JSON has no form for them.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatF64,
    ::testing::Values(F64Case{1.0, "1.0"}, F64Case{123456.0, "123456.0"}, F64Case{1e15, "1000000000000000.0"},
                    F64Case{1e16, "1e+16"}, F64Case{0.00001, "0.00001"}, F64Case{0.000001, "1e-6"},
                    F64Case{0.0, "0.0"}, F64Case{-0.0, "-0.0"}, F64Case{-2.5, "-2.5"}, F64Case{12.34, "12.34"},
                    F64Case{0.001234, "0.001234"}, F64Case{1500.0, "1500.0"}, F64Case{0.1, "0.1"},
                    F64Case{1.5e-7, "1.5e-7"}, F64Case{2.2250738585072014e-308, "2.2250738585072014e-308"},
                    F64Case{1.7976931348623157e308, "1.7976931348623157e+308"}, F64Case{123456789.125, "123456789.125"},
                    F64Case{std::numeric_limits<double>::quiet_NaN(), "null"},
                    F64Case{std::numeric_limits<double>::infinity(), "null"},
                    F64Case{-std::numeric_limits<double>::infinity(), "null"}));

struct F32Case {
    float value;
    std::string text;
};

class FormatF32 : public ::testing::TestWithParam<F32Case> {};

TEST_P(FormatF32, ShortestFormAtSinglePrecision) { EXPECT_EQ(format_f32(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Cases, FormatF32,
                         ::testing::Values(F32Case{0.1f, "0.1"}, F32Case{1e12f, "1000000000000.0"}, F32Case{1e13f, "1e+13"},
                                         F32Case{0.000001f, "0.000001"}, F32Case{0.0000001f, "1e-7"},
                                         F32Case{1.0f, "1.0"}, F32Case{-0.0f, "-0.0"}, F32Case{16777216.0f, "16777216.0"},
                                         F32Case{std::numeric_limits<float>::quiet_NaN(), "null"},
                                         F32Case{std::numeric_limits<float>::infinity(), "null"}));

TEST(FormatPlain, NeverUsesAnExponent) {
    EXPECT_EQ(format_f64_plain(1e21), "1000000000000000000000.0");
    EXPECT_EQ(format_f64_plain(5.0), "5.0");
    EXPECT_EQ(format_f64_plain(-0.0), "-0.0");
    EXPECT_EQ(format_f64_plain(1.5e-7), "0.00000015");
}

TEST(FormatF64, ShortestTextReadsBackToTheSameDouble) {
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        double d;
        const std::uint64_t bits = rng();
        // Copying random bits into the double reaches the whole exponent range, subnormals
        // included, which a uniform distribution over values would hardly do.
        std::memcpy(&d, &bits, sizeof d);
        // NaN and infinity are written as null, so there would be no number to read back.
        if (!std::isfinite(d)) continue;
        auto v = parse(format_f64(d));
        ASSERT_TRUE(v.has_value()) << format_f64(d);
        EXPECT_EQ(v->as_number()->f64(), d) << format_f64(d);
    }
}

TEST(WriteString, EscapesQuoteBackslashAndControlsOnly) {
    std::string s = "\t\"\x1f\xc3\xa9/\\\b\f\n\r";
    // Appended on its own because building a std::string from a literal stops at the first NUL.
    s += '\0';
    s += "\x7f";
    EXPECT_EQ(write(Value(s)), "\"\\t\\\"\\u001f\xc3\xa9/\\\\\\b\\f\\n\\r\\u0000\x7f\"");
}

// Text from outside (file names, replies, plugin lines) may hold bytes that are not UTF-8; the
// written string must still read back, so each ill-formed run becomes one U+FFFD.
TEST(WriteString, ReplacesBytesThatAreNotUtf8) {
    const std::string r = "\xEF\xBF\xBD";
    // A cut-off but so far valid sequence is one run, so f0 9f 98 gives one replacement. Where the
    // second byte can never follow the first, each byte counts alone: the surrogate ed a0 80 gives
    // three, and f4 90 80 80, beyond U+10FFFF, gives four. The first literal is split because b is
    // a hex digit and would be read into the \xff escape.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\xff" "b", "a" + r + "b"},
        {"ok\xc3", "ok" + r},
        {"\xc3x", r + "x"},
        {"\xc0\xaf", r + r},
        {"\xed\xa0\x80", r + r + r},
        {"\xf4\x90\x80\x80", r + r + r + r},
        {"\xf0\x9f\x98", r},
        {"\xf0\x9f\x98\x80 \xc3\xa9\xe2\x82\xac", "\xf0\x9f\x98\x80 \xc3\xa9\xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        const std::string text = write(Value(c.in));
        EXPECT_EQ(text, "\"" + c.out + "\"");
        auto back = parse(text);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error().to_string();
        EXPECT_EQ(*back->as_string(), c.out);
        // Keys are written the same way.
        EXPECT_TRUE(parse(write(Value(Value::Object{{c.in, Value()}}))).has_value()) << text;
    }
}

TEST(WriteIntegers, FullRanges) {
    // Both limits need exact integer output: as a double, the unsigned maximum would round up to
    // 18446744073709551616.
    EXPECT_EQ(write(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(write(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(WriteLayout, CompactAndPretty) {
    auto v = parse(R"({"b":[1,{"x":null}],"a":{},"c":[],"d":"s"})");
    ASSERT_TRUE(v.has_value());
    // The input lists b before a, but members come out in key order in both styles.
    EXPECT_EQ(write(*v), R"({"a":{},"b":[1,{"x":null}],"c":[],"d":"s"})");
    EXPECT_EQ(write(*v, Style::Pretty),
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"x\": null\n"
              "    }\n"
              "  ],\n"
              "  \"c\": [],\n"
              "  \"d\": \"s\"\n"
              "}");
    // Empty containers stay on one line even in pretty style, at the root as well as nested, and
    // no newline follows the value.
    EXPECT_EQ(write(Value(Value::Array{}), Style::Pretty), "[]");
    EXPECT_EQ(write(Value(Value::Object{}), Style::Pretty), "{}");
    EXPECT_EQ(write(Value(true), Style::Pretty), "true");
}

// Valid documents parse to what an independent reader sees, and write back to text that
// parses to the same value.
TEST(RoundTrip, AgreesWithReferenceReader) {
    // The documents mix number kinds at their limits, a surrogate pair, the optional \/ escape,
    // deep nesting and an empty array padded with spaces.
    const char* docs[] = {
        R"({"a":[1,-2,3.5,1e300,-0.0,true,false,null],"b":{"c":"\u00e9\n\ud83d\ude00"},"d":""})",
        R"([18446744073709551615,-9223372036854775808,0.1,1.5e-7,123456789012])",
        R"("\/\b\f\t\"\\")",
        R"({"nested":[[[{"k":[{}]}]]],"Z":1,"a":2})",
        "  [ ]  ",
    };
    for (const char* doc : docs) {
        auto v = parse(doc);
        ASSERT_TRUE(v.has_value()) << doc << ": " << v.error().to_string();
        for (Style style : {Style::Compact, Style::Pretty}) {
            const std::string text = write(*v, style);
            auto again = parse(text);
            ASSERT_TRUE(again.has_value()) << text;
            EXPECT_EQ(*again, *v) << text;
            // A mistake shared by this parser and writer could cancel out in the comparison above;
            // the second library reads both texts on its own and would show it.
            EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(doc)) << text;
        }
    }
}

}  // namespace
}  // namespace vestral::json
