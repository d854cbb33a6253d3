#pragma once
// Whisper on the serve-batch engine and lane: the family's hooks as the engine calls them, the
// key of a Whisper lane, and the entry the executor's decoder path calls. On a Vulkan backend a
// Whisper lane is one row wide.
#include <string>

#include "memory_admission/execution_lane_key.h"
#include "models/whisper/serve_batch/serve_batch_hooks.h"
#include "serve_batch/lane_entry.h"

namespace vestral::models::whisper {

struct WhisperServeBatchFamily {
    using Request = WhisperServeBatchRequest;
    using Output = WhisperSlotOutput;
    using BatchRuntime = WhisperServeBatchRuntime;
    struct Resident {
        std::optional<WhisperServeBatchRuntime> single;  // the width-one runtime of lone requests
    };
    template <class T>
    using Result = std::expected<T, serve_batch::ServeBatchError>;

    static constexpr std::string_view word = "whisper";

    static const decoding::Seq2SeqGreedyRequest& greedy_request(const Request& request) { return request.greedy; }
    static const serve_batch::Seq2SeqDecoderState& decoder_state(const Request& request) { return request.state; }
    static bool is_batch_compatible(const Request& a, const Request& b) { return whisper_serve_batch_requests_compatible(a, b); }
    static Result<WhisperSlotState> validate(Request request);
    static Result<void> greedy_step(WhisperSlotState& slot, std::vector<float> logits);
    static Result<Output> finish_slot(WhisperSlotState slot);
    static Result<BatchRuntime> build_batch_runtime(const Request& request, size_t width);
    static Result<void> check_batch_runtime(BatchRuntime& runtime, const Request& request);
    static void on_rebucket_runtime(BatchRuntime& runtime) { runtime.next_position = 0; }
    static Result<void> seed_row(BatchRuntime& runtime, size_t row, Request& request);
    static Result<std::vector<float>> prefill(BatchRuntime& runtime, std::span<const uint32_t> prompt);
    static Result<std::vector<float>> decode_step(BatchRuntime& runtime, const serve_batch::ServeBatchStepInputs& inputs);
    static Result<Output> run_serial(Resident& resident, const Request& request);

    static serve_batch::ServeBatchLaneRequest lane_request(const Request& request);
    // The width the backend allows: one row on a Vulkan backend.
    static Result<size_t> resolve_lane_width(const Request& request, size_t width);
    struct Key;
    static Key lane_key(const Request& request, size_t width);
};

struct WhisperServeBatchFamily::Key {
    std::string runtime_identity;
    std::string runtime_label;
    std::string adapter_tag;
    execution::ExecutionLaneKey lane;  // the calling thread's device lane
    std::uint64_t self_resident_positions = 0;
    std::uint64_t cross_resident_positions = 0;
    std::uint64_t encoder_width = 0;
    bool use_scheduler = false;
    std::uint64_t max_batch = 0;
    bool operator==(const Key&) const = default;
};
using WhisperServeBatchEngineKey = WhisperServeBatchFamily::Key;

void feed_key(execution::KeyStream& stream, const WhisperServeBatchEngineKey& key);

using WhisperServeBatchLane = serve_batch::ServeBatchLane<WhisperServeBatchFamily>;
using WhisperServeBatchLaneRegistry = serve_batch::LaneRegistry<WhisperServeBatchEngineKey, WhisperServeBatchLane>;

serve_batch::ServeBatchReply<WhisperServeBatchFamily> serve_batch_lane_whisper(const WhisperServeBatchLaneRegistry& registry,
                                                                               serve_batch::ServeBatchConfig config,
                                                                               WhisperServeBatchRequest request,
                                                                               ggml_runtime::JobCancelToken control);

}  // namespace vestral::models::whisper
