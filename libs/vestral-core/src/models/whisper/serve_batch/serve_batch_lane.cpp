/*
 * Describes a Whisper decode to the shared seq2seq serve-batch code. From one request the family
 * derives the lane request, the width its backend allows and the key for a given width, and
 * serve_batch_lane_whisper hands the request to the shared lane code with this family as its
 * template argument.
 */
#include "models/whisper/serve_batch/serve_batch_lane.h"

#include "common/expected_chain.h"
#include "ggml_runtime/backend_traits.h"

namespace vestral::models::whisper {

using serve_batch::ServeBatchError;
using Family = WhisperServeBatchFamily;

serve_batch::ServeBatchLaneRequest Family::lane_request(const Request& request) {
    return serve_batch::seq2seq_lane_request(request.gpu_class, request.runner_options.use_scheduler, request.runner_options.backend_kind,
                                             request.state, request.dims.layers, request.dims.hidden, request.encoder_width, 2);
}

Family::Result<size_t> Family::resolve_lane_width(const Request& request, size_t width) {
    // A backend that cannot be resolved ends as a decode failure carrying the backend's own error
    // text. Otherwise Vulkan turns any width into 1: a width of 8 becomes 1 there and stays 8
    // elsewhere.
    return transform_value(transform_error(ggml_runtime::init_lane_backend(request.runner_options.backend_kind),
                                           [](const auto& error) {
                                               return ServeBatchError::decode_failed(
                                                   "could not resolve whisper serve-batch backend capabilities: " + error.to_string());
                                           }),
                           [width](const auto& profile) -> size_t { return profile.traits.is_vulkan ? 1 : width; });
}

Family::Key Family::lane_key(const Request& request, size_t width) {
    // The shared builder is given neither the runtime label, the adapter tag nor the encoder
    // width, so they are set here, after it returns.
    Key key = serve_batch::seq2seq_lane_key(request.runtime_identity, request.state, request.runner_options.use_scheduler, width);
    key.runtime_label = request.runtime_label;
    key.adapter_tag = request.adapter_tag;
    key.encoder_width = request.encoder_width;
    return key;
}

serve_batch::ServeBatchReply<WhisperServeBatchFamily> serve_batch_lane_whisper(const WhisperServeBatchLaneRegistry& registry,
                                                                               serve_batch::ServeBatchConfig config,
                                                                               WhisperServeBatchRequest request,
                                                                               ggml_runtime::JobCancelToken control) {
    return serve_batch::serve_batch_lane<WhisperServeBatchFamily>(registry, config, std::move(request), std::move(control));
}

}  // namespace vestral::models::whisper
