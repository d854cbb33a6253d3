#include "models/wespeaker_resnet/runtime/runtime.h"

#include <fmt/format.h>

#include <list>
#include <tuple>

#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"

namespace vestral::models::wespeaker_resnet {

using namespace ggml_runtime;

namespace {

// Creates the arena's tensors first and uploads their values once every tensor exists (the first
// upload allocates the arena's storage).
class ArenaFill {
public:
    ArenaFill(StaticTensorArena& arena, const speaker_packs::EmbedderWeights& weights) : arena_(arena), weights_(weights) {}

    // A convolution and the batch norm after it, folded: kernel [kw, kh, in, out], bias [1, 1, out].
    std::pair<ggml_tensor*, ggml_tensor*> folded(const std::string& conv, const std::string& norm) {
        if (error_) return {nullptr, nullptr};
        const auto& kernel = weights_.at(conv + ".weight");
        auto value = [&](const char* part) -> std::span<const float> { return weights_.at(norm + "." + part).values; };
        auto f = nn::fold_batch_norm_2d(kernel.values, kernel.shape, value("weight"), value("bias"), value("running_mean"), value("running_var"),
                                        kBatchNormEpsilon);
        if (!f) return fail(fmt::format("'{}' could not take in '{}': {}", conv, norm, f.error()));
        const auto& s = kernel.shape;
        ggml_tensor* k = make(arena_new_tensor_4d(arena_, s[3], s[2], s[1], s[0], "wespeaker_kernel"), "wespeaker_kernel");
        ggml_tensor* b = make(arena_new_tensor_4d(arena_, 1, 1, s[0], 1, "wespeaker_bias"), "wespeaker_bias");
        folded_.push_back(std::move(*f));
        pending_.push_back({k, folded_.back().kernel});
        pending_.push_back({b, folded_.back().bias});
        return {k, b};
    }
    // A tensor kept as it is, dims innermost first.
    ggml_tensor* plain(const std::string& name) {
        if (error_) return nullptr;
        const auto& t = weights_.at(name);
        ggml_tensor* made = t.shape.size() == 2 ? make(arena_new_tensor_2d_f32(arena_, t.shape[1], t.shape[0], "wespeaker_head"), "wespeaker_head")
                                                : make(arena_new_tensor_1d_f32(arena_, t.shape[0], "wespeaker_head_bias"), "wespeaker_head_bias");
        pending_.push_back({made, t.values});
        return made;
    }
    std::expected<void, std::string> upload() {
        if (error_) return std::unexpected(*error_);
        for (const auto& [tensor, values] : pending_) {
            if (auto ok = upload_static_f32(arena_, tensor, values, "wespeaker_weights"); !ok) return std::unexpected(ok.error().to_string());
        }
        return {};
    }

private:
    template <class Made>
    ggml_tensor* make(Made made, const char* label) {
        if (!made) {
            error_ = fmt::format("{}: {}", label, made.error().to_string());
            return nullptr;
        }
        return *made;
    }
    std::pair<ggml_tensor*, ggml_tensor*> fail(std::string text) {
        error_ = std::move(text);
        return {nullptr, nullptr};
    }
    StaticTensorArena& arena_;
    const speaker_packs::EmbedderWeights& weights_;
    std::list<nn::FoldedConv2d> folded_;  // stable while the uploads wait
    std::vector<std::pair<ggml_tensor*, std::span<const float>>> pending_;
    std::optional<std::string> error_;
};

}  // namespace

std::expected<std::unique_ptr<WespeakerRuntime>, std::string> build_wespeaker_runtime(const speaker_packs::EmbedderWeights& weights,
                                                                                      const WespeakerGeometry& geometry) {
    auto rt = std::make_unique<WespeakerRuntime>();
    rt->geometry = geometry;
    auto runner = init_graph_runner_backend(resolved_runner_options(GraphBackendKind::Cpu, {}));
    if (!runner) return std::unexpected("runner_init: " + runner.error().to_string());
    rt->runner.emplace(std::move(*runner));
    std::uint64_t blocks = 0;
    for (std::uint64_t n : geometry.blocks) blocks += n;
    auto arena = create_static_tensor_arena_context(*rt->runner, graph_context_bytes(6 * blocks + 4));
    if (!arena) return std::unexpected("static_tensor_arena: " + arena.error().to_string());
    rt->arena.emplace(std::move(*arena));

    ArenaFill fill(*rt->arena, weights);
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
    if (auto ok = fill.upload(); !ok) return std::unexpected(std::move(ok.error()));
    return rt;
}

}  // namespace vestral::models::wespeaker_resnet
