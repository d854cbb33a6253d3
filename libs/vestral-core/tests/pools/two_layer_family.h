#pragma once
// The family the pool tests check actors out for: a generated pack of two 4×4 f32 layers whose
// runtime, built on the actor thread, is the CPU graph y = W1 · relu(W0 · x). The runtimes of one
// test share its one-thread CPU backend (starting a backend's worker threads for every build
// would dominate the tests that build hundreds of runtimes).
#include <ggml-backend.h>
#include <ggml.h>

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host_memory/host_state_quote.h"
#include "packs/runtime_source.h"

namespace vestral::pools::testing {

inline constexpr int kWidth = 4;
using Vector = std::array<float, kWidth>;

// Layer i holds (i + 1) · scale · (row + 1) at each of its row's places.
void write_two_layer_pack(const std::filesystem::path& path, float scale);
// The same graph computed by hand.
Vector two_layer_reference(float scale, const Vector& x);

class TwoLayerRuntime {
public:
    TwoLayerRuntime() = default;
    TwoLayerRuntime(TwoLayerRuntime&& other) noexcept;
    TwoLayerRuntime& operator=(TwoLayerRuntime&&) = delete;
    ~TwoLayerRuntime();

    Vector run(const Vector& x);
    // Host bytes the runtime keeps: its tensor buffer.
    std::uint64_t retained_bytes() const;

private:
    friend std::expected<TwoLayerRuntime, std::string> build_two_layer_runtime(const ggml_runtime::RuntimeSource& source,
                                                                               ggml_backend_t backend);
    ggml_backend_t backend_ = nullptr;  // shared, not owned
    ggml_context* context_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
    ggml_tensor* input_ = nullptr;
    ggml_tensor* output_ = nullptr;
};

// A one-thread CPU backend for a test's runtimes.
std::shared_ptr<ggml_backend> new_test_cpu_backend();

// Opens the pack, reads both layers and builds the graph on the calling thread.
std::expected<TwoLayerRuntime, std::string> build_two_layer_runtime(const ggml_runtime::RuntimeSource& source,
                                                                   ggml_backend_t backend);

inline host_memory::HostStateQuote two_layer_quote(std::uint64_t bytes = 4096) {
    return {"two-layer-test-runtime", bytes, bytes};
}

}  // namespace vestral::pools::testing
