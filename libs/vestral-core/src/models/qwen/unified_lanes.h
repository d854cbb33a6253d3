#pragma once
// The rule a unified Qwen3-ASR owner (audio encoder, decoder and logits head on one actor) must
// meet: every runner on one unscheduled lane of the expected device class, and encoder and
// decoder bound to one pack-wide loaded-weight context on one backend, so the weights are
// resident once.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ggml_runtime/graph_error.h"
#include "models/qwen/audio_encoder.h"
#include "models/qwen_decoder/decoder_runtime.h"

namespace vestral::models::qwen {

// A runner's device class and whether a scheduler places its nodes.
struct QwenRunnerLane {
    ggml_runtime::GraphBackendKind backend = ggml_runtime::GraphBackendKind::Cpu;
    bool scheduled = false;
    bool operator==(const QwenRunnerLane&) const = default;
};

// Which backend and which loaded-weight context a runner's pack tensors live in.
struct QwenWeightBinding {
    std::uintptr_t backend_address = 0;
    std::uintptr_t context_address = 0;
    bool operator==(const QwenWeightBinding&) const = default;
};

struct QwenUnifiedLanes {
    QwenRunnerLane encoder, decoder;
    std::optional<QwenRunnerLane> logits;  // none without a graph logits head
    std::optional<QwenWeightBinding> encoder_weights, decoder_weights;
};

// The lanes of an encoder runner and a decoder runtime; its graph head runs on the decoder's runner.
QwenUnifiedLanes qwen_unified_lanes(const QwenAudioEncoderRunner& encoder, const qwen_decoder::QwenDecoderRuntime& decoder);

// Failures are the runtime-contract texts of the rule.
std::expected<void, std::string> validate_unified_runtime_lanes(const QwenUnifiedLanes& lanes, ggml_runtime::GraphBackendKind expected);

}  // namespace vestral::models::qwen
