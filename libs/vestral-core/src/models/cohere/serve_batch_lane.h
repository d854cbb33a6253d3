#pragma once
// Cohere on the serve-batch engine and lane: the family's hooks as the engine calls them, and the
// entry the executor's decoder path calls.
#include "models/cohere/serve_batch_hooks.h"
#include "serve_batch/seq2seq_family.h"

namespace vestral::models::cohere {

struct CohereServeBatchFamily : serve_batch::Seq2SeqServeBatchFamily<CohereServeBatchRequest, CohereDecodeResult, CohereServeBatchRuntime> {
    static constexpr std::string_view word = "cohere";

    static bool is_batch_compatible(const Request& a, const Request& b) { return cohere_serve_batch_requests_compatible(a, b); }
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
using CohereServeBatchEngineKey = CohereServeBatchFamily::Key;

using CohereServeBatchLane = serve_batch::ServeBatchLane<CohereServeBatchFamily>;
using CohereServeBatchLaneRegistry = serve_batch::LaneRegistry<CohereServeBatchEngineKey, CohereServeBatchLane>;

serve_batch::ServeBatchReply<CohereServeBatchFamily> serve_batch_lane_cohere(const CohereServeBatchLaneRegistry& registry,
                                                                             serve_batch::ServeBatchConfig config, CohereServeBatchRequest request,
                                                                             ggml_runtime::JobCancelToken control);

}  // namespace vestral::models::cohere
