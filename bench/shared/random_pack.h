#pragma once
// A model benchmark's pack of random weights: each tensor at its ggml dims (or a contract's), stored
// f16 or f32, written once to the run's scratch folder; and the best time of a benchmark's repeated
// runs, a request's stage shares and a decoder slice's time scaled to the released depth.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/half_float.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "registry/tensor_shape_contract.h"
#include "shared/random_values.h"
#include "shared/scratch_path.h"

namespace bench {

struct RandomPackTensor {
    std::string name;
    std::vector<std::uint64_t> dims;  // ggml order
    bool f16 = false;
    float scale = 0.1f, offset = 0.0f;  // values uniform in offset ± scale
};

// Writes "<name>.gguf" with the tensors' random values and returns its path.
inline std::filesystem::path write_random_pack(const std::string& name, const std::vector<RandomPackTensor>& tensors, RandomValues& random) {
    namespace gr = vestral::ggml_runtime;
    const auto path = scratch_path(name + ".gguf");
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<gr::GgufPackTensor> pack;
    payloads.reserve(tensors.size());
    constexpr std::uint64_t kChunk = std::uint64_t{1} << 22;  // a vocabulary-sized table's f32 values never sit in memory whole
    for (const RandomPackTensor& t : tensors) {
        std::uint64_t n = 1;
        for (std::uint64_t d : t.dims) n *= d;
        std::vector<unsigned char> bytes(t.f16 ? 2 * n : 4 * n);
        for (std::uint64_t at = 0; at < n; at += kChunk) {
            const std::vector<float> values = random(std::min(kChunk, n - at), t.scale, t.offset);
            if (!t.f16) {
                std::memcpy(bytes.data() + 4 * at, values.data(), 4 * values.size());
                continue;
            }
            for (std::uint64_t i = 0; i < values.size(); ++i) {
                const std::uint16_t half = gr::float_to_half(values[i]);
                std::memcpy(bytes.data() + 2 * (at + i), &half, 2);
            }
        }
        payloads.push_back(std::move(bytes));
        pack.push_back({t.name, t.dims, payloads.back(), t.f16 ? gr::GgufPackTensorType::F16 : gr::GgufPackTensorType::F32});
    }
    gr::PackMetadataMap metadata;
    metadata["general.architecture"].v = "vestral-bench-" + name;
    if (auto ok = gr::write_gguf_pack(path, metadata, pack); !ok) fail(ok.error().to_string());
    return path;
}

// A tensor contract's tensors at its shapes: matrices f16 at the scale of their input width, other
// shapes f32, norm gains near 1.
inline std::vector<RandomPackTensor> contract_tensors(const std::vector<vestral::registry::TensorShapeContract>& contract) {
    std::vector<RandomPackTensor> out;
    for (const auto& entry : contract) {
        if (const auto* v = std::get_if<vestral::registry::VectorLen>(&entry.rule)) {
            const bool gain = entry.tensor.find("norm") != std::string::npos && entry.tensor.ends_with(".weight");
            out.push_back({entry.tensor, {v->n}, false, 0.1f, gain ? 1.0f : 0.0f});
            continue;
        }
        const auto& dims = std::get<vestral::registry::ExactDims>(entry.rule).dims;
        const bool matrix = dims.size() == 2;
        out.push_back({entry.tensor, dims, matrix, matrix ? 1.0f / std::sqrt(float(dims[0])) : 0.3f});
    }
    return out;
}

// A benchmark's random pack, written and opened on first use and removed when the run ends.
class LazyRandomPack {
public:
    explicit LazyRandomPack(std::function<std::filesystem::path()> write) : write_(std::move(write)) {}
    LazyRandomPack(const LazyRandomPack&) = delete;
    LazyRandomPack& operator=(const LazyRandomPack&) = delete;
    ~LazyRandomPack() {
        source_.reset();
        std::error_code ignored;
        if (path_) std::filesystem::remove(*path_, ignored);
    }

    const vestral::ggml_runtime::RuntimeSource& source() {
        if (!source_) {
            path_ = write_();
            auto opened = vestral::ggml_runtime::open_runtime_source(*path_);
            if (!opened) fail(opened.error().message);
            source_ = std::move(*opened);
        }
        return *source_;
    }

private:
    std::function<std::filesystem::path()> write_;
    std::optional<std::filesystem::path> path_;
    std::optional<vestral::ggml_runtime::RuntimeSource> source_;
};

inline double seconds_of(const auto& once) {
    const auto t0 = std::chrono::steady_clock::now();
    once();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The fastest of the benchmark's iterations, after one untimed warm run.
inline double best_of(benchmark::State& state, const auto& once) {
    once();
    double best = 1e30;
    for (auto _ : state) best = std::min(best, seconds_of(once));
    return best;
}

// The fastest of the benchmark's iterations, or of three runs without one, after one untimed warm
// run; `once` returns the seconds it timed.
inline double best_timed(benchmark::State* state, const auto& once) {
    once();
    double best = 1e30;
    if (state) {
        for (auto _ : *state) best = std::min(best, once());
    } else {
        for (int i = 0; i < 3; ++i) best = std::min(best, once());
    }
    return best;
}

// A decoder slice's time as the released model's: the layers' part (the time less the `heads`
// logits-head runs in it) scaled by `layer_scale` (released over sliced layers), the heads once.
inline double released_decoder_seconds(double measured, double head, double heads, double layer_scale) {
    return std::max(measured - heads * head, 0.0) * layer_scale + heads * head;
}

// The fastest time of each of a request's stages over the runs, reported as "<stage>_share" of
// their sum and "stages_rtf", the sum over the audio's duration.
class StageShares {
public:
    explicit StageShares(std::vector<std::string> names) : names_(std::move(names)), best_(names_.size(), 1e30) {}

    void keep(std::initializer_list<double> times) {
        std::size_t i = 0;
        for (double t : times) {
            best_.at(i) = std::min(best_.at(i), t);
            ++i;
        }
    }

    void report(benchmark::State& state, double audio_seconds) const {
        double total = 0;
        for (double t : best_) total += t;
        for (std::size_t i = 0; i < names_.size(); ++i) state.counters[names_[i] + "_share"] = best_[i] / total;
        state.counters["stages_rtf"] = total / audio_seconds;
    }

private:
    std::vector<std::string> names_;
    std::vector<double> best_;
};

}  // namespace bench
