#pragma once
// A pyannote segmentation network on one graph runner for the length of a call: its weights copied
// from the host set into a static arena, on the calling thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "models/pyannote_segmentation/runtime/weights.h"
#include "nn/lstm.h"
#include "speaker_packs/pack_weight_arena.h"

namespace vestral::models::pyannote_segmentation {

struct SincBlockTensors {
    ggml_tensor *kernel = nullptr, *bias = nullptr;  // kernel [k, in, out]; no bias on the filterbank
    ggml_tensor *norm_weight = nullptr, *norm_bias = nullptr;  // [1, out]
};

struct LinearTensors {
    ggml_tensor *weight = nullptr, *bias = nullptr;
};

struct PyannoteRuntime : speaker_packs::PackArenaRuntime {
    const PyannoteWeights* weights = nullptr;
    ggml_tensor *wav_norm_weight = nullptr, *wav_norm_bias = nullptr;
    std::vector<SincBlockTensors> blocks;  // the filterbank's, then one per convolution
    std::vector<nn::LstmLayerWeights> lstm;
    std::vector<LinearTensors> linears;
    LinearTensors classifier;
};

// `weights` must outlive the runtime.
std::expected<std::unique_ptr<PyannoteRuntime>, std::string> build_pyannote_runtime(const PyannoteWeights& weights);

}  // namespace vestral::models::pyannote_segmentation
