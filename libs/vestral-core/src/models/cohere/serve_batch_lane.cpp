/*
 * Turns one Cohere request into the lane request and the lane key, taking the encoder width from
 * the request's rows, or 0 when it has none.
 */
#include "models/cohere/serve_batch_lane.h"

namespace vestral::models::cohere {

using Family = CohereServeBatchFamily;

serve_batch::ServeBatchLaneRequest Family::lane_request(const Request& request) {
    // A request without a model falls back to default hyperparameters; the reference keeps the
    // resulting temporary alive.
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

}  // namespace vestral::models::cohere
