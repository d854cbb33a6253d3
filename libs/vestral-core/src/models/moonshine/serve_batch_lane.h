#pragma once
// Moonshine on the serve-batch engine and lane: the family's lane request and key (the engine's
// other hooks are the family's serve-batch functions) and the family's lanes.
#include "models/moonshine/serve_batch_hooks.h"
#include "serve_batch/seq2seq_family.h"

namespace vestral::models::moonshine {

struct MoonshineServeBatchFamily
    : serve_batch::Seq2SeqServeBatchFamily<MoonshineServeBatchRequest, MoonshineGreedyResult, MoonshineServeBatchRuntime> {
    static constexpr std::string_view word = "moonshine";
    static serve_batch::ServeBatchLaneRequest lane_request(const Request& request);
    static Key lane_key(const Request& request, size_t width);
};
using MoonshineServeBatchLaneRegistry = serve_batch::Seq2SeqLaneRegistry<MoonshineServeBatchFamily>;

}  // namespace vestral::models::moonshine
