// The profile switch's values and the form of a profile line.
#include <gtest/gtest.h>

#include "models/xasr_zipformer/encoder/profile.h"

namespace vestral::models::xasr_zipformer {
namespace {

TEST(XasrProfile, TheSwitchAndTheLine) {
    const std::pair<std::optional<std::string_view>, bool> values[] = {
        {std::nullopt, false}, {"", false}, {"  ", false}, {"0", false}, {" FALSE ", false}, {"fAlse", false},
        {"\xff", false},       {"1", true},  {"yes", true}, {"no", true}, {" 00 ", true}};
    for (auto [value, on] : values) EXPECT_EQ(xasr_profile_switch(value), on) << (value ? *value : "unset");
    EXPECT_EQ(xasr_profile_line("encoder_chunk", 1.23456, "chunk=0"), "vestral_xasr_profile stage=encoder_chunk elapsed_ms=1.235 chunk=0\n");
    ::testing::internal::CaptureStderr();
    xasr_profile_stage("fbank", std::nullopt, "never formatted");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
