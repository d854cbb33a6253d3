/*
 * Checks a request's planned self-attention cache and words the reasons for refusing it. The check
 * finds one state by its id in the plan's list of logical and resident allocation pairs, then
 * compares their positions with what the request measured. The first failure it meets is returned
 * as a CausalDecoderStateError, whose to_string turns the held alternative into text. The plan is
 * only read, and nothing is kept between calls.
 */
#include "models/qwen_decoder/planned_capacity.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/overloaded.h"
#include "registry/executor_interface.h"

namespace vestral::models::qwen_decoder {

std::string CausalDecoderStateError::to_string() const {
    using E = CausalDecoderStateError;
    return std::visit(Overloaded{
                          [](const E::StateAxisInvalid& e) {
                              return fmt::format("causal decoder state axis '{}' is invalid: {}", e.state_id, e.error.to_string());
                          },
                          [](const E::NoPlannedState&) { return std::string("causal decoder request carries no planned persistent state"); },
                          [](const E::ZeroLogicalSpan&) { return std::string("causal decoder logical KV span must be positive"); },
                          [](const E::ResidentBelowLogical& e) {
                              return fmt::format("causal decoder resident KV span {} does not cover logical span {}", e.resident, e.logical);
                          },
                          [](const E::MeasuredVersusPlanned& e) {
                              return fmt::format("causal decoder runtime measured {} KV positions, but the planner proved {}", e.measured, e.planned);
                          },
                      },
                      kind);
}

std::expected<std::uint64_t, CausalDecoderStateError> check_causal_planned_capacity(const registry::DecoderStatePlan* plan,
                                                                                    std::string_view state_id, std::uint64_t kv_positions) {
    using E = registry::DecoderStateError;
    using C = CausalDecoderStateError;
    auto failed = [](auto kind) { return std::unexpected(C{std::move(kind)}); };
    if (plan == nullptr || !plan->planned) return failed(C::NoPlannedState{});
    // Wraps a registry error together with the id it concerns. StateAxisInvalid holds state_id as
    // a view, so the caller's string has to outlive the returned error.
    auto axis = [&](auto kind) { return failed(C::StateAxisInvalid{state_id, E{std::move(kind)}}); };
    const auto& states = plan->planned->states;
    const auto found = std::ranges::find_if(states, [&](const auto& s) { return s.first.state_id == state_id; });
    if (found == states.end()) return axis(E::StateIdMissing{state_id});
    const registry::DecoderStateAllocation& logical = found->first;
    const registry::DecoderStateAllocation& resident = found->second;
    if (logical.kind != registry::DecoderStateKind::SelfAttentionKv) {
        return axis(E::StateKindMismatch{state_id, registry::DecoderStateKind::SelfAttentionKv, logical.kind});
    }
    // Zero needs its own refusal: with kv_positions also zero, both comparisons below would pass.
    if (logical.positions == 0) return failed(C::ZeroLogicalSpan{});
    if (resident.positions < logical.positions) return failed(C::ResidentBelowLogical{logical.positions, resident.positions});
    if (logical.positions != kv_positions) return failed(C::MeasuredVersusPlanned{logical.positions, kv_positions});
    // The resident span may exceed the logical one: logical 448, resident 512 and kv_positions 448
    // return 512, while kv_positions 449 is refused although 512 would hold it.
    return resident.positions;
}

}  // namespace vestral::models::qwen_decoder
