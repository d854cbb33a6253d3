// Audio rows over the placeholder rows of an embedded prompt, and the splice's refusals in order.
#include <gtest/gtest.h>

#include <cmath>

#include "models/qwen_decoder/prompt_splice.h"

namespace vestral::models::qwen_decoder {
namespace {

// Here n counts floats, not rows of the hidden width. The values rise by one from base, so a row
// that lands in the wrong place shows up: rows(3, 100) gives 100, 101, 102.
std::vector<float> rows(std::uint64_t n, float base) {
    std::vector<float> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = base + float(i);
    return v;
}

// Five token rows of width 4 make 20 floats, and 8 audio floats make two rows. The audio values
// start at 100, well clear of the token values 0 to 19.
TEST(QwenPromptSplice, AudioRowsLandExactlyAtThePadPositions) {
    const std::vector<float> audio = rows(8, 100.0f);
    const std::uint64_t positions[2] = {1, 3};
    auto out = splice_prompt_audio_embeddings(5, positions, 4, rows(20, 0.0f), audio);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    std::vector<float> want = rows(20, 0.0f);
    // Position 1 covers floats 4 to 7 and position 3 covers floats 12 to 15, as position times
    // width. All the other floats must keep their token values.
    std::copy(audio.begin(), audio.begin() + 4, want.begin() + 4);
    std::copy(audio.begin() + 4, audio.end(), want.begin() + 12);
    EXPECT_EQ(out->rows, want);
    EXPECT_EQ(out->token_count, 5u);
    // No audio and no positions is valid input, and the prompt comes back unchanged.
    auto none = splice_prompt_audio_embeddings(5, {}, 4, rows(20, 0.0f), {});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->rows, rows(20, 0.0f));
}

// Several cases break more than one rule, and the text shows which check comes first: token shape,
// then finite values, then audio shape, then positions.
TEST(QwenPromptSplice, RefusalsComeInTheirOrder) {
    // Ten floats are not a multiple of 4 and one of them is NaN, so this audio breaks two rules at
    // once and can show which is reported first.
    std::vector<float> nan_audio = rows(10, 0.0f);
    nan_audio[3] = NAN;
    struct Case {
        const char* name;
        std::vector<float> tokens;
        std::vector<float> audio;
        std::vector<std::uint64_t> positions;
        std::string text;
    };
    // Positions must rise strictly and stay below the token count. {3, 3} repeats, {4, 1} falls,
    // and in {2, 5} the 5 is one past the last row, 4. Their counts match the audio rows, so only
    // the values are at fault.
    const Case cases[] = {
        {"token rows short, audio also bad", rows(19, 0), nan_audio, {1},
         "qwen3-asr prompt embedding token rows shape is invalid: token_count=5 hidden_size=4 values_len=19"},
        {"nan before the audio shape", rows(20, 0), nan_audio, {1}, "qwen3-asr prompt embedding values contain non-finite elements"},
        {"audio not whole rows", rows(20, 0), rows(10, 0), {1, 2},
         "qwen3-asr prompt embedding audio rows shape is invalid: audio_frame_count=2 hidden_size=4 values_len=10"},
        {"audio without positions", rows(20, 0), rows(4, 0), {},
         "qwen3-asr prompt embedding audio positions are invalid: positions_len=0 audio_row_count=1 token_count=5"},
        {"repeated position", rows(20, 0), rows(8, 0), {3, 3},
         "qwen3-asr prompt embedding audio positions are invalid: positions_len=2 audio_row_count=2 token_count=5"},
        {"past the prompt", rows(20, 0), rows(8, 0), {2, 5},
         "qwen3-asr prompt embedding audio positions are invalid: positions_len=2 audio_row_count=2 token_count=5"},
        {"decreasing", rows(20, 0), rows(8, 0), {4, 1},
         "qwen3-asr prompt embedding audio positions are invalid: positions_len=2 audio_row_count=2 token_count=5"},
    };
    for (const Case& c : cases) {
        auto out = splice_prompt_audio_embeddings(5, c.positions, 4, c.tokens, c.audio);
        ASSERT_FALSE(out.has_value()) << c.name;
        EXPECT_EQ(out.error().to_string(), c.text) << c.name;
    }
}

}  // namespace
}  // namespace vestral::models::qwen_decoder
