#include "models/wespeaker_resnet/import/tensor_table.h"

#include <fmt/format.h>

#include <vector>

namespace vestral::models::wespeaker_resnet {
namespace {

using speaker_packs::EmbedderWeights;
using speaker_packs::EmbedderWeightsError;
using Shape = std::vector<std::uint64_t>;

using speaker_packs::WeightTable;

std::expected<std::uint64_t, EmbedderWeightsError> leading_dim(const WeightTable& t, const std::string& name, std::size_t rank) {
    auto shape = t.shape_of(name, rank);
    if (!shape) return std::unexpected(shape.error());
    return shape->front();
}

std::expected<void, EmbedderWeightsError> batch_norm(WeightTable& t, const std::string& prefix, std::uint64_t width) {
    for (const char* part : {"weight", "bias", "running_mean", "running_var"}) {
        if (auto ok = t.need(prefix + "." + part, {width}); !ok) return ok;
    }
    return {};
}

}  // namespace

std::string_view published_name(std::string_view name) {
    constexpr std::string_view kWrapper = "resnet.";
    return name.starts_with(kWrapper) ? name.substr(kWrapper.size()) : name;
}

bool is_training_only(std::string_view name) { return name == "projection.weight" || name.ends_with(".num_batches_tracked"); }

std::expected<WespeakerGeometry, EmbedderWeightsError> check_wespeaker_tensors(const EmbedderWeights& weights) {
    WespeakerGeometry g;
    WeightTable t(weights);
    auto channels = leading_dim(t, "conv1.weight", 4);
    if (!channels) return std::unexpected(channels.error());
    g.channels = *channels;
    auto embedding = leading_dim(t, "seg_1.weight", 2);
    if (!embedding) return std::unexpected(embedding.error());
    g.embedding = *embedding;

    if (auto ok = t.need("conv1.weight", {g.channels, 1, 3, 3}); !ok) return std::unexpected(ok.error());
    if (auto ok = batch_norm(t, "bn1", g.channels); !ok) return std::unexpected(ok.error());
    std::uint64_t in = g.channels;
    for (std::size_t stage = 0; stage < 4; ++stage) {
        const std::uint64_t width = g.stage_width(stage);
        auto block = [&](std::uint64_t i) { return fmt::format("layer{}.{}", stage + 1, i); };
        // Blocks are numbered from 0 without gaps; a stage has at least one.
        for (std::uint64_t i = 0; i == 0 || t.has(block(i) + ".conv1.weight"); ++i) {
            const std::string p = block(i);
            if (auto ok = t.need(p + ".conv1.weight", {width, in, 3, 3}); !ok) return std::unexpected(ok.error());
            if (auto ok = batch_norm(t, p + ".bn1", width); !ok) return std::unexpected(ok.error());
            if (auto ok = t.need(p + ".conv2.weight", {width, width, 3, 3}); !ok) return std::unexpected(ok.error());
            if (auto ok = batch_norm(t, p + ".bn2", width); !ok) return std::unexpected(ok.error());
            if (in != width || (i == 0 && stage > 0)) {
                if (auto ok = t.need(p + ".shortcut.0.weight", {width, in, 1, 1}); !ok) return std::unexpected(ok.error());
                if (auto ok = batch_norm(t, p + ".shortcut.1", width); !ok) return std::unexpected(ok.error());
            }
            in = width;
            ++g.blocks[stage];
        }
    }
    if (auto ok = t.need("seg_1.weight", {g.embedding, g.pooled_features()}); !ok) return std::unexpected(ok.error());
    if (auto ok = t.need("seg_1.bias", {g.embedding}); !ok) return std::unexpected(ok.error());
    if (auto ok = t.nothing_else(); !ok) return std::unexpected(ok.error());
    return g;
}

}  // namespace vestral::models::wespeaker_resnet
