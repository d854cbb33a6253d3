#pragma once
// The Moonshine executor's serve-batch route: one encoded request's decode handed to the family's
// serve-batch lane, where it may share a decoder with concurrent requests of the same decoder
// state, and the lane's failures as the executor's errors.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "models/moonshine/executor_error.h"
#include "models/moonshine/serve_batch_lane.h"

namespace vestral::models::moonshine {

inline constexpr std::uint64_t kMoonshineServeBatchWidthCap = 8;

// The decoder state is the rows' frames and the whole generation budget; a schedule that does not
// fit it is the decoder's failure.
std::expected<MoonshineServeBatchRequest, MoonshineExecutorError> moonshine_serve_batch_request(std::shared_ptr<const MoonshineServeBatchModel> model,
                                                                                               MoonshineEncoderOutput rows, std::string runtime_identity,
                                                                                               ggml_runtime::GraphBackendKind placement,
                                                                                               MoonshineDecodeRequest decode, ggml_runtime::JobCancelToken control);

// The lane's settings for a serve-batch capacity: a queue of `capacity` requests, batches at most
// eight wide.
serve_batch::ServeBatchConfig moonshine_serve_batch_config(std::uint64_t capacity);

// `capacity` is the lane's queue capacity; its batches are at most eight wide.
std::expected<MoonshineGreedyResult, MoonshineExecutorError> run_moonshine_serve_batch_decode(const MoonshineServeBatchLaneRegistry& lanes,
                                                                                             MoonshineServeBatchRequest request, std::uint64_t capacity);

MoonshineExecutorError map_moonshine_serve_batch_error(const serve_batch::ServeBatchError& error);

}  // namespace vestral::models::moonshine
