#pragma once
// A wav2vec2-ctc pack on one graph runner: the matrices bound in place from the pack's loaded
// weights, and the host weights' small tensors copied once into a static arena (the kernels as f16,
// the positional ones split per group). Built and used on one owner thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/wav2vec2_ctc/import/runtime_contract.h"
#include "models/wav2vec2_ctc/runtime/host_weights.h"
#include "nn/wav2vec2.h"
#include "packs/runtime_source.h"

namespace vestral::models::wav2vec2_ctc {

// A failed build or encoder step: the label of the failing step, a compute failure, or a shape.
struct Wav2Vec2CtcEncoderError {
    enum class Kind : std::uint8_t { Graph, Execution, Shape };
    Kind kind;
    std::string label;  // Graph only
    std::string message;
    std::string to_string() const;

    static Wav2Vec2CtcEncoderError graph_build(std::string label, const ggml_runtime::GgmlCpuGraphError& e) {
        return {Kind::Graph, std::move(label), e.to_string()};
    }
    static Wav2Vec2CtcEncoderError execution(std::string text) { return {Kind::Execution, {}, std::move(text)}; }
    static Wav2Vec2CtcEncoderError shape(std::string text) { return {Kind::Shape, {}, std::move(text)}; }
};

// Encoder frames the feature extractor computes per graph (about 2.6 s of audio).
inline constexpr std::uint64_t kExtractorChunkFrames = 128;

struct Wav2Vec2CtcRuntime {
    Wav2Vec2CtcRuntimeConfig config;
    std::uint64_t extractor_chunk_frames = kExtractorChunkFrames;
    // Declared before the runner, so the runner goes first on teardown.
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;

    std::vector<nn::Wav2Vec2ExtractorLayer> extractor;  // kernels f16 [width, in, 512]
    ggml_tensor *fp_norm_w = nullptr, *fp_norm_b = nullptr, *fp_proj_w = nullptr, *fp_proj_b = nullptr;
    std::vector<nn::Wav2Vec2PositionalConv> positional;
    ggml_tensor *enc_norm_w = nullptr, *enc_norm_b = nullptr;
    std::vector<nn::Wav2Vec2LayerWeights> layers;
    ggml_tensor *head_w = nullptr, *head_b = nullptr;
};

std::expected<std::unique_ptr<Wav2Vec2CtcRuntime>, Wav2Vec2CtcEncoderError> build_wav2vec2_ctc_runtime(const Wav2Vec2HostWeights& host,
                                                                                                    const Wav2Vec2CtcRuntimeConfig& config,
                                                                                                    const ggml_runtime::RuntimeSource& source,
                                                                                                    ggml_runtime::GraphBackendKind placement);

// Bytes of the runtime's handle lists, by their reserved capacity.
std::expected<std::uint64_t, std::string> measure_wav2vec2_graph_handle_bytes(const Wav2Vec2CtcRuntime& runtime);

}  // namespace vestral::models::wav2vec2_ctc
