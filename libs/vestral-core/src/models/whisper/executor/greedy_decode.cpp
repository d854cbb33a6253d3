/*
 * Turns a failed greedy decode into the executor's own error, and checks a planned decoder state
 * against a request's token budget. The two halves share no state. The schedule check tests the
 * budget arithmetic first, keeping the earliest failure, and goes on to the axis shapes only when
 * that passed. On success the self-attention axis covers the positions fed to the decoder and
 * stays within the semantic context, while the cross-attention axis matches the encoder frames and
 * their padding.
 */
#include "models/whisper/executor/greedy_decode.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "execution/encoder_decoder_plan_error.h"
#include "models/whisper/decoder/persistent_decoder.h"

namespace vestral::models::whisper {

using decoding::Seq2SeqGreedyDecodeError;
using execution::EncoderDecoderPlanError;
using execution::KvStateKind;
using EK = WhisperExecutorError::Kind;

std::string fmt_whisper_greedy_decode_error(const Seq2SeqGreedyDecodeError& error) {
    return error.to_string_for("whisper");
}

WhisperExecutorError greedy_error_to_executor_error(const Seq2SeqGreedyDecodeError& error) {
    using K = Seq2SeqGreedyDecodeError::Kind;
    if (error.kind == K::MaxGeneratedTokensReached) {
        // The count carried over is the limit that was hit, not a tally of the tokens produced.
        WhisperExecutorError e = WhisperExecutorError::of(EK::DecoderTokenBudget, {});
        e.token_count = error.max_generated_tokens;
        return e;
    }
    if (error.kind == K::DecoderStepFailed) {
        const std::string& m = error.message;
        // The kind is chosen by exact message text, so rewording one of these messages where it is
        // raised turns its error into the general DecoderExecution.
        const EK kind = m == "decoder weights are missing"                                     ? EK::DecoderWeightsMissing
                        : m == "decoder graph is unsupported" || m == "decoder graph unsupported" ? EK::DecoderGraphUnsupported
                                                                                                : EK::DecoderExecution;
        return WhisperExecutorError::of(kind, m);
    }
    return WhisperExecutorError::of(EK::DecoderTokenDecode, fmt_whisper_greedy_decode_error(error));
}

namespace {

std::unexpected<std::string> plan_failure(EncoderDecoderPlanError e) { return std::unexpected(e.to_string()); }

// The three checks every axis passes: not empty, resident covers logical, resident within the cap.
std::expected<void, std::string> check_axis(const Seq2SeqStateAxis& a, KvStateKind axis) {
    using K = EncoderDecoderPlanError::Kind;
    // Zero is tested first so that a resident span of 0 is reported as an empty axis, not as one
    // too short for its logical positions.
    if (a.logical_positions == 0 || a.resident_positions == 0) return plan_failure({K::EmptyAxis, "", axis});
    if (a.logical_positions > a.resident_positions) {
        return plan_failure({K::ResidentSpanShort, "", axis, axis, {}, a.logical_positions, a.resident_positions});
    }
    if (a.resident_positions > a.hard_position_cap) {
        return plan_failure(
            {K::HardCapExceeded, "", axis, axis, {}, a.logical_positions, a.resident_positions, a.hard_position_cap});
    }
    return {};
}

}  // namespace

std::expected<void, std::string> plan_whisper_greedy_schedule(const WhisperGreedyScheduleRequest& r) {
    using K = EncoderDecoderPlanError::Kind;
    FirstFailure<std::string> schedule;
    std::uint64_t budget = 0;
    schedule.refuse_if(__builtin_add_overflow(r.prompt_tokens, r.max_generated_tokens, &budget),
                       [] { return std::string("whisper semantic decoder positions overflowed"); });
    // After an overflow the budget holds the wrapped sum, but the overflow was recorded first and
    // stays the reported failure.
    schedule.refuse_if(budget > r.semantic_context, [&] {
        return fmt::format("whisper prompt plus generation budget {} exceeds semantic context {}", budget, r.semantic_context);
    });
    schedule.refuse_if(r.max_generated_tokens == 0, [] {
        return std::string("whisper decode schedule is invalid: greedy decode generation budget must contain at least one step");
    });
    // The last generated token is never fed back, so it needs no self-attention row.
    const std::uint64_t rows = budget - 1;
    const Seq2SeqStateAxis& self = r.self_attention;
    const Seq2SeqStateAxis& cross = r.cross_attention;
    // With 4 prompt tokens and 444 to generate, the budget is 448 and 447 rows are needed. A
    // budget of 0 wraps the row count to the largest value, but the zero-generation check has
    // already refused it by then.
    schedule.refuse_if(rows > self.logical_positions, [&] {
        return fmt::format("whisper greedy schedule requires {} self-KV rows, planner supplied {}", rows, self.logical_positions);
    });
    if (!schedule) return schedule.status();
    if (auto ok = check_axis(self, KvStateKind::SelfAttentionKv); !ok) return ok;
    if (auto ok = check_axis(cross, KvStateKind::CrossAttentionKv); !ok) return ok;
    const KvStateKind self_axis = KvStateKind::SelfAttentionKv, cross_axis = KvStateKind::CrossAttentionKv;
    // Together with the axis check this gives logical <= resident <= cap <= semantic context.
    if (self.hard_position_cap > r.semantic_context) {
        return plan_failure({K::RuntimeCeilingExceeded, "", self_axis, self_axis, {}, self.logical_positions,
                             self.resident_positions, self.hard_position_cap, r.semantic_context});
    }
    // Self-attention may have rows to spare, but cross-attention must match the frame count
    // exactly.
    if (cross.logical_positions != r.encoder_frames) {
        return plan_failure({K::LogicalShapeMismatch, "", cross_axis, cross_axis, {}, cross.logical_positions, r.encoder_frames});
    }
    const std::uint64_t padded = whisper_padded_cross_context(r.encoder_frames);
    if (cross.hard_position_cap > padded) {
        return plan_failure({K::RuntimeCeilingExceeded, "", cross_axis, cross_axis, {}, r.encoder_frames,
                             cross.resident_positions, cross.hard_position_cap, padded});
    }
    // Resident is at most the cap, and the cap at most the padded length, so equality here fixes
    // the cap to the padded length too.
    if (cross.resident_positions != padded) {
        return plan_failure({K::ResidentShapeMismatch, "", cross_axis, cross_axis, {}, cross.resident_positions, padded});
    }
    return {};
}

}  // namespace vestral::models::whisper
