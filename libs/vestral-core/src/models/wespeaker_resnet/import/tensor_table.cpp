#include "models/wespeaker_resnet/import/tensor_table.h"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace vestral::models::wespeaker_resnet {
namespace {

using speaker_packs::EmbedderWeights;
using speaker_packs::EmbedderWeightsError;
using Shape = std::vector<std::uint64_t>;

// The tensors a checkpoint holds are compared with a table built from the stem and head shapes.
class Table {
public:
    explicit Table(const EmbedderWeights& weights) : weights_(weights) {}

    std::expected<void, EmbedderWeightsError> need(const std::string& name, const Shape& shape) {
        named_.insert(name);
        auto found = speaker_packs::require_tensor(weights_, name, shape);
        if (!found) return std::unexpected(found.error());
        return {};
    }
    std::expected<void, EmbedderWeightsError> batch_norm(const std::string& prefix, std::uint64_t width) {
        for (const char* part : {"weight", "bias", "running_mean", "running_var"}) {
            if (auto ok = need(prefix + "." + part, {width}); !ok) return ok;
        }
        return {};
    }
    bool has(const std::string& name) const { return weights_.contains(name); }
    std::expected<void, EmbedderWeightsError> nothing_else() const {
        for (const auto& [name, tensor] : weights_) {
            if (!named_.contains(name)) return std::unexpected(speaker_packs::unexpected_tensor(name));
        }
        return {};
    }

private:
    const EmbedderWeights& weights_;
    std::set<std::string, std::less<>> named_;
};

std::expected<std::uint64_t, EmbedderWeightsError> leading_dim(const EmbedderWeights& weights, const std::string& name, std::size_t rank) {
    auto it = weights.find(name);
    if (it == weights.end()) return std::unexpected(speaker_packs::missing_tensor(name));
    if (it->second.shape.size() != rank || it->second.shape[0] == 0) {
        return std::unexpected(EmbedderWeightsError::other(
            fmt::format("tensor '{}' has shape {}, expected {} non-empty dimensions", name, speaker_packs::tensor_shape_text(it->second.shape), rank)));
    }
    return it->second.shape[0];
}

}  // namespace

std::string_view published_name(std::string_view name) {
    constexpr std::string_view kWrapper = "resnet.";
    return name.starts_with(kWrapper) ? name.substr(kWrapper.size()) : name;
}

bool is_training_only(std::string_view name) { return name == "projection.weight" || name.ends_with(".num_batches_tracked"); }

std::expected<WespeakerGeometry, EmbedderWeightsError> check_wespeaker_tensors(const EmbedderWeights& weights) {
    WespeakerGeometry g;
    auto channels = leading_dim(weights, "conv1.weight", 4);
    if (!channels) return std::unexpected(channels.error());
    g.channels = *channels;
    auto embedding = leading_dim(weights, "seg_1.weight", 2);
    if (!embedding) return std::unexpected(embedding.error());
    g.embedding = *embedding;

    Table t(weights);
    if (auto ok = t.need("conv1.weight", {g.channels, 1, 3, 3}); !ok) return std::unexpected(ok.error());
    if (auto ok = t.batch_norm("bn1", g.channels); !ok) return std::unexpected(ok.error());
    std::uint64_t in = g.channels;
    for (std::size_t stage = 0; stage < 4; ++stage) {
        const std::uint64_t width = g.stage_width(stage);
        auto block = [&](std::uint64_t i) { return fmt::format("layer{}.{}", stage + 1, i); };
        // Blocks are numbered from 0 without gaps; a stage has at least one.
        for (std::uint64_t i = 0; i == 0 || t.has(block(i) + ".conv1.weight"); ++i) {
            const std::string p = block(i);
            if (auto ok = t.need(p + ".conv1.weight", {width, in, 3, 3}); !ok) return std::unexpected(ok.error());
            if (auto ok = t.batch_norm(p + ".bn1", width); !ok) return std::unexpected(ok.error());
            if (auto ok = t.need(p + ".conv2.weight", {width, width, 3, 3}); !ok) return std::unexpected(ok.error());
            if (auto ok = t.batch_norm(p + ".bn2", width); !ok) return std::unexpected(ok.error());
            if (in != width || (i == 0 && stage > 0)) {
                if (auto ok = t.need(p + ".shortcut.0.weight", {width, in, 1, 1}); !ok) return std::unexpected(ok.error());
                if (auto ok = t.batch_norm(p + ".shortcut.1", width); !ok) return std::unexpected(ok.error());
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
