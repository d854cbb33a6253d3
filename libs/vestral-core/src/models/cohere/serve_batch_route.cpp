/*
 * Packs an encoded Cohere request into a serve-batch request, sends it through the family's lane
 * and turns a failed reply into an executor error. The builder moves the encoder rows and the
 * prepared runtime behind shared pointers to const, so later moves of the request leave both in
 * place.
 */
#include "models/cohere/serve_batch_route.h"

#include "registry/pack_handle.h"

namespace vestral::models::cohere {

using serve_batch::ServeBatchError;

CohereServeBatchRequest cohere_serve_batch_request(std::shared_ptr<const CoherePreparedRuntime> prepared, const ggml_runtime::RuntimeSource& source,
                                                   CohereEncodedRequest e, std::string runtime_identity,
                                                   ggml_runtime::GraphBackendKind placement, bool word_timestamps,
                                                   ggml_runtime::JobCancelToken control) {
    // The plan stays readable to the end because only `prompt` and `rows` are moved out of `e`.
    const CohereDecoderPlan& p = e.plan;
    CohereServeBatchRequest r;
    r.runtime_identity = std::move(runtime_identity);
    r.placement = placement;
    r.gpu_class = placement != ggml_runtime::GraphBackendKind::Cpu;
    // `vocab_size` has to be read here, before `prepared` is moved into the model below.
    r.greedy = {.prompt_tokens = std::move(e.prompt), .extra_stop_token_ids = {}, .first_step_suppressed_ids = {}, .suppressed_ids = {},
                .phrase_bias = {}, .vocab_size = prepared->hparams.vocab_size, .max_generated_tokens = e.budget, .eot_token_id = e.end_of_text};
    r.control = std::move(control);
    r.model = std::make_shared<const CohereServeBatchModel>(CohereServeBatchModel{registry::clone_runtime_source(source), std::move(prepared)});
    r.state = {{p.self.logical, p.self.resident, p.self.hard_cap}, {p.cross.logical, p.cross.resident, p.cross.hard_cap}};
    r.rows = std::make_shared<const CohereEncoderRows>(std::move(e.rows));
    r.word_timestamps = word_timestamps;
    r.duration_seconds = e.duration_seconds;
    return r;
}

CohereExecutorError map_cohere_serve_batch_error(const ServeBatchError& error) {
    std::string text = serve_batch::serve_batch_error_text("cohere", error);
    // The busy case is tested first, and its queue_full flag goes along so that a full queue can
    // be told from the other retryable failures.
    if (const auto busy = serve_batch::serve_batch_busy(error)) return CohereExecutorError::serve_batch_unavailable(busy->queue_full, std::move(text));
    return CohereExecutorError::decoder(std::move(text));
}

std::expected<CohereDecodeResult, CohereExecutorError> run_cohere_serve_batch_decode(const CohereServeBatchLaneRegistry& lanes,
                                                                                    CohereServeBatchRequest request, std::uint64_t width,
                                                                                    std::uint64_t requested) {
    // The token is copied out first: reading it from `request` in the same call that moves
    // `request` would depend on argument evaluation order.
    ggml_runtime::JobCancelToken control = request.control;
    auto reply = serve_batch::serve_batch_lane<CohereServeBatchFamily>(lanes, serve_batch::serve_batch_route_config(width, requested),
                                                                       std::move(request), std::move(control));
    if (!reply) return std::unexpected(map_cohere_serve_batch_error(reply.error()));
    return std::move(*reply);
}

}  // namespace vestral::models::cohere
