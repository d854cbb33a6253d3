#pragma once
// A speaker pack's f32 tensors declared in a runner's static arena: under their own shape, under
// dims the caller gives, or as values the caller derived from them; uploaded once all are declared.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "execution/weight_placement.h"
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

}  // namespace vestral::speaker_packs
