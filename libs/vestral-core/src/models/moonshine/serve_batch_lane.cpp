#include "models/moonshine/serve_batch_lane.h"

#include "execution/content_id.h"
#include "execution/native_execution_scope.h"

namespace vestral::models::moonshine {

using serve_batch::as_serve_batch_result;
using Family = MoonshineServeBatchFamily;

Family::Result<MoonshineSlotState> Family::validate(Request request) { return as_serve_batch_result(validate_moonshine_serve_batch_request(std::move(request))); }

Family::Result<void> Family::greedy_step(MoonshineSlotState& slot, std::vector<float> logits) {
    return as_serve_batch_result(moonshine_serve_batch_greedy_step(slot, std::move(logits)));
}

Family::Result<Family::Output> Family::finish_slot(MoonshineSlotState slot) { return as_serve_batch_result(finish_moonshine_serve_batch_slot(std::move(slot))); }

Family::Result<Family::BatchRuntime> Family::build_batch_runtime(const Request& request, size_t width) {
    return as_serve_batch_result(build_moonshine_serve_batch_runtime(request, width));
}

Family::Result<void> Family::check_batch_runtime(BatchRuntime& runtime, const Request& request) {
    return as_serve_batch_result(check_moonshine_serve_batch_runtime(runtime, request));
}

Family::Result<void> Family::seed_row(BatchRuntime& runtime, size_t row, Request& request) {
    return as_serve_batch_result(seed_moonshine_serve_batch_row(runtime, row, request));
}

Family::Result<std::vector<float>> Family::prefill(BatchRuntime& runtime, std::span<const uint32_t> prompt) {
    return as_serve_batch_result(run_moonshine_serve_batch_prefill(runtime, prompt));
}

Family::Result<std::vector<float>> Family::decode_step(BatchRuntime& runtime, const serve_batch::ServeBatchStepInputs& inputs) {
    auto logits = run_moonshine_batched_step(*runtime.decoder, inputs.tokens, inputs.positions);
    if (!logits) return std::unexpected(serve_batch::ServeBatchError::decode_failed(logits.error().to_string()));
    return std::move(*logits);
}

Family::Result<Family::Output> Family::run_serial(Resident& resident, const Request& request) {
    return as_serve_batch_result(run_moonshine_serve_batch_single_request(resident.single, request));
}

serve_batch::ServeBatchLaneRequest Family::lane_request(const Request& request) {
    const MoonshineGeometry g = request.model ? request.model->geometry : MoonshineGeometry{};
    // The cross planes hold f32 rows of the model's width.
    return {request.gpu_class, request.use_scheduler, serve_batch::serve_batch_lane_provider(request.placement),
            serve_batch::serve_batch_backend_class(request.placement),
            serve_batch::serve_batch_slot_bytes(g.decoder_layers, g.d_model, request.state.self_attention.resident_positions,
                                                request.state.cross_attention.resident_positions, g.d_model, 4)};
}

Family::Key Family::lane_key(const Request& request, size_t width) {
    return {request.runtime_identity,
            request.placement,
            execution::current_device_lane_scope().value_or(execution::ExecutionLaneKey{}),
            request.state.self_attention.resident_positions,
            request.state.cross_attention.resident_positions,
            request.use_scheduler,
            width};
}

void feed_key(execution::KeyStream& stream, const MoonshineServeBatchEngineKey& key) {
    stream.text(key.runtime_identity);
    stream.byte(static_cast<std::uint8_t>(key.placement));
    execution::hash_resource_key(key.lane, stream);
    stream.u64(key.self_resident_positions);
    stream.u64(key.cross_resident_positions);
    stream.byte(key.use_scheduler ? 1 : 0);
    stream.u64(key.max_batch);
}

serve_batch::ServeBatchReply<MoonshineServeBatchFamily> serve_batch_lane_moonshine(const MoonshineServeBatchLaneRegistry& registry,
                                                                                   serve_batch::ServeBatchConfig config, MoonshineServeBatchRequest request,
                                                                                   ggml_runtime::JobCancelToken control) {
    return serve_batch::serve_batch_lane<MoonshineServeBatchFamily>(registry, config, std::move(request), std::move(control));
}

}  // namespace vestral::models::moonshine
