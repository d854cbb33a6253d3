#pragma once
// Whisper on the serve-batch engine and lane: the family's hooks as the engine calls them, and
// the entry the executor's decoder path calls. On a Vulkan backend a
// Whisper lane is one row wide.
#include "models/whisper/serve_batch/serve_batch_hooks.h"
#include "serve_batch/seq2seq_family.h"

namespace vestral::models::whisper {

struct WhisperServeBatchFamily : serve_batch::Seq2SeqServeBatchFamily<WhisperServeBatchRequest, WhisperSlotOutput, WhisperServeBatchRuntime> {
    static constexpr std::string_view word = "whisper";

    static bool is_batch_compatible(const Request& a, const Request& b) { return whisper_serve_batch_requests_compatible(a, b); }
    static Result<Slot> validate(Request request);
    static Result<void> greedy_step(Slot& slot, std::vector<float> logits);
    static Result<Output> finish_slot(Slot slot);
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
    static Key lane_key(const Request& request, size_t width);
};
using WhisperServeBatchEngineKey = WhisperServeBatchFamily::Key;

using WhisperServeBatchLane = serve_batch::ServeBatchLane<WhisperServeBatchFamily>;
using WhisperServeBatchLaneRegistry = serve_batch::LaneRegistry<WhisperServeBatchEngineKey, WhisperServeBatchLane>;

serve_batch::ServeBatchReply<WhisperServeBatchFamily> serve_batch_lane_whisper(const WhisperServeBatchLaneRegistry& registry,
                                                                               serve_batch::ServeBatchConfig config,
                                                                               WhisperServeBatchRequest request,
                                                                               ggml_runtime::JobCancelToken control);

}  // namespace vestral::models::whisper
