#include "config/transcript.h"

#include <gtest/gtest.h>

namespace vestral::config {
namespace {

TEST(ResponseFormat, ExactNamesOnly) {
    for (auto f : {ResponseFormat::Text, ResponseFormat::Json, ResponseFormat::VerboseJson, ResponseFormat::Srt,
                   ResponseFormat::Vtt, ResponseFormat::Markdown}) {
        EXPECT_EQ(parse_response_format(response_format_name(f)).value(), f);
    }
    for (const char* bad : {"JSON", " json", ""}) {
        auto got = parse_response_format(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error(), std::string("Unsupported response format '") + bad +
                                   "'. Use one of: text, json, srt, vtt, verbose_json, markdown.");
    }
}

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
            EXPECT_EQ(parse_execution_target(execution_target_name(*got)).value(), *got);
        } else {
            ASSERT_FALSE(got) << row.text;
            EXPECT_EQ(got.error(), row.error);
        }
    }
}

}  // namespace
}  // namespace vestral::config
