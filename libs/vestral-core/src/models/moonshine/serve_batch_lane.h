#pragma once
// Moonshine on the serve-batch engine and lane: the family's hooks as the engine calls them, and
// the entry the executor's decoder path calls.
#include "models/moonshine/serve_batch_hooks.h"
#include "serve_batch/seq2seq_family.h"

namespace vestral::models::moonshine {

struct MoonshineServeBatchFamily
    : serve_batch::Seq2SeqServeBatchFamily<MoonshineServeBatchRequest, MoonshineGreedyResult, MoonshineServeBatchRuntime> {
    static constexpr std::string_view word = "moonshine";

    static bool is_batch_compatible(const Request& a, const Request& b) { return moonshine_serve_batch_requests_compatible(a, b); }
    static Result<Slot> validate(Request request);
    static Result<void> greedy_step(Slot& slot, std::vector<float> logits);
    static Result<Output> finish_slot(Slot slot);
    static Result<BatchRuntime> build_batch_runtime(const Request& request, size_t width);
    static Result<void> check_batch_runtime(BatchRuntime& runtime, const Request& request);
    static Result<void> seed_row(BatchRuntime& runtime, size_t row, Request& request);
    static Result<std::vector<float>> prefill(BatchRuntime& runtime, std::span<const uint32_t> prompt);
    static Result<std::vector<float>> decode_step(BatchRuntime& runtime, const serve_batch::ServeBatchStepInputs& inputs);
    static Result<Output> run_serial(Resident& resident, const Request& request);

    static serve_batch::ServeBatchLaneRequest lane_request(const Request& request);
    static Key lane_key(const Request& request, size_t width);
};
using MoonshineServeBatchEngineKey = MoonshineServeBatchFamily::Key;

using MoonshineServeBatchLane = serve_batch::ServeBatchLane<MoonshineServeBatchFamily>;
using MoonshineServeBatchLaneRegistry = serve_batch::LaneRegistry<MoonshineServeBatchEngineKey, MoonshineServeBatchLane>;

serve_batch::ServeBatchReply<MoonshineServeBatchFamily> serve_batch_lane_moonshine(const MoonshineServeBatchLaneRegistry& registry,
                                                                                   serve_batch::ServeBatchConfig config, MoonshineServeBatchRequest request,
                                                                                   ggml_runtime::JobCancelToken control);

}  // namespace vestral::models::moonshine
