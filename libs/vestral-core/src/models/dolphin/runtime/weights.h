#pragma once
// The host weight set of one Dolphin pack, shared by every runtime of the pack: the 2-D ".weight"
// matrices the pack stores in a reduced type stay in the mapped file (their bytes are uploaded as
// stored); every other tensor is held as f32 values.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "packs/gguf_tensor_data.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "registry/prepared_runtime_load.h"

namespace vestral::models::dolphin {

struct DolphinNativeTensor {
    std::span<const unsigned char> bytes;
    std::int32_t ggml_type;
};

struct DolphinRuntimeWeights {
    std::unordered_map<std::string, std::vector<float>> f32;
    std::unordered_map<std::string, ggml_runtime::GgufOwnedTensor> native;
};

// A 2-D ".weight" other than the token embedding: held as its stored bytes unless they are f32.
bool dolphin_native_candidate(const ggml_runtime::GgufTensorMetadata& tensor);

// The reader's error text.
std::expected<DolphinRuntimeWeights, std::string> build_dolphin_runtime_weights(const ggml_runtime::GgufTensorReader& reader);

std::optional<std::span<const float>> lookup_dolphin_f32_tensor(const DolphinRuntimeWeights& weights, std::string_view name);
std::optional<DolphinNativeTensor> lookup_dolphin_native_tensor(const DolphinRuntimeWeights& weights, std::string_view name);

// The executor's cache of pack weight sets: one per pack content, quoted from the tensor index,
// built and admitted under the process's memory broker, shared read-only by every runtime.
using DolphinWeightCache = registry::PreparedRuntimeCache<DolphinRuntimeWeights>;

std::shared_ptr<DolphinWeightCache> new_dolphin_weight_cache();

// The failure is the finished text.
std::expected<std::shared_ptr<const DolphinRuntimeWeights>, std::string> dolphin_weights_for_pack(const std::shared_ptr<DolphinWeightCache>& cache,
                                                                                                const ggml_runtime::GgufTensorReader& reader,
                                                                                                std::string_view content_id);

}  // namespace vestral::models::dolphin
