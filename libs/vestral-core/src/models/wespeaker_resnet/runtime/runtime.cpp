/*
 * Looks up the network's tensors by name, from the stem through the four stages to the head, and
 * places them in the arena of a new runtime. Every convolution goes through the same helper, which
 * merges it with its norm, so the runtime holds a kernel and a bias for it and no norm tensors.
 * Blocks are appended in the order they are built, which is the order a reader of the list relies
 * on.
 */
#include "models/wespeaker_resnet/runtime/runtime.h"

#include <fmt/format.h>

#include <tuple>

#include "nn/batch_norm.h"
#include "speaker_packs/pack_weight_arena.h"

namespace vestral::models::wespeaker_resnet {

namespace {

// A convolution with the batch norm after it folded in: kernel [kw, kh, in, out], bias [1, 1, out].
std::pair<ggml_tensor*, ggml_tensor*> folded(speaker_packs::PackWeightArena& a, const std::string& conv, const std::string& norm) {
    const speaker_packs::EmbedderTensor& kernel = a.at(conv + ".weight");
    auto value = [&](const char* part) -> std::span<const float> { return a.values(norm + "." + part); };
    auto f = nn::fold_batch_norm_2d(kernel.values, kernel.shape, value("weight"), value("bias"), value("running_mean"), value("running_var"),
                                    kBatchNormEpsilon);
    // The failure is recorded on the arena and not returned, so the loops in the builder carry on
    // with null tensors.
    if (!f) {
        a.place().fail(fmt::format("'{}' could not take in '{}': {}", conv, norm, f.error()));
        return {nullptr, nullptr};
    }
    const auto& s = kernel.shape;
    // The pack's shape has the output channels first while ggml wants the fastest-varying
    // dimension first, so the order is reversed: [64, 32, 3, 3] becomes {3, 3, 32, 64}.
    return {a.owned({s[3], s[2], s[1], s[0]}, std::move(f->kernel), "wespeaker_kernel"), a.owned({1, 1, s[0], 1}, std::move(f->bias), "wespeaker_bias")};
}

}  // namespace

std::expected<std::unique_ptr<WespeakerRuntime>, std::string> build_wespeaker_runtime(const speaker_packs::EmbedderWeights& weights,
                                                                                      const WespeakerGeometry& geometry) {
    std::uint64_t blocks = 0;
    for (std::uint64_t n : geometry.blocks) blocks += n;
    // Room for a kernel and a bias for each of a block's up to three convolutions, plus two
    // tensors each for stem and head: 16 blocks give 100.
    return speaker_packs::filled_runtime<WespeakerRuntime>(6 * blocks + 4, weights, "wespeaker_head", [&](speaker_packs::PackWeightArena& fill, WespeakerRuntime& rt) {
        rt.geometry = geometry;
        std::tie(rt.stem_kernel, rt.stem_bias) = folded(fill, "conv1", "bn1");
        for (std::size_t stage = 0; stage < 4; ++stage) {
            for (std::uint64_t i = 0; i < geometry.blocks[stage]; ++i) {
                const std::string p = fmt::format("layer{}.{}", stage + 1, i);
                nn::BasicBlock2dWeights b;
                std::tie(b.conv1, b.bias1) = folded(fill, p + ".conv1", p + ".bn1");
                std::tie(b.conv2, b.bias2) = folded(fill, p + ".conv2", p + ".bn2");
                if (weights.contains(p + ".shortcut.0.weight")) std::tie(b.shortcut, b.shortcut_bias) = folded(fill, p + ".shortcut.0", p + ".shortcut.1");
                // Stages after the first halve the resolution once, in their opening block.
                b.stride = stage > 0 && i == 0 ? 2 : 1;
                rt.blocks.push_back(b);
            }
        }
        std::tie(rt.head_weight, rt.head_bias) = fill.biased("seg_1");
    });
}

}  // namespace vestral::models::wespeaker_resnet
