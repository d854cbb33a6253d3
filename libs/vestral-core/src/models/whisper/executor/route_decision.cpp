/*
 * Decides whether a request's decoder cache plan fits the runtime, how many tokens it may generate
 * and which route runs it. check_encoder_decoder_plan turns two named allocations into plain axes,
 * which check_whisper_decoder_state_plan can then hold against the decoder context and the
 * encoder's frame count. The generation budget and the greedy schedule check both reason about
 * positions left after the prompt. The route choice takes the unified decision as a plain flag. No
 * function keeps state between calls, but the unified decision also depends on two environment
 * switches.
 */
#include "models/whisper/executor/route_decision.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/checked_math.h"
#include "common/first_failure.h"
#include "registry/env_switch.h"

namespace vestral::models::whisper {

namespace {

using EK = WhisperExecutorError::Kind;
using registry::DecoderStateKind;

constexpr std::uint64_t kCrossResidentStride = 256;
constexpr std::uint64_t kLargeModelBytes = 0x60000000;  // 1.5 GiB
constexpr std::uint64_t kLargeModelBlocks = 32;
constexpr std::uint64_t kLargeModelEmbedding = 1280;
constexpr std::uint64_t kServeBatchWidthCap = 8;

// Each state in the plan is a pair of allocations: the first gives the positions the request uses,
// the second the positions the cache holds and its hard cap.
std::expected<PlanAxis, std::string> plan_axis(const registry::PlannedDecoderState& plan, std::string_view name,
                                               std::string_view axis, DecoderStateKind kind) {
    auto it = std::find_if(plan.states.begin(), plan.states.end(), [&](const auto& pair) { return pair.first.state_id == name; });
    if (it == plan.states.end()) return std::unexpected(fmt::format("encoder-decoder plan is missing allocation '{}' for the {} axis", name, axis));
    // Both halves of the pair must have the expected kind, so a self cache filed under the cross
    // name is refused here rather than read as a cross axis.
    for (const auto* allocation : {&it->first, &it->second}) {
        if (allocation->kind != kind) {
            return std::unexpected(fmt::format("encoder-decoder allocation '{}' has kind {}, expected {}", name,
                                               registry::decoder_state_kind_name(allocation->kind), registry::decoder_state_kind_name(kind)));
        }
    }
    return PlanAxis{it->first.positions, it->second.positions, it->second.hard_cap};
}

// The spans of one axis: not empty, resident covering logical, within the hard cap.
FirstFailure<std::string>& check_axis_span(FirstFailure<std::string>& check, const PlanAxis& a, std::string_view axis) {
    // The order decides which text is reported: logical 10 with resident 0 is called empty, not a
    // span that fails to cover. Logical 10, resident 16 and hard cap 12 passes the first two tests
    // and fails on the cap.
    return check.refuse_if(a.logical == 0 || a.resident == 0, [&] { return fmt::format("encoder-decoder plan has an empty {} axis", axis); })
        .refuse_if(a.resident < a.logical, [&] {
            return fmt::format("encoder-decoder {} resident span does not cover logical span: logical={}, resident={}", axis, a.logical,
                               a.resident);
        })
        .refuse_if(a.hard_cap < a.resident, [&] {
            return fmt::format("encoder-decoder {} plan exceeds hard cap {}: logical={}, resident={}", axis, a.hard_cap, a.logical, a.resident);
        });
}

// A plan that does not match the runtime is reported as DecoderExecution, while schedule_failure
// below uses DecoderGraphUnsupported for a prompt or budget that cannot be scheduled.
std::unexpected<WhisperExecutorError> plan_failure(std::string text) {
    return std::unexpected(WhisperExecutorError::of(EK::DecoderExecution, std::move(text)));
}

std::unexpected<WhisperExecutorError> schedule_failure(std::string text) {
    return std::unexpected(WhisperExecutorError::of(EK::DecoderGraphUnsupported, std::move(text)));
}

}  // namespace

std::expected<EncoderDecoderPlanAxes, std::string> check_encoder_decoder_plan(const registry::PlannedDecoderState* plan,
                                                                             std::string_view self_name,
                                                                             std::string_view cross_name) {
    FirstFailure<std::string> check;
    // The null check has to come first: the two lambdas below dereference plan and are run only
    // while nothing has failed.
    check.refuse_if(plan == nullptr, [] { return std::string("encoder-decoder execution requires a planned decoder state"); });
    const PlanAxis self = check.then([&] { return plan_axis(*plan, self_name, "self", DecoderStateKind::SelfAttentionKv); });
    const PlanAxis cross = check.then([&] { return plan_axis(*plan, cross_name, "cross", DecoderStateKind::CrossAttentionKv); });
    // After a failed look-up the axis values mean nothing, but the first failure is the one kept,
    // so its text still reaches the caller.
    check_axis_span(check, self, "self");
    check_axis_span(check, cross, "cross");
    return std::move(check).result(EncoderDecoderPlanAxes{self, cross});
}

std::expected<void, WhisperExecutorError> check_whisper_decoder_state_plan(std::uint64_t decoder_context,
                                                                           const EncoderDecoderPlanAxes& plan,
                                                                           std::uint64_t encoder_frames) {
    // The spans are checked again because this function takes bare axes, which need not come from
    // check_encoder_decoder_plan.
    FirstFailure<std::string> spans;
    check_axis_span(check_axis_span(spans, plan.self, "self"), plan.cross, "cross");
    if (!spans) return plan_failure(std::move(spans).failure().error());
    const PlanAxis& self = plan.self;
    // The span check has established logical <= resident <= hard cap, so holding the cap to the
    // decoder context bounds all three.
    if (self.hard_cap > decoder_context) {
        return plan_failure(fmt::format(
            "encoder-decoder {} plan exceeds runtime ceiling {}: logical={}, resident={}, planned hard cap={}", "self", decoder_context,
            self.logical, self.resident, self.hard_cap));
    }
    const PlanAxis& cross = plan.cross;
    // The self axis only needs to fit, but the cross axis must match exactly, as its length is
    // that of the encoder output.
    if (cross.logical != encoder_frames) {
        return plan_failure(
            fmt::format("encoder-decoder {} logical shape mismatch: planned={}, actual={}", "cross", cross.logical, encoder_frames));
    }
    // Integer division rounds up to whole blocks: 1500 frames give (1500 + 255) / 256 = 6 blocks,
    // so 1536, and 1536 frames stay at 1536. A larger resident span than this is refused too, not
    // just a smaller one.
    const std::uint64_t padded = (encoder_frames + kCrossResidentStride - 1) / kCrossResidentStride * kCrossResidentStride;
    if (cross.resident != padded) {
        return plan_failure(
            fmt::format("encoder-decoder {} resident shape mismatch: planned={}, actual={}", "cross", cross.resident, padded));
    }
    return {};
}

std::expected<std::uint64_t, WhisperExecutorError> whisper_generation_budget(std::uint64_t max_target_positions,
                                                                             std::uint64_t prompt_len) {
    // Equality is refused as well, since no position would remain for a generated token. The test
    // also keeps the unsigned subtraction below from wrapping.
    if (max_target_positions <= prompt_len) {
        return schedule_failure(
            fmt::format("decoder initial prompt len {} exhausts max_target_positions {}", prompt_len, max_target_positions));
    }
    // With 448 positions, a prompt of 4 leaves 444 and is cut to 256, while a prompt of 300 leaves
    // 148.
    return std::min<std::uint64_t>(max_target_positions - prompt_len, 256);
}

std::expected<void, WhisperExecutorError> check_whisper_greedy_schedule(std::uint64_t self_logical_rows,
                                                                        std::uint64_t prompt_len,
                                                                        std::uint64_t max_new_tokens) {
    auto invalid = [](std::string_view why) { return schedule_failure(fmt::format("whisper decode schedule is invalid: {}", why)); };
    // Zero must be refused before 1 is subtracted below, which would otherwise wrap to a huge
    // count.
    if (max_new_tokens == 0) return invalid("greedy decode generation budget must contain at least one step");
    // One row is needed for each prompt token and each generated token that is fed back, which
    // leaves out the last: a prompt of 4 and 256 new tokens need 4 + 255 = 259 rows.
    auto needed = checked_add(prompt_len, max_new_tokens - 1);
    if (!needed) return invalid("decoder cache position count overflowed");
    if (self_logical_rows < *needed) {
        return schedule_failure(
            fmt::format("whisper greedy schedule requires {} self-KV rows, planner supplied {}", *needed, self_logical_rows));
    }
    return {};
}

// Works in three layers: a default from the device lane, then the environment switches that may
// replace it, then conditions that neither of them can override.
bool decide_unified_gpu_runtime(const UnifiedRouteInputs& in) {
    bool decision = false;
    switch (in.device_lane) {
        case execution::kCudaProvider:
        case execution::kHipProvider: {
            // An unknown size counts as not large. All three limits must be met together, so 40
            // blocks with an embedding of 1024 do not qualify whatever their bytes.
            const bool large = in.tensor_bytes && *in.tensor_bytes >= kLargeModelBytes && in.decoder_blocks >= kLargeModelBlocks &&
                               in.decoder_embedding >= kLargeModelEmbedding;
            decision = in.carry_settings || large;
            break;
        }
        case execution::kVulkanProvider: decision = true; break;
        default: break;
    }
    // The disable switch wins when both switches are on. Any other value of it leaves the matter
    // to the enable switch, whose Off also forces false and whose Unset keeps the lane's default.
    if (registry::read_env_switch(registry::kWhisperDisableUnifiedGpuRuntime) == registry::SwitchValue::On) {
        decision = false;
    } else {
        switch (registry::read_env_switch(registry::kWhisperEnableUnifiedGpuRuntime)) {
            case registry::SwitchValue::On: decision = true; break;
            case registry::SwitchValue::Off: decision = false; break;
            case registry::SwitchValue::Unset: break;
        }
    }
    using ggml_runtime::GraphBackendKind;
    // Switching the runtime on cannot get past these: the request, the runner and the graph config
    // must all be placed on the GPU, with no scheduler in use and the run held to the direct path.
    return decision && in.graph_path_override == GraphPathOverride::DirectBackendPath && in.placement == GraphBackendKind::Gpu &&
           in.runner_placement == GraphBackendKind::Gpu && !in.runner_uses_scheduler && in.graph_config_placement == GraphBackendKind::Gpu &&
           !in.graph_config_uses_scheduler && in.device_lane != execution::kNoProvider;
}

WhisperRouteChoice choose_whisper_route(bool unified, bool gpu_class, bool serve_batch_enabled,
                                        std::uint64_t serve_batch_width, bool snapshot) {
    // A width of 1 is no batch, so such a request goes on to unified or split.
    const bool serve_batch = serve_batch_enabled && serve_batch_width >= 2 && gpu_class;
    // Serve-batch outranks unified when both apply. A snapshot matches neither branch and so ends
    // at split.
    if (unified && !serve_batch && !snapshot) return {WhisperRoute::Unified, 0};
    // A requested width of 12 becomes 8, while 5 stays 5.
    if (serve_batch && !snapshot) return {WhisperRoute::ServeBatch, std::min(serve_batch_width, kServeBatchWidthCap)};
    return {WhisperRoute::Split, 0};
}

}  // namespace vestral::models::whisper
