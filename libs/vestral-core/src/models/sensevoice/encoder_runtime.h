#pragma once
// The device side of a SenseVoice runtime: a graph runner sized for the whole SAN-M stack, the
// pack's loaded weights (projections, CTC head and prompt table used from there, never copied) and
// one static arena holding every norm vector, bias and f16 FSMN kernel, plus the position table's
// inverse time scales.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/graph_stage_error.h"
#include "ggml_runtime/same_shape_session.h"
#include "models/sensevoice/weights.h"
#include "nn/sanm.h"
#include "packs/runtime_source.h"

namespace vestral::models::sensevoice {

using SenseVoiceEncoderError = ggml_runtime::GraphStageError<"sensevoice encoder">;

// One layer's tensors: projections bound from the pack, the rest in the arena.
using SenseVoiceGraphLayer = nn::SanmLayer;

// The inputs and output of the graph built in the installed same-shape session.
struct SenseVoiceSessionTensors {
    ggml_tensor* lfr = nullptr;
    ggml_tensor* prompt_ids = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* logits = nullptr;
};

struct SenseVoiceEncoderRuntime {
    SenseVoiceGeometry geometry;
    bool flash_attention = false;
    // Declared before the runner so the runner's contexts go first on teardown.
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    nn::SanmEncoderWeights sanm;
    ggml_tensor* ctc_head_weight = nullptr;
    ggml_tensor* ctc_head_bias = nullptr;
    ggml_tensor* prompt_embedding = nullptr;
    std::uint64_t prompt_rows = 0;
    ggml_tensor* inverse_timescales = nullptr;  // f32 [1, D/2]
    // After the runner: a session's graph goes before the runner it was opened on. Keyed {F, P, T, 0}.
    ggml_runtime::SameShapeSlot session;
    std::optional<SenseVoiceSessionTensors> session_tensors;  // only for a session whose graph was allocated
    std::uint64_t graph_builds = 0;
};

std::expected<std::unique_ptr<SenseVoiceEncoderRuntime>, SenseVoiceEncoderError> build_sensevoice_encoder_runtime(
    const SenseVoiceHostWeights& weights, const SenseVoiceGeometry& geometry, const ggml_runtime::RuntimeSource& source, bool accelerated);

}  // namespace vestral::models::sensevoice
