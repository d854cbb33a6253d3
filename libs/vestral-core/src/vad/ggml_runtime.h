#pragma once
// The Stream-VAD network as a ggml graph: a causal DFSMN over normalised 80-value filterbank
// frames, its weights resident in a static arena, its step graphs kept for the last few frame counts.
#include <ggml.h>

#include <array>
#include <cstdint>
#include <expected>
#include <list>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/runner_options.h"
#include "vad/model.h"

namespace vestral::vad {

using ggml_runtime::GgmlCpuGraphError;

inline constexpr uint64_t kStreamVadCacheFrames = kStreamVadTaps - 1;
inline constexpr uint64_t kStreamVadCacheValues = kStreamVadCacheFrames * kStreamVadMemoryWidth;  // 2,432
inline constexpr std::size_t kStreamVadMemoryLayers = kStreamVadBlocks + 1;
inline constexpr std::size_t kStreamVadKeptGraphs = 4;

struct StreamVadBlockTensors {
    ggml_tensor* fc1_w;
    ggml_tensor* fc1_b;
    ggml_tensor* fc2_w;
    ggml_tensor* fc2_b;  // always absent: the blocks' second layer has no bias
    ggml_tensor* lookback;
};

// The graph of one frame count: inputs, probabilities and the eight renewed caches.
struct StreamVadStepGraph {
    ggml_runtime::PersistentGraphSession session;
    ggml_tensor* features;
    std::array<ggml_tensor*, kStreamVadMemoryLayers> caches;  // first memory layer, then blocks 0 to 6
    ggml_tensor* probabilities;
    std::array<ggml_tensor*, kStreamVadMemoryLayers> new_caches;
    uint64_t frames;
};

struct StreamVadGraphRuntime {
    // Declared first: the runner outlives the arena and the step graph built on it.
    ggml_runtime::GgmlGraphRunner runner;
    ggml_runtime::StaticTensorArena arena;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
    ggml_tensor* fsmn1_lookback = nullptr;
    ggml_tensor* dnn_w = nullptr;
    ggml_tensor* dnn_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    std::vector<StreamVadBlockTensors> blocks;
    // The step graphs of the last frame counts scored, the latest last: a caller that alternates a few
    // chunk sizes (a short first chunk, then long ones) builds each once.
    std::list<StreamVadStepGraph> step_graphs;
    uint64_t graph_builds = 0;  // step graphs built so far
};

struct StreamVadStepError {
    struct FeaturePayload { uint64_t got, expected; };
    std::variant<FeaturePayload, GgmlCpuGraphError> kind;
    std::string to_string() const;
};

bool poisons_runtime(const StreamVadStepError& error);

// CpuOnly forces the CPU; FullDevice runs a device placement without the scheduler, Hybrid and
// Unscoped with it. On the CPU the scheduler follows its switch.
ggml_runtime::GraphRunnerOptions stream_vad_runner_options(ggml_runtime::GraphBackendKind placement, ggml_runtime::NativeExecutionMode device_mode);

std::expected<StreamVadGraphRuntime, GgmlCpuGraphError> build_stream_vad_runtime(const StreamVadWeights& weights, ggml_runtime::GraphBackendKind placement,
                                                                                 ggml_runtime::NativeExecutionMode device_mode);

// Scores `frames` frames (frame-major, 80 values each) and replaces the caches, only on success.
std::expected<std::vector<float>, StreamVadStepError> stream_vad_step_graph(StreamVadGraphRuntime& runtime,
                                                                            std::span<const float> features,
                                                                            uint64_t frames, StreamVadCaches& caches);

}  // namespace vestral::vad
