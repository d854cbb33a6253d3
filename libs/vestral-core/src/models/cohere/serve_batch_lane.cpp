#include "models/cohere/serve_batch_lane.h"

#include "execution/content_id.h"
#include "execution/native_execution_scope.h"

namespace vestral::models::cohere {

using Family = CohereServeBatchFamily;

Family::Result<CohereSlotState> Family::validate(Request request) { return validate_cohere_serve_batch_request(std::move(request)); }

Family::Result<void> Family::greedy_step(CohereSlotState& slot, std::vector<float> logits) {
    return cohere_serve_batch_greedy_step(slot, std::move(logits));
}

Family::Result<Family::Output> Family::finish_slot(CohereSlotState slot) { return finish_cohere_serve_batch_slot(std::move(slot)); }

Family::Result<Family::BatchRuntime> Family::build_batch_runtime(const Request& request, size_t width) {
    return build_cohere_serve_batch_runtime(request, width);
}

Family::Result<void> Family::check_batch_runtime(BatchRuntime& runtime, const Request& request) {
    return check_cohere_serve_batch_runtime(runtime, request);
}

Family::Result<void> Family::seed_row(BatchRuntime& runtime, size_t row, Request& request) {
    return seed_cohere_serve_batch_row(runtime, row, request);
}

Family::Result<std::vector<float>> Family::prefill(BatchRuntime& runtime, std::span<const uint32_t> prompt) {
    return run_cohere_serve_batch_prefill(runtime, prompt);
}

Family::Result<std::vector<float>> Family::decode_step(BatchRuntime& runtime, const serve_batch::ServeBatchStepInputs& inputs) {
    return run_cohere_serve_batch_decode_step(runtime, inputs);
}

Family::Result<Family::Output> Family::run_serial(Resident& resident, const Request& request) {
    return run_cohere_serve_batch_single_request(resident.single, request);
}

serve_batch::ServeBatchLaneRequest Family::lane_request(const Request& request) {
    const auto& h = request.model ? request.model->prepared->hparams : CohereHyperparameters{};
    const std::uint64_t width = request.rows ? request.rows->width : 0;
    // The cross planes hold f32 rows.
    return {request.gpu_class, request.use_scheduler, serve_batch::serve_batch_lane_provider(request.placement), serve_batch::serve_batch_backend_class(request.placement),
            serve_batch::serve_batch_slot_bytes(h.decoder_n_layers, h.decoder_d_model, request.state.self_attention.resident_positions,
                                                request.state.cross_attention.resident_positions, width, 4)};
}

Family::Key Family::lane_key(const Request& request, size_t width) {
    return {request.runtime_identity,
            request.placement,
            execution::current_device_lane_scope().value_or(execution::ExecutionLaneKey{}),
            request.state.self_attention.resident_positions,
            request.state.cross_attention.resident_positions,
            request.rows ? request.rows->width : 0,
            request.use_scheduler,
            width};
}

void feed_key(execution::KeyStream& stream, const CohereServeBatchEngineKey& key) {
    stream.text(key.runtime_identity);
    stream.byte(static_cast<std::uint8_t>(key.placement));
    execution::hash_resource_key(key.lane, stream);
    stream.u64(key.self_resident_positions);
    stream.u64(key.cross_resident_positions);
    stream.u64(key.encoder_width);
    stream.byte(key.use_scheduler ? 1 : 0);
    stream.u64(key.max_batch);
}

serve_batch::ServeBatchReply<CohereServeBatchFamily> serve_batch_lane_cohere(const CohereServeBatchLaneRegistry& registry,
                                                                             serve_batch::ServeBatchConfig config, CohereServeBatchRequest request,
                                                                             ggml_runtime::JobCancelToken control) {
    return serve_batch::serve_batch_lane<CohereServeBatchFamily>(registry, config, std::move(request), std::move(control));
}

}  // namespace vestral::models::cohere
