#include "models/sensevoice/encoder_runtime.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "common/first_failure.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"
#include "memory_admission/device_lane.h"

namespace vestral::models::sensevoice {

using namespace ggml_runtime;
using EE = SenseVoiceEncoderError;

SenseVoiceEncoderError SenseVoiceEncoderError::graph_build(std::string stage, GgmlCpuGraphError source) {
    return {Kind::GraphBuild, std::move(stage), std::move(source), {}};
}
SenseVoiceEncoderError SenseVoiceEncoderError::graph_execution(std::string message) { return {Kind::GraphExecution, {}, {}, std::move(message)}; }
SenseVoiceEncoderError SenseVoiceEncoderError::shape(std::string message) { return {Kind::Shape, {}, {}, std::move(message)}; }

std::string SenseVoiceEncoderError::to_string() const {
    switch (kind) {
        case Kind::GraphBuild: return fmt::format("sensevoice encoder graph build failed at '{}': {}", stage, source.to_string());
        case Kind::GraphExecution: return fmt::format("sensevoice encoder graph execution failed: {}", message);
        case Kind::Shape: return fmt::format("sensevoice encoder shape error: {}", message);
    }
    return {};
}

namespace {

// Arena labels by reading slot; the projections (nullptr) are bound from the pack.
constexpr std::array<const char*, kSenseVoiceLayerTensorCount> kArenaLabels = {
    "attn_norm_w", "attn_norm_b", nullptr, "attn_qkv_b", nullptr, "attn_out_b", "attn_fsmn_w",
    "ffn_norm_w",  "ffn_norm_b",  nullptr, "ffn_up_b",   nullptr, "ffn_down_b"};
constexpr std::size_t kFsmnSlot = 6;

class Builder {
public:
    explicit Builder(SenseVoiceEncoderRuntime& rt) : rt_(rt) {}

    static std::unexpected<EE> at(const char* stage, GgmlCpuGraphError e) { return std::unexpected(EE::graph_build(stage, std::move(e))); }
    static std::unexpected<EE> shape(std::string message) { return std::unexpected(EE::shape(std::move(message))); }

    std::expected<ggml_tensor*, EE> arena_tensor(const NamedHostTensor& host, const char* label, bool f16) {
        const std::span<const std::uint64_t> dims = host.dims;
        if (f16 && dims.size() != 3) return shape(fmt::format("f16 fsmn kernel '{}' rank [{}]", host.name, fmt::join(host.dims, ", ")));
        ArenaTensorOutcome made = f16 ? arena_new_tensor_nd_f16(*rt_.arena, dims, label, true)
                                      : arena_new_tensor_nd_f32(*rt_.arena, dims, host.values.size(), label, true);
        if (!made) return at(label, made.error());
        if (auto* t = std::get_if<ggml_tensor*>(&*made)) return *t;
        return shape(fmt::format("tensor '{}' has unsupported rank [{}]", host.name, fmt::join(host.dims, ", ")));
    }

    std::expected<ggml_tensor*, EE> bind(const std::string& name) {
        ggml_tensor* t = rt_.loaded ? rt_.loaded->find(name) : nullptr;
        if (t == nullptr) {
            return shape(fmt::format("2-D linear '{}' could not be bound zero-copy from the runtime pack (loaded weight context missing "
                                     "or tensor absent); host payload was dropped",
                                     name));
        }
        return t;
    }

    std::expected<SenseVoiceGraphLayer, EE> layer(const SenseVoiceLayerTensors& host) {
        SenseVoiceGraphLayer out;
        FirstFailure<EE> run;
        for (std::size_t slot = 0; slot < kSenseVoiceLayerTensorCount; ++slot) {
            out.tensors[slot] = run.take([&] {
                return kArenaLabels[slot] == nullptr ? bind(host.tensors[slot].name) : arena_tensor(host.tensors[slot], kArenaLabels[slot], slot == kFsmnSlot);
            });
        }
        out.input_width = host.tensors[0].values.size();
        return std::move(run).result(out);
    }

