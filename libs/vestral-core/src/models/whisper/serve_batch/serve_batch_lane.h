#pragma once
// Whisper on the serve-batch engine and lane: the family's lane request and key (the engine's
// other hooks are the family's serve-batch functions), and the entry the executor's decoder
// path calls. On a Vulkan backend a Whisper lane is one row wide.
#include "models/whisper/serve_batch/serve_batch_hooks.h"
#include "serve_batch/seq2seq_family.h"

namespace vestral::models::whisper {

struct WhisperServeBatchFamily : serve_batch::Seq2SeqServeBatchFamily<WhisperServeBatchRequest, WhisperSlotOutput, WhisperServeBatchRuntime> {
    static constexpr std::string_view word = "whisper";
    static void on_rebucket_runtime(BatchRuntime& runtime) { runtime.next_position = 0; }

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
