#pragma once
// Cohere on the serve-batch engine and lane: the family's lane request and key (the engine's
// other hooks are the family's serve-batch functions) and the family's lanes.
#include "models/cohere/serve_batch_hooks.h"
#include "serve_batch/seq2seq_family.h"

namespace vestral::models::cohere {

struct CohereServeBatchFamily : serve_batch::Seq2SeqServeBatchFamily<CohereServeBatchRequest, CohereDecodeResult, CohereServeBatchRuntime> {
    static constexpr std::string_view word = "cohere";
    static serve_batch::ServeBatchLaneRequest lane_request(const Request& request);
    static Key lane_key(const Request& request, size_t width);
};
using CohereServeBatchLaneRegistry = serve_batch::Seq2SeqLaneRegistry<CohereServeBatchFamily>;

}  // namespace vestral::models::cohere
