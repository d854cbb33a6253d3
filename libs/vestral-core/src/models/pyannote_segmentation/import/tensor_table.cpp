#include "models/pyannote_segmentation/import/tensor_table.h"

#include <fmt/format.h>

#include <string>

namespace vestral::models::pyannote_segmentation {
namespace {

using speaker_packs::EmbedderWeights;
using speaker_packs::EmbedderWeightsError;
using speaker_packs::WeightTable;

constexpr std::string_view kFilterbank = "sincnet.conv1d.0.filterbank.";

struct Layer {
    std::uint64_t kernel, stride;
};

// Every convolution and pooling from the waveform to the frames, in order.
std::vector<Layer> layers_of(const PyannoteGeometry& g) {
    std::vector<Layer> out{{kSincKernel, kSincStride}, {kPool, kPool}};
    for (const ConvBlock& c : g.convs) {
        out.push_back({c.kernel, 1});
        out.push_back({kPool, kPool});
    }
    return out;
}

std::expected<void, EmbedderWeightsError> affine_norm(WeightTable& t, const std::string& prefix, std::uint64_t width) {
    if (auto ok = t.need(prefix + ".weight", {width}); !ok) return ok;
    return t.need(prefix + ".bias", {width});
}

std::expected<void, EmbedderWeightsError> linear(WeightTable& t, const std::string& prefix, std::uint64_t out, std::uint64_t in) {
    if (auto ok = t.need(prefix + ".weight", {out, in}); !ok) return ok;
    return t.need(prefix + ".bias", {out});
}

std::expected<std::uint64_t, EmbedderWeightsError> leading_dim(const WeightTable& t, const std::string& name, std::size_t rank) {
    auto shape = t.shape_of(name, rank);
    if (!shape) return std::unexpected(shape.error());
    return shape->front();
}

}  // namespace

std::uint64_t PyannoteGeometry::frames(std::uint64_t samples) const {
    std::uint64_t n = samples;
    for (const Layer& l : layers_of(*this)) {
        if (n < l.kernel) return 0;
        n = (n - l.kernel) / l.stride + 1;
    }
    return n;
}

std::uint64_t PyannoteGeometry::frame_step() const {
    std::uint64_t step = 1;
    for (const Layer& l : layers_of(*this)) step *= l.stride;
    return step;
}

std::uint64_t PyannoteGeometry::receptive_field() const {
    std::uint64_t field = 1, jump = 1;
    for (const Layer& l : layers_of(*this)) {
        field += (l.kernel - 1) * jump;
        jump *= l.stride;
    }
    return field;
}

bool is_filterbank_buffer(std::string_view name) {
    return name == std::string(kFilterbank) + "window_" || name == std::string(kFilterbank) + "n_";
}

std::expected<PyannoteGeometry, EmbedderWeightsError> check_pyannote_tensors(const EmbedderWeights& weights, std::optional<std::uint64_t> classes) {
    PyannoteGeometry g;
    WeightTable t(weights);
    auto bands = leading_dim(t, std::string(kFilterbank) + "low_hz_", 2);
    if (!bands) return std::unexpected(bands.error());
    g.sinc_bands = *bands;
    if (auto ok = affine_norm(t, "sincnet.wav_norm1d", 1); !ok) return std::unexpected(ok.error());
    if (auto ok = t.need(std::string(kFilterbank) + "low_hz_", {g.sinc_bands, 1}); !ok) return std::unexpected(ok.error());
    if (auto ok = t.need(std::string(kFilterbank) + "band_hz_", {g.sinc_bands, 1}); !ok) return std::unexpected(ok.error());
    const std::uint64_t half = (kSincKernel - 1) / 2;
    if (t.has(std::string(kFilterbank) + "window_")) {
        if (auto ok = t.need(std::string(kFilterbank) + "window_", {half}); !ok) return std::unexpected(ok.error());
    }
    if (t.has(std::string(kFilterbank) + "n_")) {
        if (auto ok = t.need(std::string(kFilterbank) + "n_", {1, half}); !ok) return std::unexpected(ok.error());
    }
    std::uint64_t width = 2 * g.sinc_bands;
    if (auto ok = affine_norm(t, "sincnet.norm1d.0", width); !ok) return std::unexpected(ok.error());
    for (std::uint64_t i = 1; t.has(fmt::format("sincnet.conv1d.{}.weight", i)); ++i) {
        const std::string conv = fmt::format("sincnet.conv1d.{}", i);
        auto shape = t.shape_of(conv + ".weight", 3);
        if (!shape) return std::unexpected(shape.error());
        const ConvBlock block{(*shape)[0], (*shape)[2]};
        if (auto ok = t.need(conv + ".weight", {block.width, width, block.kernel}); !ok) return std::unexpected(ok.error());
        if (auto ok = t.need(conv + ".bias", {block.width}); !ok) return std::unexpected(ok.error());
        if (auto ok = affine_norm(t, fmt::format("sincnet.norm1d.{}", i), block.width); !ok) return std::unexpected(ok.error());
        g.convs.push_back(block);
        width = block.width;
    }
    auto gates = leading_dim(t, "lstm.weight_ih_l0", 2);
    if (!gates) return std::unexpected(gates.error());
    if (*gates % 4 != 0) {
        return std::unexpected(EmbedderWeightsError::other(fmt::format("tensor 'lstm.weight_ih_l0' has {} gate rows, not a multiple of 4", *gates)));
    }
    g.lstm_hidden = *gates / 4;
    g.lstm_directions = t.has("lstm.weight_ih_l0_reverse") ? 2 : 1;
    for (std::uint64_t k = 0; k == 0 || t.has(fmt::format("lstm.weight_ih_l{}", k)); ++k) {
        for (std::uint64_t d = 0; d < g.lstm_directions; ++d) {
            const std::string suffix = fmt::format("_l{}{}", k, d == 0 ? "" : "_reverse");
            const std::uint64_t gates4 = 4 * g.lstm_hidden;
            if (auto ok = t.need("lstm.weight_ih" + suffix, {gates4, width}); !ok) return std::unexpected(ok.error());
            if (auto ok = t.need("lstm.weight_hh" + suffix, {gates4, g.lstm_hidden}); !ok) return std::unexpected(ok.error());
            if (auto ok = t.need("lstm.bias_ih" + suffix, {gates4}); !ok) return std::unexpected(ok.error());
            if (auto ok = t.need("lstm.bias_hh" + suffix, {gates4}); !ok) return std::unexpected(ok.error());
        }
        width = g.lstm_hidden * g.lstm_directions;
        ++g.lstm_layers;
    }
    for (std::uint64_t i = 0; t.has(fmt::format("linear.{}.weight", i)); ++i) {
        auto out = leading_dim(t, fmt::format("linear.{}.weight", i), 2);
        if (!out) return std::unexpected(out.error());
        if (auto ok = linear(t, fmt::format("linear.{}", i), *out, width); !ok) return std::unexpected(ok.error());
        g.linear_widths.push_back(*out);
        width = *out;
    }
    auto rows = leading_dim(t, "classifier.weight", 2);
    if (!rows) return std::unexpected(rows.error());
    g.classes = classes.value_or(*rows);
    if (auto ok = linear(t, "classifier", g.classes, width); !ok) return std::unexpected(ok.error());
    if (auto ok = t.nothing_else(); !ok) return std::unexpected(ok.error());
    return g;
}

}  // namespace vestral::models::pyannote_segmentation
