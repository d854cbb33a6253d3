#pragma once
// Shared helpers of the admitted runner memory tests: a scope with its own ledger, tiny generated
// packs of two matmul layers, and the graph that multiplies an input through them.
#include <ggml-test-hooks.h>
#include <gtest/gtest.h>

#include <memory>
#include <cstring>
#include <random>
#include <vector>

#include "../graph/graph_fixture.h"
#include "common/half_float.h"
#include "execution/loaded_weight_set.h"
#include "execution/native_execution_scope.h"
#include "execution_scope.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "memory_admission/execution_memory_ledger.h"
#include "memory_admission/receipt_digest.h"
#include "packs/gguf_write.h"
#include "test_support.h"

namespace vestral::memory_admission::test {

using namespace ggml_runtime;
using ggml_runtime::test::on_own_thread;
using ggml_runtime::test::TestDevice;

constexpr uint64_t kMiB = 1u << 20;

// A services scope whose ledger keeps a 1 MiB margin, so the small simulated heaps hold packs.
struct AdmissionScope {
    std::shared_ptr<ExecutionMemoryLedger> ledger = std::make_shared<ExecutionMemoryLedger>(1u << 20);
    testing::TestExecutionScope scope{ledger};

    static size_t live_leases() {
        return execution::current_lease_ledger_handle()->ledger->status().live_leases;
    }
    DomainMemorySnapshot system() const { return ledger->domain_snapshot(MemoryDomain::system_memory()); }
    // Nothing pending, committed or lost anywhere, and every lease returned.
    void expect_empty() const {
        for (const auto& [domain, account] : ledger->accounts_copy()) {
            EXPECT_EQ(account.pending_sum, 0u) << domain.display();
            EXPECT_EQ(account.committed_sum, 0u) << domain.display();
            EXPECT_EQ(account.unreclaimable_sum, 0u) << domain.display();
        }
        EXPECT_EQ(live_leases(), 0u);
    }
};

// Claims made while it lives belong to one job (one cohort of the ledger).
class OneJob {
public:
    OneJob() : saved_(execution::swap_job_token_slot({1, execution::next_job_number()})) {}
    ~OneJob() { execution::swap_job_token_slot(saved_); }
    OneJob(const OneJob&) = delete;
    OneJob& operator=(const OneJob&) = delete;

private:
    execution::ExecutionSlot saved_;
};

// The CPU device without its host-pointer capability while alive.
struct NoHostImport {
    NoHostImport() { ggml_test_cpu_set_host_ptr_import(false); }
    ~NoHostImport() { ggml_test_cpu_set_host_ptr_import(true); }
};

// A pack of two layers, w0 [in, hidden] and w1 [hidden, out], with the values the backend will
// multiply by (after quantization).
struct TinyPack {
    std::unique_ptr<testing::TempDir> dir = std::make_unique<testing::TempDir>();
    std::unique_ptr<RuntimeSource> source;
    uint64_t in = 0, hidden = 0, out = 0;
    std::vector<float> w0, w1;
};

// The current lease ledger's hash of the receipt label `name` = `value`.
inline execution::LabelHash label_hash(std::string_view name, std::string_view value) {
    return *execution::hash_receipt_label(execution::current_lease_ledger_handle(), name, value);
}

inline std::vector<float> dequantized(GgufPackTensorType type, const std::vector<unsigned char>& bytes, size_t count) {
    std::vector<float> out(count);
    ggml_get_type_traits(static_cast<ggml_type>(type))->to_float(bytes.data(), out.data(), static_cast<int64_t>(count));
    return out;
}

inline TinyPack write_tiny_pack(GgufPackTensorType type, uint64_t in, uint64_t hidden, uint64_t out, uint32_t seed = 7) {
    TinyPack pack{.in = in, .hidden = hidden, .out = out};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<std::vector<unsigned char>> bytes(2);
    const std::vector<std::vector<uint64_t>> dims{{in, hidden}, {hidden, out}};
    for (size_t i = 0; i < 2; ++i) {
        std::vector<float> values(dims[i][0] * dims[i][1]);
        for (float& v : values) v = dist(rng);
        if (type == GgufPackTensorType::F32) {
            bytes[i].resize(values.size() * 4);
            std::memcpy(bytes[i].data(), values.data(), bytes[i].size());
        } else if (type == GgufPackTensorType::F16) {
            for (float v : values) {
                const uint16_t h = float_to_half(v);
                bytes[i].push_back(static_cast<unsigned char>(h & 0xFF));
                bytes[i].push_back(static_cast<unsigned char>(h >> 8));
            }
        } else {
            EXPECT_TRUE(quantize_import_tensor(type, dims[i], values, bytes[i]));
        }
        (i == 0 ? pack.w0 : pack.w1) = dequantized(type, bytes[i], values.size());
    }
    const GgufPackTensor tensors[] = {{"layer0.weight", dims[0], bytes[0], type}, {"layer1.weight", dims[1], bytes[1], type}};
    const auto path = *pack.dir / "tiny.gguf";
    auto written = write_gguf_pack(path, {}, tensors);
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
    auto source = open_runtime_source(path);
    EXPECT_TRUE(source) << (source ? "" : source.error().message);
    pack.source = std::make_unique<RuntimeSource>(std::move(*source));
    return pack;
}

// out = w1 . (w0 . x) on the host, in double precision.
inline std::vector<float> host_reference(const TinyPack& p, const std::vector<float>& x) {
    std::vector<double> h(p.hidden);
    for (uint64_t j = 0; j < p.hidden; ++j) {
        for (uint64_t i = 0; i < p.in; ++i) h[j] += double(p.w0[j * p.in + i]) * x[i];
    }
    std::vector<float> y(p.out);
    for (uint64_t k = 0; k < p.out; ++k) {
        double s = 0;
        for (uint64_t j = 0; j < p.hidden; ++j) s += double(p.w1[k * p.hidden + j]) * h[j];
        y[k] = static_cast<float>(s);
    }
    return y;
}

inline std::vector<float> ramp_input(uint64_t n) {
    std::vector<float> x(n);
    for (uint64_t i = 0; i < n; ++i) x[i] = 0.25f * std::sin(0.37f * static_cast<float>(i));
    return x;
}

// A graph of the two products over the loaded weights, with its input uploaded. `direct` allocates
// it with a direct graph allocator before the upload instead of placing it in a step buffer.
struct TwoLayerGraph {
    RunnerGraph graph;
    ggml_tensor* input = nullptr;
    ggml_tensor* out = nullptr;
};

inline std::expected<TwoLayerGraph, GgmlCpuGraphError> two_layer_graph(GgmlGraphRunner& runner, const LoadedWeightSet& weights,
                                                                       const TinyPack& pack, const std::vector<float>& x,
                                                                       bool direct = false) {
    auto started = start_graph(runner);
    if (!started) return std::unexpected(graph_error::unsupported("graph could not start"));
    TwoLayerGraph g{std::move(*started), nullptr, nullptr};
    auto input = runner_new_tensor_2d_f32(g.graph, pack.in, 1, "x");
    if (!input) return std::unexpected(input.error());
    g.input = input->tensor;
    ggml_tensor* h = ggml_mul_mat(g.graph.context, weights.find("layer0.weight"), input->tensor);
    g.out = ggml_mul_mat(g.graph.context, weights.find("layer1.weight"), h);
    if (direct) {
        ggml_tensor* roots[] = {g.out};
        if (auto a = allocate_runner_graph(g.graph, roots, false); !a) return std::unexpected(a.error());
    }
    if (auto up = upload_f32_input(g.graph, input->tensor, x, "x"); !up) return std::unexpected(up.error());
    return g;
}

inline GgmlGraphRunner runner_of(GraphBackendKind kind, bool scheduler = false) {
    GraphRunnerOptions options;
    options.cpu_threads = 1;
    options.backend_kind = kind;
    options.use_scheduler = scheduler;
    auto runner = init_graph_runner_backend(options);
    EXPECT_TRUE(runner) << (runner ? "" : runner.error().to_string());
    return std::move(*runner);
}

// The cycles of load, allocate, compute and release on one runner; `alternate` switches every other
// load to the resident road.
inline void run_cycles(GraphBackendKind kind, const TinyPack& pack, int cycles, bool alternate, float tolerance) {
    const auto x = ramp_input(pack.in);
    const auto want = host_reference(pack, x);
    GgmlGraphRunner runner = runner_of(kind);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        std::optional<NoHostImport> off;
        if (alternate && cycle % 2) off.emplace();
        auto weights = load_gguf_weights_to_backend(runner, *pack.source);
        ASSERT_TRUE(weights) << cycle;
        auto g = two_layer_graph(runner, **weights, pack, x);
        ASSERT_TRUE(g) << cycle;
        auto out = compute_graph_output(g->graph, g->out, pack.out);
        ASSERT_TRUE(out) << cycle;
        ASSERT_NEAR(out->values[0], want[0], tolerance) << cycle;
    }
}

inline void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << i;
}

// `item_flags` is how every quote item is sized (0: exact).
inline TestDevice simulated_device(const char* name, uint64_t heap_bytes, uint64_t graph_private_bytes = 0, uint32_t item_flags = 0) {
    ggml_test_device_config c = vestral::testing::simulated_gpu_config(name, heap_bytes);
    c.graph_private_bytes = graph_private_bytes;
    c.item_confidence_flags = item_flags;
    // The uuid simulated_domain() names.
    for (int i = 0; i < 16; ++i) c.device_uuid[i] = static_cast<uint8_t>(0xA0 + i);
    return TestDevice(ggml_test_device_create(&c));
}

inline MemoryDomain simulated_domain() {
    return MemoryDomain::dedicated_device(*normalize_physical_device_key("uuid:a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"), 0);
}

}  // namespace vestral::memory_admission::test