    std::expected<void, EE> upload_layer(const SenseVoiceGraphLayer& layer, const SenseVoiceLayerTensors& host) {
        for (std::size_t slot = 0; slot < kSenseVoiceLayerTensorCount; ++slot) {
            if (kArenaLabels[slot] == nullptr) continue;
            const bool fsmn = slot == kFsmnSlot;
            auto ok = fsmn ? upload_static_f32_as_f16(*rt_.arena, layer.tensors[slot], host.tensors[slot].values, "attn_fsmn_w")
                           : upload_static_f32(*rt_.arena, layer.tensors[slot], host.tensors[slot].values, "layer_weight");
            if (!ok) return at(fsmn ? "attn_fsmn_w" : "layer_weight", ok.error());
        }
        return {};
    }

private:
    SenseVoiceEncoderRuntime& rt_;
};

}  // namespace

std::uint64_t sensevoice_node_capacity(std::uint64_t layers) {
    constexpr std::uint64_t kFloor = 4096;
    if (layers > (std::uint64_t{1} << 56)) return std::uint64_t{1} << 63;
    return std::max(kFloor, std::bit_ceil(64 * layers + 30));
}

std::expected<std::unique_ptr<SenseVoiceEncoderRuntime>, SenseVoiceEncoderError> build_sensevoice_encoder_runtime(
    const SenseVoiceHostWeights& weights, const SenseVoiceGeometry& geometry, const RuntimeSource& source, bool accelerated) {
    auto rt = std::make_unique<SenseVoiceEncoderRuntime>();
    rt->geometry = geometry;
    Builder b(*rt);

    GraphRunnerOptions options = resolved_runner_options(accelerated ? GraphBackendKind::Gpu : GraphBackendKind::Cpu, {});
    rt->flash_attention = execution::sensevoice_runner_lane(options);
    const std::uint64_t layers = weights.encoder_layers.size() + weights.tp_layers.size();
    graph_context_bytes_stored(options, std::max(options.node_capacity, sensevoice_node_capacity(layers)));
    FirstFailure<EE> run;
    const auto at = [](const char* stage) { return labelled(&EE::graph_build, stage); };
    run.put(rt->runner, [&] { return init_graph_runner_backend(options); }, at("runner_init"));
    rt->loaded = run.take([&] { return load_gguf_weights_to_backend(*rt->runner, source); }, at("load_gguf_weight_context"));
    rt->prompt_embedding = rt->loaded ? rt->loaded->find("embed.prompt.weight") : nullptr;
    if (rt->prompt_embedding == nullptr) run.fail(EE::shape("missing device-bound SenseVoice prompt embedding"));

    const std::uint64_t feature_dim = geometry.feature_dim;
    if (feature_dim < 4 || feature_dim % 2 != 0) run.fail(EE::shape(fmt::format("SenseVoice feature dim {} cannot form sinusoidal pairs", feature_dim)));
    if (!run) return std::move(run).failure();
    rt->prompt_rows = weights.prompt_embedding.values.size() / feature_dim;

    // Sized from the tensor count alone (nine per layer and six others), no graph lives in it.
    run.put(rt->arena, [&] { return create_static_tensor_arena_context(*rt->runner, (9 * layers + 6) * ggml_tensor_overhead()); }, at("static_tensor_arena"));
    for (auto [hosts, into] : {std::pair{&weights.encoder_layers, &rt->encoder_layers}, std::pair{&weights.tp_layers, &rt->tp_layers}}) {
        into->reserve(hosts->size());
        for (const SenseVoiceLayerTensors& host : *hosts) into->push_back(run.take([&] { return b.layer(host); }));
    }
    const std::array<std::pair<const NamedHostTensor*, const char*>, 4> tails = {{{&weights.after_norm_weight, "after_norm_w"},
                                                                                    {&weights.after_norm_bias, "after_norm_b"},
                                                                                    {&weights.tp_norm_weight, "tp_norm_w"},
                                                                                    {&weights.tp_norm_bias, "tp_norm_b"}}};
    for (std::size_t i = 0; i < tails.size(); ++i) rt->tail_norms[i] = run.take([&] { return b.arena_tensor(*tails[i].first, tails[i].second, false); });
    rt->ctc_head_weight = run.take([&] { return b.bind("ctc.head.weight"); });
    rt->ctc_head_bias = run.take([&] { return b.arena_tensor(weights.ctc_head_bias, "ctc_head_b", false); });
    rt->inverse_timescales = run.take([&] { return arena_new_tensor_2d_f32(*rt->arena, 1, feature_dim / 2, "sensevoice_positional_inv_timescales"); },
                                      at("positional_inv_timescales_alloc"));

    // The first upload gives the whole arena its storage, so every tensor exists by now.
    for (auto [hosts, layers_of] : {std::pair{&weights.encoder_layers, &rt->encoder_layers}, std::pair{&weights.tp_layers, &rt->tp_layers}}) {
        for (std::size_t j = 0; j < hosts->size() && run; ++j) run.take([&] { return b.upload_layer((*layers_of)[j], (*hosts)[j]); });
    }
    for (std::size_t i = 0; i < tails.size(); ++i) {
        run.take([&] { return upload_static_f32(*rt->arena, rt->tail_norms[i], tails[i].first->values, tails[i].second); }, at(tails[i].second));
    }
    run.take([&] { return upload_static_f32(*rt->arena, rt->ctc_head_bias, weights.ctc_head_bias.values, "ctc_head_b"); }, at("ctc_head_b"));
    const std::uint64_t half = feature_dim / 2;
    std::vector<float> timescales(half);
    for (std::uint64_t i = 0; i < half; ++i) {
        timescales[i] = static_cast<float>(std::exp(-static_cast<double>(i) * std::log(10000.0) / static_cast<double>(half - 1)));
    }
    run.take([&] { return upload_static_f32(*rt->arena, rt->inverse_timescales, timescales, "positional_inv_timescales_upload"); },
             at("positional_inv_timescales_upload"));
    return std::move(run).result(std::move(rt));
}

}  // namespace vestral::models::sensevoice
