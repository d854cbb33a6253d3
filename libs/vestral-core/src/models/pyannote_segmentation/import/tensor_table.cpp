/*
 * Derives the network's geometry from tensor shapes alone and checks every tensor against it. The
 * walk follows the signal from filterbank to classifier, with `width` carrying one stage's output
 * size into the shape demanded of the next. Problems are gathered in the weight table and reported
 * when it is finished, so the walk does not stop at the first one. The frame arithmetic replays
 * the same convolutions and poolings as a strided stack.
 */
#include "models/pyannote_segmentation/import/tensor_table.h"

#include <fmt/format.h>

#include <string>

#include "nn/strided_stack.h"

namespace vestral::models::pyannote_segmentation {
namespace {

using speaker_packs::EmbedderWeights;
using speaker_packs::EmbedderWeightsError;
using speaker_packs::WeightTable;

constexpr std::string_view kFilterbank = "sincnet.conv1d.0.filterbank.";

// Every convolution and pooling from the waveform to the frames, in order.
struct Layers {
    // Kernels and strides are parallel lists, a convolution followed by its pooling. With two
    // later blocks of kernel 5 the strides multiply to 10 · 3 · 3 · 3 = 270 samples per frame, and
    // the receptive field grows 251, 271, 391, 451, 811, 991.
    std::vector<std::uint64_t> kernels{kSincKernel, kPool}, strides{kSincStride, kPool};
    explicit Layers(const PyannoteGeometry& g) {
        for (const ConvBlock& c : g.convs) {
            kernels.insert(kernels.end(), {c.kernel, kPool});
            strides.insert(strides.end(), {1, kPool});
        }
    }
    nn::StridedStack stack() const { return {kernels, strides}; }
};

void affine_norm(WeightTable& t, const std::string& prefix, std::uint64_t width) {
    t.need(prefix + ".weight", {width});
    t.need(prefix + ".bias", {width});
}

// Shapes are outermost first, so the output size comes before the input size.
void linear(WeightTable& t, const std::string& prefix, std::uint64_t out, std::uint64_t in) {
    t.need(prefix + ".weight", {out, in});
    t.need(prefix + ".bias", {out});
}

}  // namespace

std::uint64_t PyannoteGeometry::frames(std::uint64_t samples) const { return Layers(*this).stack().frames(samples); }
std::uint64_t PyannoteGeometry::frame_step() const { return Layers(*this).stack().step(); }
std::uint64_t PyannoteGeometry::receptive_field() const { return Layers(*this).stack().receptive_field(); }

bool is_filterbank_buffer(std::string_view name) {
    return name == std::string(kFilterbank) + "window_" || name == std::string(kFilterbank) + "n_";
}

std::expected<PyannoteGeometry, EmbedderWeightsError> check_pyannote_tensors(const EmbedderWeights& weights, std::optional<std::uint64_t> classes) {
    PyannoteGeometry g;
    WeightTable t(weights);
    const std::string filterbank(kFilterbank);
    g.sinc_bands = t.shape_of(filterbank + "low_hz_", 2)[0];
    affine_norm(t, "sincnet.wav_norm1d", 1);
    t.need(filterbank + "low_hz_", {g.sinc_bands, 1});
    t.need(filterbank + "band_hz_", {g.sinc_bands, 1});
    // The buffers cover one side of the symmetric kernel without its centre: (251 - 1) / 2 = 125
    // values. They are checked only if present, since a pack leaves them out.
    const std::uint64_t half = (kSincKernel - 1) / 2;
    if (t.has(filterbank + "window_")) t.need(filterbank + "window_", {half});
    if (t.has(filterbank + "n_")) t.need(filterbank + "n_", {1, half});
    std::uint64_t width = 2 * g.sinc_bands;
    affine_norm(t, "sincnet.norm1d.0", width);
    // Numbering starts at 1 because block 0 is the filterbank, and it must be contiguous: the
    // first missing index ends the walk.
    for (std::uint64_t i = 1; t.has(fmt::format("sincnet.conv1d.{}.weight", i)); ++i) {
        const std::string conv = fmt::format("sincnet.conv1d.{}", i);
        const auto shape = t.shape_of(conv + ".weight", 3);
        const ConvBlock block{shape[0], shape[2]};
        t.need(conv + ".weight", {block.width, width, block.kernel});
        t.need(conv + ".bias", {block.width});
        affine_norm(t, fmt::format("sincnet.norm1d.{}", i), block.width);
        g.convs.push_back(block);
        width = block.width;
    }
    // A recurrent weight stacks the rows of four gates, so 512 rows mean a hidden size of 128.
    const std::uint64_t gates = t.shape_of("lstm.weight_ih_l0", 2)[0];
    // The refusal is recorded and the walk goes on with the rounded-down size; finish() below
    // turns it into the returned error.
    if (gates % 4 != 0) {
        t.refuse(EmbedderWeightsError::other(fmt::format("tensor 'lstm.weight_ih_l0' has {} gate rows, not a multiple of 4", gates)));
    }
    g.lstm_hidden = gates / 4;
    g.lstm_directions = t.has("lstm.weight_ih_l0_reverse") ? 2 : 1;
    // Layer 0 is demanded even when absent, so a checkpoint without recurrent tensors is refused
    // instead of passing with zero layers. The direction count found on layer 0 is required of
    // later layers too.
    for (std::uint64_t k = 0; k == 0 || t.has(fmt::format("lstm.weight_ih_l{}", k)); ++k) {
        for (std::uint64_t d = 0; d < g.lstm_directions; ++d) {
            const std::string suffix = fmt::format("_l{}{}", k, d == 0 ? "" : "_reverse");
            const std::uint64_t gates4 = 4 * g.lstm_hidden;
            t.need("lstm.weight_ih" + suffix, {gates4, width});
            t.need("lstm.weight_hh" + suffix, {gates4, g.lstm_hidden});
            t.need("lstm.bias_ih" + suffix, {gates4});
            t.need("lstm.bias_hh" + suffix, {gates4});
        }
        // The directions are concatenated: 128 hidden units in two directions give the next stage
        // 256 inputs.
        width = g.lstm_hidden * g.lstm_directions;
        ++g.lstm_layers;
    }
    for (std::uint64_t i = 0; t.has(fmt::format("linear.{}.weight", i)); ++i) {
        const std::uint64_t out = t.shape_of(fmt::format("linear.{}.weight", i), 2)[0];
        linear(t, fmt::format("linear.{}", i), out, width);
        g.linear_widths.push_back(out);
        width = out;
    }
    // A count passed by the caller takes precedence over the tensor's own rows, so a classifier of
    // another size fails the demand on the next line.
    g.classes = classes.value_or(t.shape_of("classifier.weight", 2)[0]);
    linear(t, "classifier", g.classes, width);
    if (auto ok = t.finish(); !ok) return std::unexpected(ok.error());
    return g;
}

}  // namespace vestral::models::pyannote_segmentation
