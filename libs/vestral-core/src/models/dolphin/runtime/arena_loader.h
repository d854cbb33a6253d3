#pragma once
// Loads named tensors of the weight set into one static arena of a runner, made by the loader:
// vectors, kernels and tables as f32, linear weights in the type the pack stores them (f32 when it
// holds only values), then uploads them all. The encoder, the CTC head and the decoder each load
// their own arena. A failure (the arena's included) is kept, later loads add nothing and answer
// null, and `upload` reports the first failure instead of uploading: the caller checks once.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/first_failure.h"
#include "execution/weight_placement.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/dolphin/runtime/weights.h"

namespace vestral::models::dolphin {

struct DolphinLoadError {
    enum class Kind : std::uint8_t { MissingWeight, WeightSize, Ggml };
    Kind kind;
    std::string name;  // tensor name, or the stage label of Ggml
    std::uint64_t expected = 0, found = 0;
    std::string graph_error;

    static DolphinLoadError graph_build(std::string stage, const ggml_runtime::GgmlCpuGraphError& e) { return {Kind::Ggml, std::move(stage), 0, 0, e.to_string()}; }
};

class DolphinArenaLoader {
public:
    // The arena, room for `tensors` on `runner`, goes into `arena`; a failure to make it is kept under `arena_stage`.
    DolphinArenaLoader(const DolphinRuntimeWeights& weights, ggml_runtime::GgmlGraphRunner& runner, std::optional<ggml_runtime::StaticTensorArena>& arena,
                       std::uint64_t tensors, const char* label, const char* arena_stage = "static_tensor_arena");

    // f32 values of `dims` (ggml order) under `name`, made under `stage` and uploaded under `upload_stage`.
    ggml_tensor* f32(const std::string& name, std::span<const std::uint64_t> dims, const char* stage, const char* upload_stage = "upload_weight");
    // A linear weight in → out: (in, out), native when the pack holds it so, made under `stage`
    // or `native_stage`.
    ggml_tensor* linear(const std::string& name, std::uint64_t in, std::uint64_t out, const char* stage = "weight_alloc_2d",
                        const char* native_stage = "weight_alloc_2d_native");
    // Computed values under their own tensor name (kept until upload).
    ggml_tensor* computed(std::vector<float> values, std::uint64_t ne0, std::uint64_t ne1, const char* name, const char* stage);

    // The first failed load, or every tensor uploaded.
    std::expected<void, DolphinLoadError> upload();

private:
    const DolphinRuntimeWeights& weights_;
    ggml_runtime::StaticTensorArena* arena_ = nullptr;
    const char* label_;
    FirstFailure<DolphinLoadError> run_;
    std::optional<ggml_runtime::WeightPlacement<DolphinLoadError>> place_;  // once the arena is made
};

// A runner on `placement` whose graphs hold up to `nodes` nodes.
std::expected<ggml_runtime::GgmlGraphRunner, ggml_runtime::GgmlCpuGraphError> new_dolphin_graph_runner(ggml_runtime::GraphBackendKind placement,
                                                                                                   std::uint64_t nodes);

}  // namespace vestral::models::dolphin
