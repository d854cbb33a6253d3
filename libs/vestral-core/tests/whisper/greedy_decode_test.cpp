// Whisper's greedy decode texts, the conversion of greedy failures into executor errors and the
// check of a planned decoder state against a request's prompt and budget.
#include <gtest/gtest.h>

#include "models/whisper/executor/greedy_decode.h"

namespace vestral::models::whisper {
namespace {

using decoding::Seq2SeqGreedyDecodeError;
using GreedyKind = Seq2SeqGreedyDecodeError::Kind;
using EK = WhisperExecutorError::Kind;

// Each text is compared in full, so wording and numbers are both fixed. The width and budget
// errors are built up front because their messages print fields that the kind alone does not fill
// in.
TEST(WhisperGreedyDecode, ErrorTextsCarryTheWhisperName) {
    Seq2SeqGreedyDecodeError width{GreedyKind::LogitsWidthMismatch};
    width.step = 2, width.width = 5, width.vocab_size = 7;
    Seq2SeqGreedyDecodeError budget{GreedyKind::MaxGeneratedTokensReached};
    budget.max_generated_tokens = 256;
    const std::pair<Seq2SeqGreedyDecodeError, std::string> cases[] = {
        {{GreedyKind::NoInitialPromptToken}, "whisper greedy decode requires at least one initial prompt token"},
        {width, "whisper greedy decode step 2 logits width mismatch: got 5, expected vocab_size=7"},
        {budget, "whisper greedy decode reached max_generated_tokens=256 before EOT"},
        {Seq2SeqGreedyDecodeError::decoder_step_failed("boom"), "whisper greedy decode decoder step failed: boom"},
        {{GreedyKind::CanceledByTranscriptionControl}, "whisper greedy decode canceled by transcription control"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(fmt_whisper_greedy_decode_error(error), text);
}

// The kind of a failed decoder step is decided by its message text. "decoder weights are missing"
// and "decoder graph unsupported" have kinds of their own, while the near match "decoder graph is
// unsupported " falls back to the general execution failure. Rewording a step's message can
// therefore change the kind that callers see.
TEST(WhisperGreedyDecode, FailuresBecomeExecutorErrorsByKind) {
    Seq2SeqGreedyDecodeError non_finite{GreedyKind::NonFiniteLogits};
    non_finite.step = 3;
    Seq2SeqGreedyDecodeError budget{GreedyKind::MaxGeneratedTokensReached};
    budget.max_generated_tokens = 12;
    // Non-finite logits keep the full greedy text behind the executor's prefix. The exhausted
    // budget instead gets a sentence of its own, which carries over just the limit of 12.
    const struct {
        Seq2SeqGreedyDecodeError error;
        EK kind;
        std::string text;
    } cases[] = {
        {Seq2SeqGreedyDecodeError::decoder_step_failed("decoder weights are missing"), EK::DecoderWeightsMissing,
         "whisper ggml executor decoder weights are missing: decoder weights are missing"},
        {Seq2SeqGreedyDecodeError::decoder_step_failed("decoder graph unsupported"), EK::DecoderGraphUnsupported,
         "whisper ggml executor decoder graph is unsupported: decoder graph unsupported"},
        {Seq2SeqGreedyDecodeError::decoder_step_failed("decoder graph is unsupported "), EK::DecoderExecution,
         "whisper ggml executor decoder graph execution failed: decoder graph is unsupported "},
        {non_finite, EK::DecoderTokenDecode,
         "whisper ggml executor decoder token->text decode failed: whisper greedy decode step 3 logits contain non-finite values"},
        {budget, EK::DecoderTokenBudget, "whisper ggml executor decoder loop reached max_generated_tokens=12 before EOT"},
    };
    for (const auto& c : cases) {
        const WhisperExecutorError e = greedy_error_to_executor_error(c.error);
        EXPECT_EQ(e.kind, c.kind) << c.text;
        EXPECT_EQ(e.to_string(), c.text);
    }
}

TEST(WhisperGreedySchedule, ChecksBudgetRowsAndBothAxesInOrder) {
    // The three numbers are the logical span, the resident span and the planned hard cap, in the
    // order the error texts name them. The self axis needs 447 rows for a prompt of 4 and a budget
    // of 444: one less than their sum, because the last generated token is not fed back into the
    // decoder.
    const Seq2SeqStateAxis self{447, 448, 448}, cross{1500, 1536, 1536};
    // Request values are prompt length, generation budget, semantic context, self axis, cross axis
    // and the encoder's actual row count. The budget pair sits on the boundary: 4 + 444 = 448 fits
    // and 4 + 445 = 449 does not. With ~0ull + 2 the sum would wrap to 1 and look acceptable, so
    // overflow needs its own check. Some cases break two rules to fix the order: a zero budget is
    // reported before the empty self axis, and an empty cross axis before the mismatch with zero
    // rows.
    const struct {
        WhisperGreedyScheduleRequest request;
        std::string error;  // empty: accepted
    } cases[] = {
        {{4, 444, 448, self, cross, 1500}, ""},
        {{4, 445, 448, self, cross, 1500}, "whisper prompt plus generation budget 449 exceeds semantic context 448"},
        {{~0ull, 2, 448, self, cross, 1500}, "whisper semantic decoder positions overflowed"},
        {{4, 0, 448, {}, cross, 1500},
         "whisper decode schedule is invalid: greedy decode generation budget must contain at least one step"},
        {{4, 444, 448, {446, 448, 448}, cross, 1500}, "whisper greedy schedule requires 447 self-KV rows, planner supplied 446"},
        {{4, 444, 448, {448, 447, 448}, cross, 1500},
         "encoder-decoder SelfAttentionKv resident span does not cover logical span: logical=448, resident=447"},
        {{4, 444, 448, {447, 448, 447}, cross, 1500},
         "encoder-decoder SelfAttentionKv plan exceeds hard cap 447: logical=447, resident=448"},
        {{4, 444, 448, {447, 448, 449}, cross, 1500},
         "encoder-decoder SelfAttentionKv plan exceeds runtime ceiling 448: logical=447, resident=448, planned hard cap=449"},
        {{4, 444, 448, self, {1500, 1536, 1600}, 1500},
         "encoder-decoder CrossAttentionKv plan exceeds runtime ceiling 1536: logical=1500, resident=1536, planned hard cap=1600"},
        {{4, 444, 448, self, {1500, 1536, 1535}, 1500},
         "encoder-decoder CrossAttentionKv plan exceeds hard cap 1535: logical=1500, resident=1536"},
        {{4, 444, 448, self, {1500, 1500, 1536}, 1500},
         "encoder-decoder CrossAttentionKv resident shape mismatch: planned=1500, actual=1536"},
        {{4, 444, 448, self, {1536, 1536, 1536}, 1536}, ""},
        {{4, 444, 448, self, cross, 0}, "encoder-decoder CrossAttentionKv logical shape mismatch: planned=1500, actual=0"},
        {{4, 444, 448, self, {}, 0}, "encoder-decoder plan has an empty CrossAttentionKv axis"},
    };
    for (const auto& c : cases) {
        auto planned = plan_whisper_greedy_schedule(c.request);
        // An accepted plan is turned into an empty string, so one comparison covers both outcomes:
        // an unexpected error shows its text, and an unexpected success shows as empty against the
        // awaited message.
        EXPECT_EQ(planned ? std::string() : planned.error(), c.error);
    }
}

}  // namespace
}  // namespace vestral::models::whisper
