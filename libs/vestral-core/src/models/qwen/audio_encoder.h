#pragma once
// The Qwen3-ASR audio encoder graph: 100-frame windows through three stride-2 convolutions, the
// flattened projection with positions restarting per window, one pre-norm layer stack over every
// row of the request, the output norm and the two projections into the language model's width.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/qwen/audio_encoder_weights.h"
#include "models/qwen/frontend.h"
#include "packs/runtime_source.h"

namespace vestral::models::qwen {

struct QwenAudioEncoderRunner {
    // Declared before the runner: the loaded weights go after the runner's contexts.
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    bool flash_attention = true;
};

struct QwenAudioEncoderOutput {
    std::vector<float> values;  // row-major: row r holds its W values
    std::uint64_t rows = 0;
};

// Intermediate states, row-major [R, d] each: the layer input, then every layer's output.
struct QwenAudioEncoderTaps {
    std::vector<std::vector<float>> states;
};

inline constexpr std::uint64_t kQwenAudioWindowFrames = 100;
inline constexpr std::uint64_t kQwenAudioRowsPerWindow = 13;

// Flash attention is on exactly when VESTRAL_QWEN_GGML_DISABLE_AUDIO_ENCODER_FLASH_ATTN is absent.
bool qwen_audio_encoder_flash_from_env();
// The encoder stage's runner: the environment's options, with the larger default thread share of
// an encoder stage unless VESTRAL_GGML_CPU_THREADS or the job fixed the count.
ggml_runtime::GraphRunnerOptions qwen3_asr_encoder_runner_options(ggml_runtime::GraphBackendKind placement);

// The runner takes `options` with room for the encoder's graph.
std::expected<QwenAudioEncoderRunner, QwenAudioEncoderError> init_qwen_audio_encoder_runner(const ggml_runtime::RuntimeSource& source,
                                                                                           ggml_runtime::GraphRunnerOptions options,
                                                                                           bool flash_attention);
// The same with the encoder stage's options for `placement`.
std::expected<QwenAudioEncoderRunner, QwenAudioEncoderError> init_qwen_audio_encoder_runner(const ggml_runtime::RuntimeSource& source,
                                                                                           ggml_runtime::GraphBackendKind placement,
                                                                                           bool flash_attention);
std::expected<QwenAudioEncoderRunner, QwenAudioEncoderError> new_qwen_audio_encoder_runner(const ggml_runtime::RuntimeSource& source,
                                                                                          const ggml_runtime::GraphRunnerOptions& options);
std::expected<QwenAudioEncoderRunner, QwenAudioEncoderError> new_qwen_audio_encoder_runner(const ggml_runtime::RuntimeSource& source,
                                                                                          ggml_runtime::GraphBackendKind placement);

// One request's features (mel-major) to R = 13 · ceil(n_frames / 100) rows of the output width.
std::expected<QwenAudioEncoderOutput, QwenAudioEncoderError> run_qwen_audio_encoder(QwenAudioEncoderRunner& runner,
                                                                                    const QwenAudioEncoderWeights& weights,
                                                                                    const QwenAudioEncoderConfig& config,
                                                                                    const QwenLogMel& features,
                                                                                    QwenAudioEncoderTaps* taps = nullptr);

}  // namespace vestral::models::qwen
