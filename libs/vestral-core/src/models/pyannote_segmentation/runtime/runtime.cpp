#include "models/pyannote_segmentation/runtime/runtime.h"

#include <fmt/format.h>

#include "execution/weight_placement.h"
#include "ggml_runtime/cpu_weight_arena.h"

namespace vestral::models::pyannote_segmentation {

using namespace ggml_runtime;

namespace {

// A published tensor as the graph takes it: dims innermost first, a vector made a [1, n] row so it
// broadcasts over time.
ggml_tensor* published(WeightPlacement<std::string>& place, const PyannoteWeights& w, const std::string& name, bool per_channel = false) {
    const auto& t = w.tensors.at(name);
    std::vector<std::uint64_t> dims(t.shape.rbegin(), t.shape.rend());
    if (per_channel) dims.insert(dims.begin(), 1);
    return place.declare(name, dims, t.values, "pyannote_weight");
}

LinearTensors linear(WeightPlacement<std::string>& place, const PyannoteWeights& w, const std::string& prefix) {
    return {published(place, w, prefix + ".weight"), published(place, w, prefix + ".bias")};
}

}  // namespace

std::expected<std::unique_ptr<PyannoteRuntime>, std::string> build_pyannote_runtime(const PyannoteWeights& w) {
    const PyannoteGeometry& g = w.geometry;
    auto rt = std::make_unique<PyannoteRuntime>();
    rt->weights = &w;
    const std::uint64_t tensors = 4 + 4 * (1 + g.convs.size()) + 3 * g.lstm_layers + 2 * (g.linear_widths.size() + 1);
    if (auto ok = open_cpu_weight_arena(rt->runner, rt->arena, tensors); !ok) return std::unexpected(std::move(ok.error()));

    FirstFailure<std::string> run;
    WeightPlacement<std::string> place(run, *rt->arena, nullptr, true, {});
    rt->wav_norm_weight = published(place, w, "sincnet.wav_norm1d.weight", true);
    rt->wav_norm_bias = published(place, w, "sincnet.wav_norm1d.bias", true);
    for (std::uint64_t i = 0; i <= g.convs.size(); ++i) {
        SincBlockTensors b;
        if (i == 0) {
            b.kernel = place.declare({kSincKernel, 1, 2 * g.sinc_bands}, w.sinc_kernels, "pyannote_sinc_kernels");
        } else {
            b.kernel = published(place, w, fmt::format("sincnet.conv1d.{}.weight", i));
            b.bias = published(place, w, fmt::format("sincnet.conv1d.{}.bias", i), true);
        }
        b.norm_weight = published(place, w, fmt::format("sincnet.norm1d.{}.weight", i), true);
        b.norm_bias = published(place, w, fmt::format("sincnet.norm1d.{}.bias", i), true);
        rt->blocks.push_back(b);
    }
    std::uint64_t width = g.convs.empty() ? 2 * g.sinc_bands : g.convs.back().width;
    const std::uint64_t h = g.lstm_hidden, d = g.lstm_directions;
    for (const nn::PackedLstmLayer& layer : w.lstm) {
        rt->lstm.push_back({place.declare({width, 4 * h, d}, layer.input, "pyannote_lstm_input"), place.declare({h, 4 * h, d}, layer.recurrent, "pyannote_lstm_recurrent"),
                            place.declare({4 * h, d}, layer.bias, "pyannote_lstm_bias")});
        width = h * d;
    }
    for (std::size_t i = 0; i < g.linear_widths.size(); ++i) rt->linears.push_back(linear(place, w, fmt::format("linear.{}", i)));
    rt->classifier = linear(place, w, "classifier");
    place.upload_queued();
    return std::move(run).result(std::move(rt));
}

}  // namespace vestral::models::pyannote_segmentation
