#pragma once
// Cohere on the serve-batch engine and lane: the family's lane request and key (the engine's
// other hooks are the family's serve-batch functions), and the entry the executor's decoder
// path calls.
#include "models/cohere/serve_batch_hooks.h"
#include "serve_batch/seq2seq_family.h"

namespace vestral::models::cohere {

struct CohereServeBatchFamily : serve_batch::Seq2SeqServeBatchFamily<CohereServeBatchRequest, CohereDecodeResult, CohereServeBatchRuntime> {
    static constexpr std::string_view word = "cohere";
    static serve_batch::ServeBatchLaneRequest lane_request(const Request& request);
    static Key lane_key(const Request& request, size_t width);
};
using CohereServeBatchEngineKey = CohereServeBatchFamily::Key;

using CohereServeBatchLane = serve_batch::ServeBatchLane<CohereServeBatchFamily>;
using CohereServeBatchLaneRegistry = serve_batch::LaneRegistry<CohereServeBatchEngineKey, CohereServeBatchLane>;

serve_batch::ServeBatchReply<CohereServeBatchFamily> serve_batch_lane_cohere(const CohereServeBatchLaneRegistry& registry,
                                                                             serve_batch::ServeBatchConfig config, CohereServeBatchRequest request,
                                                                             ggml_runtime::JobCancelToken control);

}  // namespace vestral::models::cohere
