/*
 * Declares ggml weight tensors for a benchmark graph and fills them with noise. Callers first
 * declare each tensor, which queues its pointer with an f16 flag, then call upload once to
 * allocate the arena and write values in queue order. Failures surface as std::runtime_error.
 */
#pragma once
// Benchmark weights in one arena: matrices f16, vectors and planes f32, small random values uploaded
// once every tensor is declared.
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/input_upload.h"

namespace bench {

template <class T>
T must(std::expected<T, vestral::ggml_runtime::GgmlCpuGraphError> r) {
    if (!r) throw std::runtime_error(r.error().to_string());
    // Moving the value out lets T be a move-only type.
    return std::move(*r);
}

class BenchWeights {
public:
    // The tensor count sizes the arena's context, so it must cover every matrix, vector and plane
    // declared later.
    BenchWeights(vestral::ggml_runtime::GgmlGraphRunner& runner, uint64_t tensors)
        : arena_(must(vestral::ggml_runtime::create_static_tensor_arena_context(
              runner, vestral::ggml_runtime::graph_context_bytes(tensors)))) {}

    ggml_tensor* matrix(uint64_t in, uint64_t out) {
        return keep(must(vestral::ggml_runtime::arena_new_weight_tensor_2d(arena_, in, out, GGML_TYPE_F16, "bench_weight")),
                    true);
    }
    ggml_tensor* vector(uint64_t n) {
        return keep(must(vestral::ggml_runtime::arena_new_tensor_1d_f32(arena_, n, "bench_bias")), false);
    }
    ggml_tensor* plane(uint64_t ne0, uint64_t ne1) {
        return keep(must(vestral::ggml_runtime::arena_new_tensor_2d_f32(arena_, ne0, ne1, "bench_plane")), false);
    }
    void upload() {
        using namespace vestral::ggml_runtime;
        // Storage has to exist before the loop writes into the tensors.
        if (auto ok = allocate_static_arena_tensor(arena_); !ok) throw std::runtime_error(ok.error().to_string());
        for (auto& [t, f16] : pending_) {
            // Values are drawn as f32 even for f16 tensors: a 512 by 2048 matrix takes 1,048,576
            // floats, 4 MiB, for 2 MiB stored.
            std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
            for (float& v : values) v = dist_(rng_);
            auto ok = f16 ? upload_static_f32_as_f16(arena_, t, values, "bench_weight")
                          : upload_static_f32(arena_, t, values, "bench_weight");
            if (!ok) throw std::runtime_error(ok.error().to_string());
        }
        pending_.clear();
    }

private:
    ggml_tensor* keep(ggml_tensor* t, bool f16) {
        pending_.emplace_back(t, f16);
        return t;
    }
    vestral::ggml_runtime::StaticTensorArena arena_;
    std::vector<std::pair<ggml_tensor*, bool>> pending_;
    // The fixed seed makes values depend on declaration order, so reordering declarations changes
    // the weights.
    std::mt19937 rng_{7};
    std::normal_distribution<float> dist_{0.0f, 0.05f};
};

}  // namespace bench
