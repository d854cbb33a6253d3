#pragma once
// The encoder prelude: two 1-D convolutions with GELU over the log-mel matrix, transposed to
// frames x hidden, plus the positional table. The direct way keeps nothing between calls; the
// actor-resident way keeps its runner, kernels and positional rows in a slot owned by one actor.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "models/whisper/encoder/prelude_binding.h"
#include "models/whisper/import/errors.h"
#include "models/whisper/frontend/mel_seam.h"
#include "models/whisper/runtime/runtime_materialization.h"
#include "models/whisper/runtime/runtime_switches.h"

namespace vestral::models::whisper {

inline constexpr std::string_view kWhisperPreludeRunnerName = "whisper-cpu-encoder-prelude-ggml-v0";

struct WhisperPreludeSpec {
    WhisperConvBinding conv1;
    WhisperConvBinding conv2;
    std::string positional_name;
    std::uint64_t positional_capacity = 0;
    std::uint64_t mel_bins = 0;
    std::uint64_t mel_frames = 0;
    std::uint64_t projected_frames = 0;
    std::uint64_t hidden = 0;
    bool operator==(const WhisperPreludeSpec&) const = default;
};

// The prelude of a materialised runtime for a request's mel input: conv1 k3 s1 p1 (mels ->
// hidden), conv2 k3 s2 p1, and as many positional rows as the convolutions leave frames.
std::expected<WhisperPreludeSpec, WhisperExecutorError> whisper_prelude_spec(const MaterializedWhisperRuntime& runtime,
                                                                            const WhisperMelFeatures& mel);

struct WhisperPreludeOutput {
    std::vector<float> values;  // projected_frames x hidden, frame-major
    std::string_view runner = kWhisperPreludeRunnerName;
    std::uint64_t projected_frames = 0;
    std::uint64_t hidden = 0;
};

std::expected<WhisperPreludeOutput, WhisperExecutorError> whisper_encoder_prelude_graph(
    const MaterializedWhisperEncoder& weights, const WhisperPreludeSpec& spec, const WhisperMelFeatures& mel,
    ggml_runtime::GraphBackendKind placement);

// The kernels and biases in a static arena of the prelude's runner, with the positional rows on
// the actor-resident way (null on the direct way: a graph input then).
struct PreludeArena {
    ggml_runtime::StaticTensorArena arena;
    ggml_tensor *conv1_w, *conv1_b, *conv2_w, *conv2_b, *positional;
};

// The actor's prelude slot; empty until the first actor-resident run.
struct CachedPreludeRuntime {
    struct Built {
        WhisperPreludeSpec spec;
        ggml_runtime::GraphRunnerOptions options;
        ggml_runtime::GgmlGraphRunner runner;
        PreludeArena weights;  // after the runner: goes first
    };
    std::optional<Built> built;
};
// What the slot keeps between runs: its weights and its runner's idle step buffers.
std::uint64_t whisper_prelude_bytes(const CachedPreludeRuntime& slot);

// Builds the slot's runtime unless it holds one for this spec and runner options, then runs it.
std::expected<WhisperPreludeOutput, WhisperExecutorError> build_whisper_encoder_prelude(
    CachedPreludeRuntime& slot, const MaterializedWhisperEncoder& weights, const WhisperPreludeSpec& spec,
    const WhisperMelFeatures& mel, ggml_runtime::GraphBackendKind placement);

// Kernel values as f16 in [kernel, in_channels, out_channels] order (kernel fastest).
std::expected<std::vector<std::uint16_t>, WhisperExecutorError> bind_whisper_prelude_conv_weights(
    const MaterializedWhisperTensor& tensor, const WhisperConvBinding& conv);
std::expected<std::vector<float>, WhisperExecutorError> slice_prelude_positional_embedding(
    const MaterializedWhisperTensor& tensor, std::uint64_t projected_frames, std::uint64_t hidden);

}  // namespace vestral::models::whisper
