#pragma once
// The Cohere executor's serve-batch route: one encoded request's decode handed to the family's
// serve-batch lane, where it may share a decoder with concurrent requests of the same decoder
// state, and the lane's failures as the executor's errors.
#include <cstdint>
#include <expected>
#include <string>

#include "models/cohere/owner_runtime.h"
#include "models/cohere/serve_batch_lane.h"

namespace vestral::models::cohere {

CohereServeBatchRequest cohere_serve_batch_request(std::shared_ptr<const CoherePreparedRuntime> prepared, const ggml_runtime::RuntimeSource& source,
                                                   CohereEncodedRequest encoded, std::string runtime_identity,
                                                   ggml_runtime::GraphBackendKind placement, bool word_timestamps,
                                                   ggml_runtime::JobCancelToken control);

// `width` is the lane's widest batch, `requested` its queue capacity.
std::expected<CohereDecodeResult, CohereExecutorError> run_cohere_serve_batch_decode(const CohereServeBatchLaneRegistry& lanes,
                                                                                    CohereServeBatchRequest request, std::uint64_t width,
                                                                                    std::uint64_t requested);

// A full queue, a gone owner and a reply that never came are the caller's to retry (a full queue
// at once); any other failure is the decoder's.
CohereExecutorError map_cohere_serve_batch_error(const serve_batch::ServeBatchError& error);

}  // namespace vestral::models::cohere
