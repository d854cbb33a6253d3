#pragma once
// Moonshine on the serve-batch engine and lane: the family's hooks as the engine calls them, the
// key of a Moonshine lane, and the entry the executor's decoder path calls.
#include <string>

#include "memory_admission/execution_lane_key.h"
#include "models/moonshine/serve_batch_hooks.h"
#include "serve_batch/lane_entry.h"

namespace vestral::models::moonshine {

struct MoonshineServeBatchFamily {
    using Request = MoonshineServeBatchRequest;
    using Output = MoonshineGreedyResult;
    using BatchRuntime = MoonshineServeBatchRuntime;
    struct Resident {
        std::optional<MoonshineServeBatchRuntime> single;  // the one-row runtime of lone requests
    };
    template <class T>
    using Result = std::expected<T, serve_batch::ServeBatchError>;

    static constexpr std::string_view word = "moonshine";

    static const decoding::Seq2SeqGreedyRequest& greedy_request(const Request& request) { return request.greedy; }
    static const serve_batch::Seq2SeqDecoderState& decoder_state(const Request& request) { return request.state; }
    static bool is_batch_compatible(const Request& a, const Request& b) { return moonshine_serve_batch_requests_compatible(a, b); }
    static Result<MoonshineSlotState> validate(Request request);
    static Result<void> greedy_step(MoonshineSlotState& slot, std::vector<float> logits);
    static Result<Output> finish_slot(MoonshineSlotState slot);
    static Result<BatchRuntime> build_batch_runtime(const Request& request, size_t width);
    static Result<void> check_batch_runtime(BatchRuntime& runtime, const Request& request);
    static void on_rebucket_runtime(BatchRuntime&) {}
    static Result<void> seed_row(BatchRuntime& runtime, size_t row, Request& request);
    static Result<std::vector<float>> prefill(BatchRuntime& runtime, std::span<const uint32_t> prompt);
    static Result<std::vector<float>> decode_step(BatchRuntime& runtime, const serve_batch::ServeBatchStepInputs& inputs);
    static Result<Output> run_serial(Resident& resident, const Request& request);

    static serve_batch::ServeBatchLaneRequest lane_request(const Request& request);
    struct Key;
    static Key lane_key(const Request& request, size_t width);
};

struct MoonshineServeBatchFamily::Key {
    std::string runtime_identity;
    ggml_runtime::GraphBackendKind placement = ggml_runtime::GraphBackendKind::Cpu;
    execution::ExecutionLaneKey lane;  // the calling thread's device lane
    std::uint64_t self_resident_positions = 0;
    std::uint64_t cross_resident_positions = 0;  // the encoder frames every row's cross caches hold
    bool use_scheduler = false;
    std::uint64_t max_batch = 0;
    bool operator==(const Key&) const = default;
};
using MoonshineServeBatchEngineKey = MoonshineServeBatchFamily::Key;

void feed_key(execution::KeyStream& stream, const MoonshineServeBatchEngineKey& key);

using MoonshineServeBatchLane = serve_batch::ServeBatchLane<MoonshineServeBatchFamily>;
using MoonshineServeBatchLaneRegistry = serve_batch::LaneRegistry<MoonshineServeBatchEngineKey, MoonshineServeBatchLane>;

serve_batch::ServeBatchReply<MoonshineServeBatchFamily> serve_batch_lane_moonshine(const MoonshineServeBatchLaneRegistry& registry,
                                                                                   serve_batch::ServeBatchConfig config, MoonshineServeBatchRequest request,
                                                                                   ggml_runtime::JobCancelToken control);

}  // namespace vestral::models::moonshine
