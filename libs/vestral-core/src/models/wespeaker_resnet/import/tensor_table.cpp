/*
 * Derives the network's geometry from its weight shapes and checks every tensor against it. The
 * stem and embedding widths are read first, then the stages are walked to count their blocks and
 * state the shape each tensor needs. The weight table gathers these demands, and its verdict is
 * taken once at the end.
 */
#include "models/wespeaker_resnet/import/tensor_table.h"

#include <fmt/format.h>

#include <vector>

namespace vestral::models::wespeaker_resnet {
namespace {

using speaker_packs::EmbedderWeights;
using speaker_packs::EmbedderWeightsError;
using speaker_packs::WeightTable;

void batch_norm(WeightTable& t, const std::string& prefix, std::uint64_t width) {
    for (const char* part : {"weight", "bias", "running_mean", "running_var"}) t.need(prefix + "." + part, {width});
}

}  // namespace

std::string_view published_name(std::string_view name) {
    constexpr std::string_view kWrapper = "resnet.";
    return name.starts_with(kWrapper) ? name.substr(kWrapper.size()) : name;
}

// Expects a name with the wrapper prefix already removed, as "projection.weight" is compared
// whole.
bool is_training_only(std::string_view name) { return name == "projection.weight" || name.ends_with(".num_batches_tracked"); }

std::expected<WespeakerGeometry, EmbedderWeightsError> check_wespeaker_tensors(const EmbedderWeights& weights) {
    WespeakerGeometry g;
    WeightTable t(weights);
    g.channels = t.shape_of("conv1.weight", 4)[0];
    g.embedding = t.shape_of("seg_1.weight", 2)[0];

    t.need("conv1.weight", {g.channels, 1, 3, 3});
    batch_norm(t, "bn1", g.channels);
    std::uint64_t in = g.channels;
    for (std::size_t stage = 0; stage < 4; ++stage) {
        const std::uint64_t width = g.stage_width(stage);
        auto block = [&](std::uint64_t i) { return fmt::format("layer{}.{}", stage + 1, i); };
        // Blocks are numbered from 0 without gaps; a stage has at least one.
        for (std::uint64_t i = 0; i == 0 || t.has(block(i) + ".conv1.weight"); ++i) {
            const std::string p = block(i);
            t.need(p + ".conv1.weight", {width, in, 3, 3});
            batch_norm(t, p + ".bn1", width);
            t.need(p + ".conv2.weight", {width, width, 3, 3});
            batch_norm(t, p + ".bn2", width);
            // A shortcut is needed where a block changes the width, and in the first block of each
            // stage after the first. With 32 stem channels, layer1.0 needs none, while layer2.0
            // needs a {64, 32, 1, 1} kernel.
            if (in != width || (i == 0 && stage > 0)) {
                t.need(p + ".shortcut.0.weight", {width, in, 1, 1});
                batch_norm(t, p + ".shortcut.1", width);
            }
            in = width;
            ++g.blocks[stage];
        }
    }
    // With 32 channels the last stage is 32 << 3 = 256 wide, which gives 2 * 256 * 10 = 5120
    // pooled features.
    t.need("seg_1.weight", {g.embedding, g.pooled_features()});
    t.need("seg_1.bias", {g.embedding});
    // Has to follow all the need calls, since a tensor not yet asked for can't be told from an
    // unknown one.
    if (auto ok = t.finish(); !ok) return std::unexpected(ok.error());
    return g;
}

}  // namespace vestral::models::wespeaker_resnet
