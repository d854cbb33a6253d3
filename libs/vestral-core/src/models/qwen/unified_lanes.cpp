/*
 * Copies the device class, scheduler flag and weight addresses out of a built encoder runner and
 * decoder runtime into plain values, then judges those values alone. qwen_unified_lanes does the
 * reading and keeps no reference to either runner; validate_unified_runtime_lanes takes its result
 * together with the expected device class. The text helpers serve the refusal messages. Lanes are
 * tested before weights, so the lane message is the one reported when both tests fail.
 */
#include "models/qwen/unified_lanes.h"

#include <fmt/format.h>

#include "arch/debug_form.h"
#include "common/first_failure.h"

namespace vestral::models::qwen {

namespace {

std::string lane_text(const QwenRunnerLane& lane) {
    return fmt::format("({}, {})", ggml_runtime::graph_backend_kind_name(lane.backend), lane.scheduled);
}

std::string optional_lane_text(const std::optional<QwenRunnerLane>& lane) { return lane ? "Some(" + lane_text(*lane) + ")" : "None"; }

std::string binding_text(const std::optional<QwenWeightBinding>& b) {
    if (!b) return "None";
    return "Some(" +
           arch::debug_struct("LoadedWeightBinding", {{"backend_address", fmt::format("{:#x}", b->backend_address)},
                                                      {"context_address", fmt::format("{:#x}", b->context_address)}}) +
           ")";
}

QwenRunnerLane qwen_runner_lane(const ggml_runtime::GgmlGraphRunner& runner) { return {runner.backend_kind, runner.scheduler != nullptr}; }

// The addresses serve as identities to compare and print and are not followed again. Without a
// loaded set or a backend there is nothing to compare, so the result is empty.
std::optional<QwenWeightBinding> qwen_weight_binding(const ggml_runtime::GgmlGraphRunner& runner, const ggml_runtime::LoadedWeightSet* loaded) {
    if (loaded == nullptr || !runner.backend) return std::nullopt;
    return QwenWeightBinding{reinterpret_cast<std::uintptr_t>(runner.backend->get()), reinterpret_cast<std::uintptr_t>(loaded->context().context())};
}

}  // namespace

QwenUnifiedLanes qwen_unified_lanes(const QwenAudioEncoderRunner& encoder, const qwen_decoder::QwenDecoderRuntime& decoder) {
    QwenUnifiedLanes lanes;
    // An encoder without a runner keeps the default Cpu lane and no weights, which validation then
    // refuses.
    if (encoder.runner) {
        lanes.encoder = qwen_runner_lane(*encoder.runner);
        lanes.encoder_weights = qwen_weight_binding(*encoder.runner, encoder.loaded.get());
    }
    lanes.decoder = qwen_runner_lane(decoder.runner);
    lanes.decoder_weights = qwen_weight_binding(decoder.runner, decoder.loaded.get());
    if (decoder.logits_head.graph_output != nullptr) lanes.logits = lanes.decoder;
    return lanes;
}

std::expected<void, std::string> validate_unified_runtime_lanes(const QwenUnifiedLanes& lanes, ggml_runtime::GraphBackendKind expected) {
    const QwenRunnerLane direct{expected, false};
    // A missing logits lane compares unequal to `direct`, so a host logits head is refused here;
    // an expected Cpu is refused whatever the lanes are.
    const bool lanes_ok = expected != ggml_runtime::GraphBackendKind::Cpu && lanes.encoder == direct && lanes.decoder == direct &&
                          lanes.logits == direct;
    // Presence is tested first, as two empty bindings would otherwise compare equal.
    const bool weights_ok = lanes.encoder_weights && lanes.decoder_weights && *lanes.encoder_weights == *lanes.decoder_weights;
    return FirstFailure<std::string>()
        .refuse_if(!lanes_ok,
                   [&] {
                       return fmt::format("unified runtime requires one direct GPU lane: expected={}, encoder={}, decoder={}, logits={}",
                                          lane_text(direct), lane_text(lanes.encoder), lane_text(lanes.decoder), optional_lane_text(lanes.logits));
                   })
        .refuse_if(!weights_ok, [&] {
            return fmt::format("unified runtime failed to coalesce its pack-wide loaded-weight binding: encoder={}, decoder={}",
                               binding_text(lanes.encoder_weights), binding_text(lanes.decoder_weights));
        })
        .status();
}

}  // namespace vestral::models::qwen
