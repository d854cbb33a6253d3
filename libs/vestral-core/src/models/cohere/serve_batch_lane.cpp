#include "models/cohere/serve_batch_lane.h"

namespace vestral::models::cohere {

using Family = CohereServeBatchFamily;

Family::Result<Family::Slot> Family::validate(Request request) { return validate_cohere_serve_batch_request(std::move(request)); }

Family::Result<void> Family::greedy_step(Slot& slot, std::vector<float> logits) {
    return cohere_serve_batch_greedy_step(slot, std::move(logits));
}

Family::Result<Family::Output> Family::finish_slot(Slot slot) { return finish_cohere_serve_batch_slot(std::move(slot)); }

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
    // The cross planes hold f32 rows.
    return serve_batch::seq2seq_lane_request(request.gpu_class, request.use_scheduler, request.placement, request.state, h.decoder_n_layers,
                                             h.decoder_d_model, request.rows ? request.rows->width : 0, 4);
}

Family::Key Family::lane_key(const Request& request, size_t width) {
    Key key = serve_batch::seq2seq_lane_key(request.runtime_identity, request.state, request.use_scheduler, width);
    key.placement = request.placement;
    key.encoder_width = request.rows ? request.rows->width : 0;
    return key;
}

serve_batch::ServeBatchReply<CohereServeBatchFamily> serve_batch_lane_cohere(const CohereServeBatchLaneRegistry& registry,
                                                                             serve_batch::ServeBatchConfig config, CohereServeBatchRequest request,
                                                                             ggml_runtime::JobCancelToken control) {
    return serve_batch::serve_batch_lane<CohereServeBatchFamily>(registry, config, std::move(request), std::move(control));
}

}  // namespace vestral::models::cohere
