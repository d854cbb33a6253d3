#include "models/wespeaker_resnet/runtime/runtime.h"

#include <fmt/format.h>

#include <tuple>

#include "execution/weight_placement.h"
#include "ggml_runtime/cpu_weight_arena.h"
#include "nn/batch_norm.h"

namespace vestral::models::wespeaker_resnet {

using namespace ggml_runtime;

namespace {

// The network's tensors in the arena: each convolution with the batch norm after it folded in (kernel
// [kw, kh, in, out], bias [1, 1, out]), the embedding layer as it is.
class WespeakerArena {
public:
    WespeakerArena(FirstFailure<std::string>& run, StaticTensorArena& arena, const speaker_packs::EmbedderWeights& weights)
        : place_(run, arena, nullptr, true, {}), weights_(weights) {}

    std::pair<ggml_tensor*, ggml_tensor*> folded(const std::string& conv, const std::string& norm) {
        const auto& kernel = weights_.at(conv + ".weight");
        auto value = [&](const char* part) -> std::span<const float> { return weights_.at(norm + "." + part).values; };
        auto f = nn::fold_batch_norm_2d(kernel.values, kernel.shape, value("weight"), value("bias"), value("running_mean"), value("running_var"),
                                        kBatchNormEpsilon);
        if (!f) {
            place_.fail(fmt::format("'{}' could not take in '{}': {}", conv, norm, f.error()));
            return {nullptr, nullptr};
        }
        const auto& s = kernel.shape;
        ggml_tensor* k = place_.declare_owned({s[3], s[2], s[1], s[0]}, std::move(f->kernel), "wespeaker_kernel");
        ggml_tensor* b = place_.declare_owned({1, 1, s[0], 1}, std::move(f->bias), "wespeaker_bias");
        return {k, b};
    }
    // A tensor kept as it is, dims innermost first.
    ggml_tensor* plain(const std::string& name) {
        const auto& t = weights_.at(name);
        const std::vector<std::uint64_t> dims(t.shape.rbegin(), t.shape.rend());
        return place_.declare(name, dims, t.values, "wespeaker_head");
    }
    void upload() { place_.upload_queued(); }

private:
    WeightPlacement<std::string> place_;
    const speaker_packs::EmbedderWeights& weights_;
};

}  // namespace

std::expected<std::unique_ptr<WespeakerRuntime>, std::string> build_wespeaker_runtime(const speaker_packs::EmbedderWeights& weights,
                                                                                      const WespeakerGeometry& geometry) {
    auto rt = std::make_unique<WespeakerRuntime>();
    rt->geometry = geometry;
    std::uint64_t blocks = 0;
    for (std::uint64_t n : geometry.blocks) blocks += n;
    if (auto ok = open_cpu_weight_arena(rt->runner, rt->arena, 6 * blocks + 4); !ok) return std::unexpected(std::move(ok.error()));

    FirstFailure<std::string> run;
    WespeakerArena fill(run, *rt->arena, weights);
    std::tie(rt->stem_kernel, rt->stem_bias) = fill.folded("conv1", "bn1");
    for (std::size_t stage = 0; stage < 4; ++stage) {
        for (std::uint64_t i = 0; i < geometry.blocks[stage]; ++i) {
            const std::string p = fmt::format("layer{}.{}", stage + 1, i);
            nn::BasicBlock2dWeights b;
            std::tie(b.conv1, b.bias1) = fill.folded(p + ".conv1", p + ".bn1");
            std::tie(b.conv2, b.bias2) = fill.folded(p + ".conv2", p + ".bn2");
            if (weights.contains(p + ".shortcut.0.weight")) std::tie(b.shortcut, b.shortcut_bias) = fill.folded(p + ".shortcut.0", p + ".shortcut.1");
            b.stride = stage > 0 && i == 0 ? 2 : 1;
            rt->blocks.push_back(b);
        }
    }
    rt->head_weight = fill.plain("seg_1.weight");
    rt->head_bias = fill.plain("seg_1.bias");
    fill.upload();
    return std::move(run).result(std::move(rt));
}

}  // namespace vestral::models::wespeaker_resnet
