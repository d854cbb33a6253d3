#pragma once
// The runner options of Whisper's encoder session and executor: one thread and the scheduler on
// Metal, and no scheduler on a GPU lane pinned to a CUDA or Vulkan device. Also the bytes a kept
// runner holds, which the owner pools weigh.
#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/runner_memory.h"

namespace vestral::models::whisper {

ggml_runtime::GraphRunnerOptions whisper_runner_options(ggml_runtime::GraphBackendKind placement);

// Backend bytes of a runner kept between runs: its static arenas and its idle step buffer.
template <class... Arenas>
std::uint64_t kept_runner_bytes(const ggml_runtime::GgmlGraphRunner& runner, const Arenas&... arenas) {
    return (runner.step_pool ? ggml_runtime::idle_step_buffer_bytes(*runner.step_pool) : 0) + (std::uint64_t{0} + ... + ggml_runtime::static_arena_bytes(arenas));
}

}  // namespace vestral::models::whisper
