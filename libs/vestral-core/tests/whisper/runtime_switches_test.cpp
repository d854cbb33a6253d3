// Whisper's environment switches: presence switches and the DISABLE/ENABLE pairs.
#include <gtest/gtest.h>

#include "models/whisper/runtime_switches.h"
#include "test_support.h"

namespace vestral::models::whisper {
namespace {

using vestral::testing::ScopedEnv;

TEST(WhisperSwitches, FlashAttentionActsOnPresence) {
    {
        ScopedEnv cross("VESTRAL_WHISPER_GGML_DISABLE_DECODER_CROSS_FLASH_ATTN", "");
        EXPECT_FALSE(whisper_decoder_cross_flash_attn_switch());
    }
    {
        ScopedEnv cross("VESTRAL_WHISPER_GGML_DISABLE_DECODER_CROSS_FLASH_ATTN", "0");
        EXPECT_FALSE(whisper_decoder_cross_flash_attn_switch());
    }
    ScopedEnv cross("VESTRAL_WHISPER_GGML_DISABLE_DECODER_CROSS_FLASH_ATTN", std::nullopt);
    EXPECT_TRUE(whisper_decoder_cross_flash_attn_switch());
}

TEST(WhisperSwitches, ParallelStaticsPair) {
    const char* disable = "VESTRAL_WHISPER_GGML_DISABLE_PARALLEL_ENCODER_AND_DECODER_STATIC";
    const char* enable = "VESTRAL_WHISPER_GGML_ENABLE_PARALLEL_ENCODER_AND_DECODER_STATIC";
    {
        ScopedEnv d(disable, "yes");
        ScopedEnv e(enable, "on");
        EXPECT_FALSE(whisper_parallel_statics_switch(0, false));
    }
    ScopedEnv d(disable, "no");
    ScopedEnv e(enable, std::nullopt);
    EXPECT_TRUE(whisper_parallel_statics_switch(0, true));
    EXPECT_FALSE(whisper_parallel_statics_switch(2, true));
    EXPECT_TRUE(whisper_parallel_statics_switch(2, false));
    ScopedEnv maybe(enable, "maybe");
    EXPECT_FALSE(whisper_parallel_statics_switch(1, true));
    ScopedEnv off(enable, "off");
    EXPECT_FALSE(whisper_parallel_statics_switch(0, false));
    EXPECT_TRUE(whisper_persistent_cross_cache_f16_upload_switch(true, false));
}

}  // namespace
}  // namespace vestral::models::whisper
