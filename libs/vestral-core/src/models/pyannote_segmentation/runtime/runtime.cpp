/*
 * Declares the network's tensors in one arena and records their handles in the order the signal
 * meets them. Most come from the published tensors by name; the filterbank kernels and the packed
 * recurrent layers come from values prepared when the weights were read. The resulting runtime
 * points back at those weights.
 */
#include "models/pyannote_segmentation/runtime/runtime.h"

#include <fmt/format.h>

#include "speaker_packs/pack_weight_arena.h"

namespace vestral::models::pyannote_segmentation {

namespace {

LinearTensors linear(speaker_packs::PackWeightArena& a, const std::string& prefix) {
    const auto [weight, bias] = a.biased(prefix);
    return {weight, bias};
}

}  // namespace

std::expected<std::unique_ptr<PyannoteRuntime>, std::string> build_pyannote_runtime(const PyannoteWeights& w) {
    const PyannoteGeometry& g = w.geometry;
    // Must cover every tensor declared below. Two convolutions, four recurrent layers and two
    // linear layers give 4 + 12 + 12 + 6 = 34, enough for the 31 asked for; a new tensor in the
    // lambda has to be counted here.
    const std::uint64_t tensors = 4 + 4 * (1 + g.convs.size()) + 3 * g.lstm_layers + 2 * (g.linear_widths.size() + 1);
    return speaker_packs::filled_runtime<PyannoteRuntime>(tensors, w.tensors, "pyannote_weight", [&](speaker_packs::PackWeightArena& a, PyannoteRuntime& rt) {
        rt.weights = &w;
        auto& place = a.place();
        rt.wav_norm_weight = a.published("sincnet.wav_norm1d.weight", true);
        rt.wav_norm_bias = a.published("sincnet.wav_norm1d.bias", true);
        // Runs to `<=` because block 0 is the filterbank, which has computed kernels and no bias;
        // indices from 1 match the checkpoint's own numbering.
        for (std::uint64_t i = 0; i <= g.convs.size(); ++i) {
            SincBlockTensors b;
            if (i == 0) {
                b.kernel = place.declare({kSincKernel, 1, 2 * g.sinc_bands}, w.sinc_kernels, "pyannote_sinc_kernels");
            } else {
                b.kernel = a.published(fmt::format("sincnet.conv1d.{}.weight", i));
                b.bias = a.published(fmt::format("sincnet.conv1d.{}.bias", i), true);
            }
            b.norm_weight = a.published(fmt::format("sincnet.norm1d.{}.weight", i), true);
            b.norm_bias = a.published(fmt::format("sincnet.norm1d.{}.bias", i), true);
            rt.blocks.push_back(b);
        }
        // Input size of the first recurrent layer: the last convolution's width, or the filter
        // count when there are no further convolutions.
        std::uint64_t width = g.convs.empty() ? 2 * g.sinc_bands : g.convs.back().width;
        const std::uint64_t h = g.lstm_hidden, d = g.lstm_directions;
        for (const nn::PackedLstmLayer& layer : w.lstm) {
            // Dimensions are fastest axis first, with the direction outermost, so both directions
            // of a layer share one tensor.
            rt.lstm.push_back({place.declare({width, 4 * h, d}, layer.input, "pyannote_lstm_input"), place.declare({h, 4 * h, d}, layer.recurrent, "pyannote_lstm_recurrent"),
                           place.declare({4 * h, d}, layer.bias, "pyannote_lstm_bias")});
            width = h * d;
        }
        for (std::size_t i = 0; i < g.linear_widths.size(); ++i) rt.linears.push_back(linear(a, fmt::format("linear.{}", i)));
        rt.classifier = linear(a, "classifier");
    });
}

}  // namespace vestral::models::pyannote_segmentation
