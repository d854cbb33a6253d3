#pragma once
// One streaming Zipformer layer as graph nodes: feed-forward, relative-position attention weights
// shared by the nonlinear attention and two self-attentions, two chunk-causal convolution modules,
// BiasNorm and the bypasses; each of its six caches comes in and a new one goes out.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ggml_runtime/graph_builder.h"
#include "models/xasr_zipformer/encoder/weights.h"

namespace vestral::ggml_runtime {
class LoadedWeightSet;
}

namespace vestral::models::xasr_zipformer {

// The f32 inputs of one encoder graph: created while the graph is built, each with the host
// values it receives, uploaded together before the compute.
struct XasrGraphInputs {
    struct Pending {
        ggml_tensor* tensor;
        std::vector<float> values;
        std::string name;
    };
    std::vector<Pending> pending;

    // A new input tensor of up to four extents (first fastest) that will hold `values`.
    ggml_tensor* add(ggml_runtime::GraphBuilder& b, std::vector<std::uint64_t> dims, std::vector<float> values, const char* name);
    // The inputs at these positions.
    std::expected<void, ggml_runtime::GgmlCpuGraphError> upload(ggml_runtime::RunnerGraph& graph, std::span<const std::size_t> only) const;
};

// A tensor's extent along axis i, as the graph code counts it.
inline std::uint64_t ne(const ggml_tensor* t, int i) { return static_cast<std::uint64_t>(t->ne[i]); }

inline constexpr std::size_t kXasrLayerCaches = 6;  // key, nonlin, val1, val2, conv1, conv2
using XasrLayerCaches = std::array<std::vector<float>, kXasrLayerCaches>;

// The pack tensors as bound in the backend, looked up by compact name into the builder: a missing
// one fails the builder.
struct XasrBoundTensors {
    ggml_runtime::GraphBuilder& b;
    const ggml_runtime::LoadedWeightSet& loaded;
    ggml_tensor* operator()(const std::string& long_name) const;
    // `{module}.weight` · x + `{module}.bias`.
    ggml_tensor* linear(const std::string& module, ggml_tensor* x, const char* label) const;
};

// `frames` per chunk; a layer may take `chunks` consecutive chunks of one stream at once, their
// frames one after another, each attending to the left context its single pass would see.
struct XasrLayerGeometry {
    std::uint64_t channels = 0, frames = 0, left = 0, heads = 0, query_dim = 0, valid_left = 0, chunks = 1;
};

struct XasrLayerOutput {
    ggml_tensor* output = nullptr;
    std::array<ggml_tensor*, kXasrLayerCaches> caches{};
};

// The (ne0, ne1) extents of a layer's six caches, in their order.
using XasrLayerCacheShape = std::array<std::array<std::uint64_t, 2>, kXasrLayerCaches>;
XasrLayerCacheShape xasr_layer_cache_shape(const XasrEncoderLayerWeights& weights, const XasrLayerGeometry& geometry);

// A layer's six caches as tensors that outlive the graph (a device-resident bank).
using XasrLayerCacheTensors = std::array<ggml_tensor*, kXasrLayerCaches>;

// The layer reads its caches from `resident` when given, else from six new inputs, zeros until a
// chunk fills them.
XasrLayerOutput build_xasr_layer_graph(ggml_runtime::GraphBuilder& b, XasrGraphInputs& inputs, const XasrBoundTensors& bound,
                                       const XasrEncoderLayerWeights& weights, const std::string& prefix, const XasrLayerGeometry& geometry,
                                       ggml_tensor* x, const XasrLayerCacheTensors* resident = nullptr);

// Values [first, first + width) of every frame of x, contiguous: [width, frames].
ggml_tensor* xasr_columns(ggml_runtime::GraphBuilder& b, ggml_tensor* x, std::uint64_t first, std::uint64_t width, const char* label);

// orig + (x - orig) · scale.
ggml_tensor* build_xasr_bypass(ggml_runtime::GraphBuilder& b, ggml_tensor* orig, ggml_tensor* x, ggml_tensor* scale, const char* label);

// x / sqrt(mean((x - bias)^2)) * exp(log_scale) per frame.
ggml_tensor* build_xasr_bias_norm(ggml_runtime::GraphBuilder& b, ggml_tensor* x, ggml_tensor* bias, float log_scale);

// The two Swoosh activations the model uses.
ggml_tensor* xasr_swoosh_r(ggml_runtime::GraphBuilder& b, ggml_tensor* x, const char* label);
ggml_tensor* xasr_swoosh_l(ggml_runtime::GraphBuilder& b, ggml_tensor* x, const char* label);

}  // namespace vestral::models::xasr_zipformer
