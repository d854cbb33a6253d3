#pragma once
// The executor's cache of pack weight sets: one per pack content, quoted from the tensor index,
// built and admitted under the process's memory broker, shared read-only by every runtime.
#include <expected>
#include <memory>
#include <string>

#include "models/dolphin/runtime/weights.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "registry/prepared_runtime_load.h"

namespace vestral::models::dolphin {

using DolphinWeightCache = registry::PreparedRuntimeCache<DolphinRuntimeWeights>;

std::shared_ptr<DolphinWeightCache> new_dolphin_weight_cache();

// (peak, retained) bytes the build will hold, from the index alone.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> quote_dolphin_weights(const ggml_runtime::GgufTensorIndex& index);

// The failure is the finished text.
std::expected<std::shared_ptr<const DolphinRuntimeWeights>, std::string> dolphin_weights_for_pack(const std::shared_ptr<DolphinWeightCache>& cache,
                                                                                                const ggml_runtime::GgufTensorReader& reader,
                                                                                                std::string_view content_id);

}  // namespace vestral::models::dolphin
