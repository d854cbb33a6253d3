/*
 * Checks the spans of a key-value axis and turns plan errors into text. The check fills only the
 * fields that its error kind prints, so a new kind needs matching fields there and a case in the
 * text.
 */
#include "execution/encoder_decoder_plan_error.h"

#include <fmt/format.h>

namespace vestral::execution {

const char* kv_state_kind_name(KvStateKind kind) {
    return kind == KvStateKind::SelfAttentionKv ? "SelfAttentionKv" : "CrossAttentionKv";
}

std::string EncoderDecoderPlanError::to_string() const {
    // For a kind mismatch, `axis` is the kind the allocation has and `expected` the one wanted.
    const char* ax = kv_state_kind_name(axis);
    switch (kind) {
        case Kind::MissingPlannedDecoderState: return "encoder-decoder execution requires a planned decoder state";
        case Kind::MissingAllocation:
            return fmt::format("encoder-decoder plan is missing allocation '{}' for the {} axis", allocation, ax);
        case Kind::AllocationKindMismatch:
            return fmt::format("encoder-decoder allocation '{}' has kind {}, expected {}", allocation, ax,
                               kv_state_kind_name(expected));
        case Kind::InvalidAllocation: return fmt::format("encoder-decoder allocation '{}' is invalid: {}", allocation, reason);
        case Kind::EmptyAxis: return fmt::format("encoder-decoder plan has an empty {} axis", ax);
        case Kind::ResidentSpanShort:
            return fmt::format("encoder-decoder {} resident span does not cover logical span: logical={}, resident={}", ax, a, b);
        case Kind::HardCapExceeded:
            return fmt::format("encoder-decoder {} plan exceeds hard cap {}: logical={}, resident={}", ax, hard_cap, a, b);
        case Kind::LogicalShapeMismatch:
            // Here `a` is the planned and `b` the actual size, while the span errors store logical
            // and resident in them.
            return fmt::format("encoder-decoder {} logical shape mismatch: planned={}, actual={}", ax, a, b);
        case Kind::ResidentShapeMismatch:
            return fmt::format("encoder-decoder {} resident shape mismatch: planned={}, actual={}", ax, a, b);
        case Kind::RuntimeCeilingExceeded:
            return fmt::format(
                "encoder-decoder {} plan exceeds runtime ceiling {}: logical={}, resident={}, planned hard cap={}", ax, ceiling, a,
                b, hard_cap);
    }
    return {};
}

// Accepts only 0 < logical <= resident <= hard_cap and reports the first rule broken: logical=100,
// resident=80, hard_cap=64 gives ResidentSpanShort, although the cap is exceeded too.
std::optional<EncoderDecoderPlanError> check_kv_axis_span(const KvAxisSpan& s, KvStateKind axis) {
    using K = EncoderDecoderPlanError::Kind;
    if (s.logical == 0 || s.resident == 0) return EncoderDecoderPlanError{K::EmptyAxis, "", axis};
    // The second `axis` only fills `expected` to reach the later fields by position; this kind's
    // text does not print it.
    if (s.resident < s.logical) return EncoderDecoderPlanError{K::ResidentSpanShort, "", axis, axis, {}, s.logical, s.resident};
    // The resident span is what must fit: logical=100, resident=128, hard_cap=120 fails even
    // though the logical span fits.
    if (s.hard_cap < s.resident) return EncoderDecoderPlanError{K::HardCapExceeded, "", axis, axis, {}, s.logical, s.resident, s.hard_cap};
    return std::nullopt;
}

}  // namespace vestral::execution
