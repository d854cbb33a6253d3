#pragma once
// The host weight set of one Dolphin pack, shared by every runtime of the pack: the 2-D ".weight"
// matrices the pack stores in a reduced type stay in the mapped file (their bytes are uploaded as
// stored); every other tensor is held as f32 values.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "packs/gguf_tensor_data.h"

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

// Retained host bytes: the f32 values and names, the native records' metadata.
std::expected<std::uint64_t, std::string> measure_dolphin_runtime_weights(const DolphinRuntimeWeights& weights);

}  // namespace vestral::models::dolphin
