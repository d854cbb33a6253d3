/*
 * Sizes and keys a Moonshine request for the shared serve-batch lane, leaving the arithmetic to
 * the generic helpers and supplying only the family's own values.
 */
#include "models/moonshine/serve_batch_lane.h"

namespace vestral::models::moonshine {

using Family = MoonshineServeBatchFamily;

serve_batch::ServeBatchLaneRequest Family::lane_request(const Request& request) {
    // A request without a model is described by a default geometry, so null is never dereferenced
    // here.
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

}  // namespace vestral::models::moonshine
