/*
 * Proves that a set of weights forms one consistent network and returns the sizes of its head. The
 * configuration is checked first, because later arithmetic divides by its values; then the free
 * sizes are read from a few telling tensors, and finally the shape of each tensor expected for
 * those sizes is compared. Both the importer and the runtime code rely on the geometry returned
 * here.
 */
#include "models/diarizen_segmentation/import/tensor_table.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/first_failure.h"

namespace vestral::models::diarizen_segmentation {
namespace {

using speaker_packs::DiariZenHeadGeometry;
using speaker_packs::EmbedderWeights;
using speaker_packs::EmbedderWeightsError;
using speaker_packs::WavLmConfig;
using speaker_packs::WeightTable;

// The index of the first layer that keeps attention, if any does.
std::optional<std::size_t> first_attention_layer(const WavLmConfig& c) {
    // A layer may have lost all its heads to pruning, so layer 0 cannot be assumed to have gate
    // tensors.
    for (std::size_t l = 0; l < c.remaining_heads.size(); ++l) {
        if (!c.remaining_heads[l].empty()) return l;
    }
    return std::nullopt;
}

std::expected<void, EmbedderWeightsError> config_is_whole(const WavLmConfig& c) {
    FirstFailure<EmbedderWeightsError> f;
    // Later checks still run after a failure, so each condition must be computable whatever the
    // earlier ones found.
    auto refuse = [&f](bool failed, std::string why) {
        if (failed) f.fail(EmbedderWeightsError::other(std::move(why)));
    };
    refuse(c.conv_channels.empty() || c.conv_kernels.size() != c.conv_channels.size() || c.conv_strides.size() != c.conv_channels.size(),
           "the WavLM configuration's convolution lists differ in length");
    refuse(c.remaining_heads.size() != c.ffn_dims.size() || c.ffn_dims.empty(), "the WavLM configuration's layer lists differ in length");
    // A width of 1024 fits 16 heads of 64; the gate needs this to cut the hidden state into one
    // slice per head.
    refuse(c.head_dim == 0 || c.total_heads == 0 || c.hidden_size != c.head_dim * c.total_heads,
           fmt::format("a hidden size of {} is not {} heads of {}", c.hidden_size, c.total_heads, c.head_dim));
    // Keeps relative_position_bucket's logarithms defined: its exact range is a quarter of the
    // buckets and must be at least 1 and below the maximum distance. With 320 buckets the distance
    // must exceed 80.
    refuse(c.relative_position_buckets < 4 || c.relative_position_max_distance <= c.relative_position_buckets / 4,
           "the relative position buckets do not fit their maximum distance");
    for (const auto& heads : c.remaining_heads) {
        // The kept heads serve as row indices into the bias and the gates, so one past the end
        // would read outside them.
        for (std::uint64_t h : heads) refuse(h >= c.total_heads, fmt::format("a remaining head {} is not one of {}", h, c.total_heads));
    }
    // The frame count of a convolution divides by its stride.
    for (std::uint64_t s : c.conv_strides) refuse(s == 0, "a convolution stride is 0");
    return f.status();
}

}  // namespace

std::expected<DiariZenHeadGeometry, EmbedderWeightsError> check_diarizen_weights(const EmbedderWeights& weights, const WavLmConfig& c) {
    if (auto ok = config_is_whole(c); !ok) return std::unexpected(ok.error());
    WeightTable t(weights);
    DiariZenHeadGeometry h;
    // One size to read: where it goes, the tensor it comes from, the rank that tensor must have
    // and the axis holding the size, outermost first. The axis must be below the rank.
    struct Read {
        std::uint64_t* into;
        std::string name;
        std::size_t rank, axis;
    };
    std::uint64_t positional_width = 0;
    std::vector<Read> reads{{&h.classes, "classifier.weight", 2, 0},
                            {&h.model_width, "lnorm.weight", 1, 0},
                            {&h.ffn_width, "dz.cf.0.ffn1.w_1.weight", 2, 0},
                            {&h.conv_kernel, "dz.cf.0.conv.depthwise_conv.weight", 3, 2},
                            {&h.positional_kernel, "dz.tr.pos_conv_embed.conv.weight", 3, 2},
                            {&positional_width, "dz.tr.pos_conv_embed.conv.weight", 3, 1}};
    // Without any attention layer there is no gate tensor to measure, and gate_width keeps its
    // default.
    if (auto l = first_attention_layer(c)) reads.push_back({&h.gate_width, fmt::format("dz.tr.layers.{}.attention.gru_rel_pos_linear.weight", *l), 2, 0});
    for (const Read& r : reads) *r.into = t.shape_of(r.name, r.rank)[r.axis];
    // The zero test guards the remainder. A hidden size of 1024 with 64 channels per group gives
    // 16 groups.
    if (positional_width == 0 || c.hidden_size % positional_width != 0) {
        t.refuse(EmbedderWeightsError::other(
            fmt::format("a positional convolution of {} channels per group does not divide {}", positional_width, c.hidden_size)));
    }
    // After a refusal the width may be 0, so the division is skipped; the geometry is not returned
    // in that case.
    h.positional_groups = t.ok() ? c.hidden_size / positional_width : 0;
    // Layers are counted up to the first missing index: with layers 0, 1 and 3 present the count
    // is 2.
    h.conformer_layers = 0;
    while (t.has(fmt::format("dz.cf.{}.ln_norm.weight", h.conformer_layers))) ++h.conformer_layers;
    if (h.model_width % kConformerHeads != 0) {
        t.refuse(EmbedderWeightsError::other(fmt::format("a conformer width of {} is not {} heads", h.model_width, kConformerHeads)));
    }
    // The expected dimensions are listed in the opposite order to the weights' shapes, hence the
    // reversal: {64, 128} is compared as {128, 64}.
    for (const auto& [name, dims] : speaker_packs::diarizen_expected_tensors(c, h)) t.need(name, std::vector<std::uint64_t>(dims.rbegin(), dims.rend()));
    if (auto ok = t.finish(); !ok) return std::unexpected(ok.error());
    return h;
}

}  // namespace vestral::models::diarizen_segmentation
