#pragma once
// The Whisper encoder layers over the prelude output in one graph: pre-norm self-attention
// (fused flash attention, or products and softmax) and a pre-norm GELU MLP per layer, then the
// final norm. Weights resident on the session's backend are used in place; any other weight is a
// graph input uploaded from the materialised encoder on every run.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/whisper/encoder/encoder_plan.h"
#include "models/whisper/import/errors.h"

namespace vestral::models::whisper {

inline constexpr std::string_view kWhisperEncoderGraphId = "whisper-cpu-encoder-graph-ggml-v0";

// Encoder weights kept in a static arena of the session's runner, by tensor name.
struct ResidentEncoderWeights {
    ggml_runtime::StaticTensorArena arena;
    // Arena tensors, and loaded pack tensors used in place.
    std::unordered_map<std::string, ggml_tensor*> tensors;
    std::uint64_t bytes = 0;
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;  // holds the tensors used in place
    std::uint64_t reused = 0;
};

struct WhisperEncoderOutput {
    std::vector<float> values;  // frames x hidden, frame-major
    std::string_view runner = kWhisperEncoderGraphId;
    std::uint64_t layers = 0;
    std::uint64_t frames = 0;
    std::uint64_t hidden = 0;
};

struct WhisperEncoderGraphRequest {
    std::uint64_t attention_heads = 0;
    const MaterializedWhisperEncoder& weights;
    const WhisperEncoderPlan& plan;
    std::span<const float> hidden_input;
    ggml_runtime::GraphBackendKind placement = ggml_runtime::GraphBackendKind::Cpu;
    WhisperPackWeights pack_weights;
};

std::expected<WhisperEncoderOutput, WhisperExecutorError> whisper_encoder_graph(
    const WhisperEncoderGraphRequest& request, ggml_runtime::GgmlGraphRunner& runner,
    const ResidentEncoderWeights* resident);

}  // namespace vestral::models::whisper
