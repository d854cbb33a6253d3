#pragma once
// The MiMo-ASR executors: one pool of prepared runtimes, each on its own pinned actor, serving
// batch requests and the snapshots of live sessions.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "decoding/seq2seq_greedy.h"
#include "ggml_runtime/job_cancel.h"
#include "models/mimo_asr/executor/prepared_runtime.h"
#include "models/mimo_asr/import/executor_error.h"
#include "registry/executor_interface.h"

namespace vestral::models::mimo_asr {

struct MimoJobOutput {
    std::string text;  // as decoded, before the clean-up
    std::vector<std::uint32_t> tokens;
    registry::DecodeStop stop;
};

// One request on a prepared runtime: resample, log-mel, audio tokenizer, RVQ, whole groups, the
// input-local rows, the prompt, the planned KV span checked, the greedy decode.
std::expected<MimoJobOutput, MimoExecutorError> run_mimo_asr_job(MimoPreparedRuntime& runtime, std::span<const float> samples, std::uint32_t sample_rate,
                                                                 std::uint64_t planned_logical_positions, const ggml_runtime::JobCancelToken& control);

// What an owner runs for each request on its actor.
using MimoAsrJob = std::function<std::expected<MimoJobOutput, MimoExecutorError>(
    MimoPreparedRuntime&, std::span<const float> samples, std::uint32_t sample_rate, std::uint64_t planned_logical_positions,
    const ggml_runtime::JobCancelToken&)>;

// The executor pair over `run_mimo_asr_job`, or over another job (a test's failing stage).
registry::BuiltinExecutorPair new_mimo_asr_executors();
registry::BuiltinExecutorPair new_mimo_asr_executors(MimoAsrJob job);

// The planned logical KV positions of a request the executor plans itself: prompt + 511.
std::expected<std::uint64_t, MimoExecutorError> mimo_planned_positions(MimoPreparedRuntime& runtime, std::uint64_t samples, std::uint32_t sample_rate);

}  // namespace vestral::models::mimo_asr
