/*
 * Writes a pack of two weight matrices, computes the expected output with plain loops, and builds
 * a ggml graph from a pack so that a test can compare the two results. Writer and reference both
 * take their weights from layer_values, so an equal scale means equal weights on both sides.
 * Building reads the weights first, then describes the graph, allocates its tensors and uploads
 * the weights; after that a run only copies the input in, computes and copies the output out.
 */
#include "two_layer_family.h"

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "packs/gguf_tensor_data.h"
#include "packs/gguf_write.h"
#include "packs/tensor_reader_open.h"

namespace vestral::pools::testing {

namespace {

// The column term keeps the entries of a row apart, so swapped rows and columns would change the
// result. For layer 1, scale 2, row 2, column 3 the value is 2 * 2 * 3 + 0.75 = 12.75.
std::vector<float> layer_values(int layer, float scale) {
    std::vector<float> values(kWidth * kWidth);
    for (int row = 0; row < kWidth; ++row)
        for (int col = 0; col < kWidth; ++col) values[row * kWidth + col] = (layer + 1) * scale * (row + 1) + 0.25f * col;
    return values;
}

const char* const kLayerNames[2] = {"layer.0.weight", "layer.1.weight"};

}  // namespace

void write_two_layer_pack(const std::filesystem::path& path, float scale) {
    std::vector<float> layers[2] = {layer_values(0, scale), layer_values(1, scale)};
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    for (int i = 0; i < 2; ++i) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(layers[i].data());
        tensors.push_back({kLayerNames[i], {kWidth, kWidth}, {bytes, layers[i].size() * sizeof(float)}});
    }
    ggml_runtime::PackMetadataMap metadata;
    metadata["general.architecture"].v = std::string("vestral-two-layer-test");
    (void)ggml_runtime::write_gguf_pack(path, metadata, tensors);
}

Vector two_layer_reference(float scale, const Vector& x) {
    auto apply = [](const std::vector<float>& w, const Vector& v) {
        Vector out{};
        for (int row = 0; row < kWidth; ++row)
            for (int col = 0; col < kWidth; ++col) out[row] += w[row * kWidth + col] * v[col];
        return out;
    };
    Vector hidden = apply(layer_values(0, scale), x);
    for (float& h : hidden) h = std::max(h, 0.0f);
    return apply(layer_values(1, scale), hidden);
}

// Nulling the source leaves its destructor nothing to free. The graph and tensor pointers stay
// valid because they point into the context, which changes owner but not address.
TwoLayerRuntime::TwoLayerRuntime(TwoLayerRuntime&& other) noexcept
    : backend_(std::exchange(other.backend_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      buffer_(std::exchange(other.buffer_, nullptr)),
      graph_(std::exchange(other.graph_, nullptr)),
      input_(std::exchange(other.input_, nullptr)),
      output_(std::exchange(other.output_, nullptr)) {}

// The null checks cover moved-from and half-built runtimes. The backend is left alone because
// other runtimes may still use it.
TwoLayerRuntime::~TwoLayerRuntime() {
    if (buffer_) ggml_backend_buffer_free(buffer_);
    if (context_) ggml_free(context_);
}

// Each call overwrites the same input and output tensors, so calls on one runtime must not
// overlap.
Vector TwoLayerRuntime::run(const Vector& x) {
    ggml_backend_tensor_set(input_, x.data(), 0, sizeof(x));
    ggml_backend_graph_compute(backend_, graph_);
    Vector y{};
    ggml_backend_tensor_get(output_, y.data(), 0, sizeof(y));
    return y;
}

std::uint64_t TwoLayerRuntime::retained_bytes() const { return ggml_backend_buffer_get_size(buffer_); }

// Runtimes keep only the raw pointer, so the returned owner must outlive them.
std::shared_ptr<ggml_backend> new_test_cpu_backend() {
    std::shared_ptr<ggml_backend> backend(ggml_backend_cpu_init(), ggml_backend_free);
    if (backend) ggml_backend_cpu_set_n_threads(backend.get(), 1);
    return backend;
}

std::expected<TwoLayerRuntime, std::string> build_two_layer_runtime(const ggml_runtime::RuntimeSource& source,
                                                                   ggml_backend_t backend) {
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) return std::unexpected(reader.error().to_string());
    const std::uint64_t dims[2] = {kWidth, kWidth};
    std::vector<float> weights[2];
    for (int i = 0; i < 2; ++i) {
        auto values = ggml_runtime::read_gguf_tensor_values(*reader, kLayerNames[i], dims);
        if (!values) return std::unexpected(values.error().message);
        weights[i] = std::move(*values);
    }
    // From here on, an early return also frees whatever the runtime already holds.
    TwoLayerRuntime runtime;
    runtime.backend_ = backend;
    // With no_alloc set, the context stores only tensor and graph descriptions. Six tensors are
    // created below, within the room for 16.
    ggml_init_params params{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    runtime.context_ = ggml_init(params);
    if (runtime.backend_ == nullptr || runtime.context_ == nullptr) return std::unexpected(std::string("no CPU backend"));
    ggml_tensor* w[2];
    for (auto& t : w) t = ggml_new_tensor_2d(runtime.context_, GGML_TYPE_F32, kWidth, kWidth);
    runtime.input_ = ggml_new_tensor_1d(runtime.context_, GGML_TYPE_F32, kWidth);
    ggml_tensor* hidden = ggml_relu(runtime.context_, ggml_mul_mat(runtime.context_, w[0], runtime.input_));
    runtime.output_ = ggml_mul_mat(runtime.context_, w[1], hidden);
    runtime.graph_ = ggml_new_graph(runtime.context_);
    ggml_build_forward_expand(runtime.graph_, runtime.output_);
    // This has to follow the creation of the tensors, since it gives storage to those in the
    // context, and precede the upload, which needs that storage.
    runtime.buffer_ = ggml_backend_alloc_ctx_tensors(runtime.context_, runtime.backend_);
    if (runtime.buffer_ == nullptr) return std::unexpected(std::string("no tensor buffer"));
    for (int i = 0; i < 2; ++i) ggml_backend_tensor_set(w[i], weights[i].data(), 0, weights[i].size() * sizeof(float));
    return runtime;
}

}  // namespace vestral::pools::testing
