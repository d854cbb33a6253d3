#pragma once
// The Whisper executor's serve-batch route: one encoded window's decode handed to the family's
// serve-batch lane, where it may share a decoder with concurrent requests, and the lane's answer
// as the executor's transcript. The executor keeps the lanes it started in its serve-batch slot.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "ggml_runtime/runner_options.h"
#include "models/whisper/encoder/encoder_graph.h"
#include "models/whisper/executor/route_decision.h"
#include "models/whisper/executor/unified_run.h"
#include "registry/executor_interface.h"
#include "serve_batch/serve_batch_error.h"

namespace vestral::models::whisper {

struct WhisperServeBatchSlot;

std::shared_ptr<WhisperServeBatchSlot> new_whisper_serve_batch_slot();
// Drops every lane of the slot; their owner threads end once their last job is answered.
void release_whisper_serve_batch_slot(WhisperServeBatchSlot& slot);

struct WhisperServeBatchDecode {
    const registry::RequestExecutionPlan& request;
    std::shared_ptr<const MaterializedWhisperRuntime> model;
    const WhisperEncoderOutput& encoded;
    EncoderDecoderPlanAxes axes;
    std::span<const std::uint32_t> prompt;
    std::uint64_t max_new_tokens = 0;
    const WhisperRequestOptions& options;
    ggml_runtime::GraphRunnerOptions runner;  // the decoder's
    bool gpu_class = false;
    std::uint64_t width = 0;            // the lane's widest batch, the route's capped width
    std::uint64_t requested_width = 0;  // the lane's queue capacity
};

std::expected<WhisperTranscript, WhisperExecutorError> run_whisper_serve_batch_decode(WhisperServeBatchSlot& slot,
                                                                                     const WhisperServeBatchDecode& decode);

// A full queue, a gone owner and a reply that never came are the caller's to retry; any other
// failure is the decoder's.
WhisperExecutorError map_whisper_serve_batch_error(const serve_batch::ServeBatchError& error);

}  // namespace vestral::models::whisper
