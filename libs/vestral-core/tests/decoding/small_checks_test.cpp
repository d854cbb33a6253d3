#include <gtest/gtest.h>

#include "decoding/hotword_row_offset.h"
#include "decoding/self_kv_step_check.h"
#include "decoding/short_audio_receipt_error.h"

namespace vestral::decoding {
namespace {

TEST(SelfKvStepCheck, PrefillThenOneTokenAtATime) {
    const SelfKvCacheShape cache{16, 4, 64};
    const struct {
        SelfKvStep step;
        std::string error;  // empty: accepted
    } cases[] = {
        {{0, 0, 64, 5, 0, 5, 8}, ""},
        {{5, 1, 64, 5, 5, 10, 8}, "self KV incremental path only supports one token after prefill"},
        {{5, 1, 64, 1, 5, 6, 8}, ""},
        {{4, 0, 64, 1, 3, 4, 8}, "self KV position mismatch: requested offset=3 next_position=4"},
        {{15, 0, 64, 1, 15, 16, 8}, ""},
        {{15, 0, 64, 1, 15, 17, 8}, "self KV positions 17 exceed cache size 16"},
        {{0, 4, 64, 1, 0, 1, 8}, "self KV layer 4 exceeds layer count 4"},
        {{0, 9, 32, 1, 0, 1, 8}, "self KV hidden mismatch: cache=64 graph=32"},  // hides the bad layer
        {{0, 0, 64, 2, 0, 2, 6}, "self KV requires hidden size 64 divisible by attention heads 6"},
    };
    for (const auto& c : cases) {
        auto r = check_self_kv_incremental_step(cache, c.step);
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
    }
}

TEST(HotwordRowOffset, ChecksTheByteOffset) {
    EXPECT_EQ(hotword_embedding_row_offset(0), 0u);
    EXPECT_EQ(hotword_embedding_row_offset(2), 6144u);
    const std::uint64_t first_bad = ((std::uint64_t{1} << 62) + 767) / 768;
    EXPECT_EQ(hotword_embedding_row_offset(first_bad - 1), (first_bad - 1) * 3072);
    EXPECT_EQ(hotword_embedding_row_offset(first_bad).error(), "hotword embedding row offset overflowed");
    EXPECT_EQ(kHotwordRowOffsetOverflow.size(), 39u);
}

TEST(ShortAudioReceiptError, Texts) {
    using K = ShortAudioReceiptError::Kind;
    const struct {
        ShortAudioReceiptError error;
        std::string text;
    } cases[] = {
        {{K::TranscriptDigestInvalid, "ABC\"d"},
         R"(short-audio receipt transcript.text_sha256 must be 64 lowercase hex chars, got "ABC\"d")"},
        {{K::SchemaMismatch, "vestral.short-audio-receipt.v1", "x"}, R"(short-audio receipt schema must be vestral.short-audio-receipt.v1, got "x")"},
        {{K::MeasurementMethodMismatch, "wall_clock"}, "short-audio receipt RTF samples require measurement_method=wall_clock, got None"},
        {{K::MeasurementMethodMismatch, "wall_clock", "", "cpu"},
         R"(short-audio receipt RTF samples require measurement_method=wall_clock, got Some("cpu"))"},
        {{K::TooManyDecodeSteps, "", "", std::nullopt, 4096, 5000}, "short-audio receipt decode diagnostics exceed 4096 steps, got 5000"},
        {{K::TooManyEncoderDecoderSplits, "", "", std::nullopt, 8, 9},
         "short-audio receipt decode diagnostics exceed 8 encoder/decoder splits, got 9"},
        {{K::PathHashFailed, "/tmp/x", "No such file or directory (os error 2)"},
         "could not hash path /tmp/x: No such file or directory (os error 2)"},
        {{K::EvidenceClassFailed, "token_transcript", "margin too small"},
         "short-audio receipt correctness evidence class `token_transcript` did not pass: margin too small"},
        {{K::FormalEvidenceHasNotes}, "short-audio formal correctness evidence cannot contain free-form notes"},
        {{K::MetricInvalid, "rtf_median", "-1"}, "short-audio receipt metric `rtf_median` must be finite and non-negative, got -1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace vestral::decoding
