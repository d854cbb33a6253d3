// The decode profile switch is read once per process: each case runs in a fresh process that sets
// the variable, prints, changes the variable and prints again.
#include <gtest/gtest.h>

#include <cstdlib>

#include "models/qwen_decoder/decode_profile.h"

namespace vestral::models::qwen_decoder {
namespace {

void print_every_line_kind() {
    profile_stage_end("prefill_prompt_total", profile_stage_start());
    profile_prefill_chunk(profile_stage_start(), 256, 44);
    profile_decode_step(profile_stage_start(), 300, 28, 5, 7, false);
    profile_decode_step(profile_stage_start(), 301, 28, 0, 9, true);
}

TEST(QwenDecodeProfile, TheSwitchIsReadOnceAndEachLineHasItsForm) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    struct Case {
        const char* value;
        const char* printed;  // what standard error must match
    };
    const Case cases[] = {
        {" On ",
         "^vestral_qwen_decode_profile: stage=prefill_prompt_total total_us=[0-9]+\n"
         "vestral_qwen_decode_profile: stage=prefill_chunk position_offset=256 chunk_len=44 total_us=[0-9]+\n"
         "vestral_qwen_decode_profile: cache_position=300 layers=28 total_us=[0-9]+ build_us=5 compute_us=7\n"
         "vestral_qwen_decode_profile: cache_position=301 layers=28 total_us=[0-9]+ build_us=0 compute_us=9 input=token_ids\n"
         "vestral_qwen_decode_profile: stage=prefill_prompt_total total_us=[0-9]+\n"},
        {"2", "^$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EXIT(
            {
                ::setenv("VESTRAL_QWEN_DECODE_PROFILE", c.value, 1);
                print_every_line_kind();
                // Read once: a later change does not count.
                ::setenv("VESTRAL_QWEN_DECODE_PROFILE", c.value[0] == '2' ? "1" : "0", 1);
                profile_stage_end("prefill_prompt_total", profile_stage_start());
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), c.printed);
    }
}

}  // namespace
}  // namespace vestral::models::qwen_decoder
