/*
 * Pins the text forms of transcript settings and segments: response format names, execution
 * targets and the JSON of a segment. The tests work as round trips, where a value turned into text
 * must parse back to an equal value, and as refusals, where the exact error text is compared.
 * Changing the wording or the column count of a message therefore breaks them.
 */
#include "config/transcript.h"

#include <gtest/gtest.h>

namespace vestral::config {
namespace {

TEST(ResponseFormat, ExactNamesOnly) {
    for (auto f : {ResponseFormat::Text, ResponseFormat::Json, ResponseFormat::VerboseJson, ResponseFormat::Srt,
                   ResponseFormat::Vtt, ResponseFormat::Markdown}) {
        EXPECT_EQ(parse_response_format(response_format_name(f)).value(), f);
    }
    // Matching is case-sensitive and does not trim, unlike the execution target parser below,
    // which accepts " cpu ".
    for (const char* bad : {"JSON", " json", ""}) {
        auto got = parse_response_format(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error(), std::string("Unsupported response format '") + bad +
                                   "'. Use one of: text, json, srt, vtt, verbose_json, markdown.");
    }
}

// Surrounding blanks are trimmed, then the lowercase keywords are matched exactly. Other text
// becomes a device id with its case kept, so "CPU" is a device while "cpu" is the processor kind.
// Inner spaces, slashes, backslashes and non-ASCII letters are refused, and blank text has its own
// message.
TEST(ExecutionTargetText, ParsesKindsDevicesAndRefusals) {
    using K = ExecutionTarget::Kind;
    struct Row {
        const char* text;
        std::optional<ExecutionTarget> expected;
        const char* error;
    } rows[] = {
        {" cpu ", ExecutionTarget{K::Cpu, {}}, nullptr},
        {"auto", ExecutionTarget{K::Auto, {}}, nullptr},
        {"accelerated", ExecutionTarget{K::Accelerated, {}}, nullptr},
        {"CPU", ExecutionTarget{K::Device, "CPU"}, nullptr},
        {"Cpu", ExecutionTarget{K::Device, "Cpu"}, nullptr},
        {"cuda:0", ExecutionTarget{K::Device, "cuda:0"}, nullptr},
        {"", std::nullopt, "execution_target must not be empty"},
        {"   ", std::nullopt, "execution_target must not be empty"},
        {"gpu 0", std::nullopt,
         "Unsupported execution_target 'gpu 0'. Use auto, cpu, accelerated, or a physical GPU id from GET /v1/devices."},
        {"a/b", std::nullopt,
         "Unsupported execution_target 'a/b'. Use auto, cpu, accelerated, or a physical GPU id from GET /v1/devices."},
        {"a\\b", std::nullopt,
         "Unsupported execution_target 'a\\b'. Use auto, cpu, accelerated, or a physical GPU id from GET /v1/devices."},
        {"gpü", std::nullopt,
         "Unsupported execution_target 'gpü'. Use auto, cpu, accelerated, or a physical GPU id from GET /v1/devices."},
    };
    for (const auto& row : rows) {
        auto got = parse_execution_target(row.text);
        if (row.expected) {
            ASSERT_TRUE(got) << row.text;
            EXPECT_EQ(*got, *row.expected);
            // The name must lead back to the same kind: a device called "CPU" must not turn into
            // the cpu keyword on the way.
            EXPECT_EQ(parse_execution_target(execution_target_name(*got)).value(), *got);
        } else {
            ASSERT_FALSE(got) << row.text;
            EXPECT_EQ(got.error(), row.error);
        }
    }
}

}  // namespace
}  // namespace vestral::config

namespace vestral::config {
namespace {

// Unknown keys are ignored, and a null speaker or an empty words list is left out on writing, but
// a null words list is refused. An array is read by position, and trailing optional fields may be
// missing: [1, 2, "t"] works, while [1, 2] lacks the text. Error columns count from 1 up to the
// last character read, so the null that ends at character 42 is reported at column 42.
TEST(SegmentJson, ReadsAndWritesOnlyWhatIsSet) {
    struct Row {
        const char* input;
        const char* written;  // nullptr: refused with `error`
        const char* error;
    } rows[] = {
        {R"({"start":0,"end":1.5,"text":"hi"})", R"({"start":0.0,"end":1.5,"text":"hi"})", nullptr},
        {R"({"start":0,"end":1,"text":"a","speaker":null,"words":[],"other":{"x":1}})",
         R"({"start":0.0,"end":1.0,"text":"a"})", nullptr},
        {R"({"start":0,"end":1,"text":"a","speaker":"S1","words":[{"word":"a","start":0,"end":0.5}]})",
         R"({"start":0.0,"end":1.0,"text":"a","speaker":"S1","words":[{"word":"a","start":0.0,"end":0.5}]})", nullptr},
        {R"({"start":0,"end":1,"text":"a","words":[{"word":"a","start":0,"end":1,"confidence":0.1}]})",
         R"({"start":0.0,"end":1.0,"text":"a","words":[{"word":"a","start":0.0,"end":1.0,"confidence":0.1}]})", nullptr},
        {R"([1, 2, "t"])", R"({"start":1.0,"end":2.0,"text":"t"})", nullptr},
        {R"({"start":0,"end":1e39,"text":"t"})", R"({"start":0.0,"end":1e+39,"text":"t"})", nullptr},
        {R"({"start":0,"end":1,"text":"a","words":null})", nullptr,
         "invalid type: null, expected a sequence at line 1 column 42"},
        {R"({"start":0,"end":1,"text":"a","text":"b"})", nullptr, "duplicate field `text` at line 1 column 36"},
        {R"({"end":1})", nullptr, "missing field `start` at line 1 column 9"},
        {R"([1, 2])", nullptr, "invalid length 2, expected struct Segment with 8 elements at line 1 column 6"},
        {R"(["1", 2, "t"])", nullptr, "invalid type: string \"1\", expected f32 at line 1 column 4"},
    };
    for (const auto& row : rows) {
        auto seg = json::from_text<Segment>(row.input);
        if (row.written) {
            ASSERT_TRUE(seg) << row.input << ": " << seg.error().to_string();
            EXPECT_EQ(json::to_text(*seg), row.written);
            // Compares whole segments, so a field lost in writing shows up here even if the
            // expected text lost it too.
            EXPECT_EQ(json::from_text<Segment>(json::to_text(*seg)).value(), *seg);
        } else {
            ASSERT_FALSE(seg) << row.input;
            EXPECT_EQ(seg.error().to_string(), row.error);
        }
    }
}

// JSON has no NaN or infinity, so this pins what they become: NaN reads back as 0, while negative
// infinity survives. The fields are compared one by one because NaN never equals itself, which
// rules out a whole-segment comparison.
TEST(SegmentJson, NonFiniteTimesStillReadBack) {
    Segment s;
    s.start = std::numeric_limits<float>::quiet_NaN();
    s.end = -std::numeric_limits<float>::infinity();
    auto back = json::from_text<Segment>(json::to_text(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->start, 0.0f);
    EXPECT_EQ(back->end, -std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace vestral::config
