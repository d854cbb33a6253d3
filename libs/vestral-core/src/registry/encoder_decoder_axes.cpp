/*
 * Finds a plan's self and cross caches by id and turns each one's pair of entries into a single
 * checked span. One lookup serves both axes, self before cross, and the first failure ends the
 * call, so an error about the cross axis means the self axis had already passed.
 */
#include "registry/encoder_decoder_axes.h"

#include <algorithm>

namespace vestral::registry {

std::expected<EncoderDecoderKvAxes, execution::EncoderDecoderPlanError> resolve_encoder_decoder_kv_axes(const PlannedDecoderState* plan,
                                                                                                      std::string_view self_id,
                                                                                                      std::string_view cross_id) {
    using PE = execution::EncoderDecoderPlanError;
    using execution::KvStateKind;
    if (plan == nullptr) return std::unexpected(PE{PE::Kind::MissingPlannedDecoderState});
    auto axis = [&](std::string_view id, KvStateKind kind, DecoderStateKind want) -> std::expected<execution::KvAxisSpan, PE> {
        auto it = std::ranges::find_if(plan->states, [&](const auto& pair) { return pair.first.state_id == id; });
        // Only the pointer goes into the error and the view's length is lost, so an id must be
        // null-terminated as well as long-lived.
        if (it == plan->states.end()) return std::unexpected(PE{PE::Kind::MissingAllocation, id.data(), kind});
        // Both entries are checked because the span below mixes numbers from the two.
        for (const auto* a : {&it->first, &it->second}) {
            if (a->kind != want) {
                const KvStateKind got = a->kind == DecoderStateKind::SelfAttentionKv ? KvStateKind::SelfAttentionKv : KvStateKind::CrossAttentionKv;
                return std::unexpected(PE{PE::Kind::AllocationKindMismatch, id.data(), got, kind});
            }
        }
        const execution::KvAxisSpan span{it->first.positions, it->second.positions, it->second.hard_cap};
        // The check yields a value only when the span is bad; an empty result lets it through.
        if (auto bad = execution::check_kv_axis_span(span, kind)) return std::unexpected(*bad);
        return span;
    };
    auto self = axis(self_id, KvStateKind::SelfAttentionKv, DecoderStateKind::SelfAttentionKv);
    if (!self) return std::unexpected(self.error());
    auto cross = axis(cross_id, KvStateKind::CrossAttentionKv, DecoderStateKind::CrossAttentionKv);
    if (!cross) return std::unexpected(cross.error());
    return EncoderDecoderKvAxes{*self, *cross};
}

}  // namespace vestral::registry
