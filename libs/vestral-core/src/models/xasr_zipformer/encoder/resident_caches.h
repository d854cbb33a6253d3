#pragma once
// The encoder's caches kept on the device between chunks: every layer's six caches twice over, in
// two banks of one arena, so a chunk's graph reads one bank and writes the other.
#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "models/xasr_zipformer/encoder/layer_graph.h"

namespace vestral::models::xasr_zipformer {

struct XasrResidentCacheArena {
    ggml_runtime::StaticTensorArena arena;
    std::array<std::vector<XasrLayerCacheTensors>, 2> banks;  // one entry per layer, stack by stack
    std::vector<XasrLayerCacheShape> shapes;
};

std::expected<XasrResidentCacheArena, ggml_runtime::GgmlCpuGraphError> build_xasr_resident_cache_arena(ggml_runtime::GgmlGraphRunner& runner,
                                                                                                      const XasrZipformerMetadata& metadata,
                                                                                                      const XasrEncoderWeights& weights);

// Zeroes bank 0, where a new stream starts.
std::expected<void, ggml_runtime::GgmlCpuGraphError> reset_xasr_resident_caches(XasrResidentCacheArena& caches);

}  // namespace vestral::models::xasr_zipformer
