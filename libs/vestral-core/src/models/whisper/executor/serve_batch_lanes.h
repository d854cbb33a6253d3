#pragma once
// What the executor hands one encoded window's decode to on the serve-batch route, and the lanes
// that take it: they live in serve_batch/, above the executor, so the composition root passes them in.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>

#include "ggml_runtime/runner_options.h"
#include "models/whisper/encoder/encoder_graph.h"
#include "models/whisper/executor/route_decision.h"
#include "models/whisper/executor/unified_run.h"
#include "registry/executor_interface.h"

namespace vestral::models::whisper {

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

// The lanes one executor starts: `decode` may share a decoder with concurrent requests, `release`
// drops every lane (their owner threads end once their last job is answered).
struct WhisperServeBatchLanes {
    std::function<std::expected<WhisperTranscript, WhisperExecutorError>(const WhisperServeBatchDecode&)> decode;
    std::function<void()> release;
};

}  // namespace vestral::models::whisper
