#include "models/moonshine/serve_batch_lane.h"

namespace vestral::models::moonshine {

using serve_batch::as_serve_batch_result;
using Family = MoonshineServeBatchFamily;

Family::Result<Family::Slot> Family::validate(Request request) { return as_serve_batch_result(validate_moonshine_serve_batch_request(std::move(request))); }

Family::Result<void> Family::greedy_step(Slot& slot, std::vector<float> logits) {
    return as_serve_batch_result(moonshine_serve_batch_greedy_step(slot, std::move(logits)));
}

Family::Result<Family::Output> Family::finish_slot(Slot slot) { return as_serve_batch_result(finish_moonshine_serve_batch_slot(std::move(slot))); }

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
    return serve_batch::seq2seq_lane_request(request.gpu_class, request.use_scheduler, request.placement, request.state, g.decoder_layers,
                                             g.d_model, g.d_model, 4);
}

Family::Key Family::lane_key(const Request& request, size_t width) {
    Key key = serve_batch::seq2seq_lane_key(request.runtime_identity, request.state, request.use_scheduler, width);
    key.placement = request.placement;
    return key;
}

serve_batch::ServeBatchReply<MoonshineServeBatchFamily> serve_batch_lane_moonshine(const MoonshineServeBatchLaneRegistry& registry,
                                                                                   serve_batch::ServeBatchConfig config, MoonshineServeBatchRequest request,
                                                                                   ggml_runtime::JobCancelToken control) {
    return serve_batch::serve_batch_lane<MoonshineServeBatchFamily>(registry, config, std::move(request), std::move(control));
}

}  // namespace vestral::models::moonshine
