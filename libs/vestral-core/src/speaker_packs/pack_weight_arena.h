#pragma once
// A speaker pack's f32 tensors declared in a runner's static arena: under their own shape, under
// dims the caller gives, or as values the caller derived from them; uploaded once all are declared.
// A speaker runtime holds its CPU runner and that arena, and is built by filling it.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "execution/weight_placement.h"
#include "ggml_runtime/cpu_weight_arena.h"
#include "speaker_packs/embedder_weights.h"

namespace vestral::speaker_packs {

class PackWeightArena {
public:
    // `label` names every step that does not name its own.
    PackWeightArena(FirstFailure<std::string>& run, ggml_runtime::StaticTensorArena& arena, const EmbedderWeights& weights, const char* label)
        : place_(run, arena, nullptr, true, {}), weights_(weights), label_(label) {}

    const EmbedderTensor& at(const std::string& name) const { return weights_.at(name); }
    const std::vector<float>& values(const std::string& name) const { return at(name).values; }
    // Under the tensor's own shape, dims innermost first; `per_channel` makes it a [1, …] row.
    ggml_tensor* published(const std::string& name, bool per_channel = false) {
        const EmbedderTensor& t = at(name);
        std::vector<std::uint64_t> dims(t.shape.rbegin(), t.shape.rend());
        if (per_channel) dims.insert(dims.begin(), 1);
        return place_.declare(name, dims, t.values, label_);
    }
    // `prefix`.weight and `prefix`.bias, each under its own shape.
    std::pair<ggml_tensor*, ggml_tensor*> biased(const std::string& prefix) { return {published(prefix + ".weight"), published(prefix + ".bias")}; }
    // Under ggml dims (innermost first) of the same element count.
    ggml_tensor* plain(const std::string& name, std::initializer_list<std::uint64_t> dims) { return place_.declare(dims, values(name), label_); }
    ggml_tensor* owned(const std::vector<std::uint64_t>& dims, std::vector<float> v, const char* label = nullptr) {
        return place_.declare_owned(dims, std::move(v), label ? label : label_);
    }
    ggml_runtime::WeightPlacement<std::string>& place() { return place_; }
    void upload() { place_.upload_queued(); }

private:
    ggml_runtime::WeightPlacement<std::string> place_;
    const EmbedderWeights& weights_;
    const char* label_;
};

struct PackArenaRuntime {
    // Declared before the runner, so the runner goes first on teardown.
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
};

// A runtime on a new CPU runner and an arena of `tensors` tensors, which `fill(arena, runtime)`
// declares before they are uploaded; the first failure is the build's.
template <class Runtime, class Arena = PackWeightArena, class Fill>
std::expected<std::unique_ptr<Runtime>, std::string> filled_runtime(std::uint64_t tensors, const EmbedderWeights& weights, const char* label, Fill&& fill) {
    auto rt = std::make_unique<Runtime>();
    if (auto ok = ggml_runtime::open_cpu_weight_arena(rt->runner, rt->arena, tensors); !ok) return std::unexpected(std::move(ok.error()));
    FirstFailure<std::string> run;
    Arena a(run, *rt->arena, weights, label);
    fill(a, *rt);
    a.upload();
    return std::move(run).result(std::move(rt));
}

}  // namespace vestral::speaker_packs
