#include "models/wav2vec2_ctc/runtime/runtime.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <tuple>
#include <variant>

#include "common/first_failure.h"
#include "common/retained_bytes.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"

namespace vestral::models::wav2vec2_ctc {

using namespace ggml_runtime;

namespace {

using EK = Wav2Vec2CtcEncoderError::Kind;

Wav2Vec2CtcEncoderError graph_failure(std::string label, const GgmlCpuGraphError& e) { return {EK::Graph, std::move(label), e.to_string()}; }

// Creates the arena's tensors from the host records, in the build's order, and uploads their values
// once every tensor exists (the first upload allocates the arena's storage).
class ArenaFill {
public:
    explicit ArenaFill(StaticTensorArena& arena) : arena_(arena) {}

    ggml_tensor* kernel(const NamedHostTensor& t, const char* label) {
        if (failed()) return nullptr;
        if (t.dims.size() != 3) return fail(Wav2Vec2CtcEncoderError{EK::Shape, {}, fmt::format("f16 conv '{}' rank {}", t.name, t.dims)});
        auto made = arena_new_tensor_3d_f16(arena_, t.dims[0], t.dims[1], t.dims[2], label);
        if (!made) return fail(graph_failure(label, made.error()));
        pending_.push_back({*made, t.values, label, true});
        return *made;
    }
    // A positional kernel's group (its values checked to hold every group): output channels are the
    // outermost dimension, so a group's run is contiguous.
    ggml_tensor* group_kernel(const NamedHostTensor& t, std::uint64_t k, std::uint64_t per, std::uint64_t group, const char* label) {
        if (failed()) return nullptr;
        const std::uint64_t size = k * per * per;
        auto made = arena_new_tensor_3d_f16(arena_, k, per, per, label);
        if (!made) return fail(graph_failure(label, made.error()));
        pending_.push_back({*made, std::span<const float>(t.values).subspan(group * size, size), label, true});
        return *made;
    }
    ggml_tensor* vector(const NamedHostTensor& t, const char* label, const char* upload_label = nullptr) {
        if (failed()) return nullptr;
        auto made = arena_new_tensor_nd_f32(arena_, t.dims, t.values.size(), label, false);
        if (!made) return fail(graph_failure(label, made.error()));
        if (std::holds_alternative<ArenaUnsupported>(*made)) {
            return fail(Wav2Vec2CtcEncoderError{EK::Shape, {}, fmt::format("tensor '{}' has unsupported rank {}", t.name, t.dims)});
        }
        ggml_tensor* tensor = std::get<ggml_tensor*>(*made);
        pending_.push_back({tensor, t.values, upload_label ? upload_label : label, false});
        return tensor;
    }
    ggml_tensor* optional_vector(const std::optional<NamedHostTensor>& t, const char* label) { return t ? vector(*t, label) : nullptr; }

    std::expected<void, Wav2Vec2CtcEncoderError> upload() {
        for (const Pending& p : pending_) {
            run_.take([&] { return p.f16 ? upload_static_f32_as_f16(arena_, p.tensor, p.values, p.label) : upload_static_f32(arena_, p.tensor, p.values, p.label); },
                      labelled(&graph_failure, p.label));
        }
        return std::move(run_).status();
    }

private:
    struct Pending {
        ggml_tensor* tensor;
        std::span<const float> values;
        const char* label;
        bool f16;
    };
    bool failed() const { return !run_; }
    ggml_tensor* fail(Wav2Vec2CtcEncoderError e) {
        run_.fail(std::move(e));
        return nullptr;
    }
    StaticTensorArena& arena_;
    std::vector<Pending> pending_;
    FirstFailure<Wav2Vec2CtcEncoderError> run_;
};

}  // namespace

std::string Wav2Vec2CtcEncoderError::to_string() const {
    switch (kind) {
        case EK::Graph: return fmt::format("wav2vec2-ctc encoder graph build failed at '{}': {}", label, message);
        case EK::Execution: return fmt::format("wav2vec2-ctc encoder graph execution failed: {}", message);
        case EK::Shape: return fmt::format("wav2vec2-ctc encoder shape error: {}", message);
    }
    return {};
}

std::uint64_t wav2vec2_node_capacity(std::uint64_t layers) { return std::max<std::uint64_t>(4096, 2048 + 256 * layers); }

std::expected<std::unique_ptr<Wav2Vec2CtcRuntime>, Wav2Vec2CtcEncoderError> build_wav2vec2_ctc_runtime(const Wav2Vec2HostWeights& host,
                                                                                                    const Wav2Vec2CtcRuntimeConfig& config,
                                                                                                    const RuntimeSource& source,
                                                                                                    GraphBackendKind placement) {
    auto rt = std::make_unique<Wav2Vec2CtcRuntime>();
    rt->config = config;
    GraphRunnerOptions options = resolved_runner_options(placement, {});
    options.node_capacity = std::max(options.node_capacity, wav2vec2_node_capacity(config.n_layers));
    graph_context_bytes_stored(options, options.node_capacity);
    FirstFailure<Wav2Vec2CtcEncoderError> run;
    run.put(rt->runner, [&] { return init_graph_runner_backend(options); }, labelled(&graph_failure, "runner_init"));
    rt->loaded = run.take([&] { return load_gguf_weights_to_backend(*rt->runner, source); }, labelled(&graph_failure, "load_gguf_weight_context"));

    const std::uint64_t groups = config.num_conv_pos_embedding_groups, per = config.hidden_size / std::max<std::uint64_t>(groups, 1);
    std::uint64_t tensors = 10 * config.n_layers + (groups + 1) * host.pos_conv.size() + 6;
    for (const HostFeatureExtractorLayer& l : host.feature_extractor) tensors += 1 + l.conv_bias.has_value() + l.norm_weight.has_value() + l.norm_bias.has_value();
    run.put(rt->arena, [&] { return create_static_tensor_arena_context(*rt->runner, graph_context_bytes(tensors)); }, labelled(&graph_failure, "static_tensor_arena"));
    if (!run) return std::move(run).failure();

    std::optional<std::string> unbound;
    auto bind = [&](const NamedHostTensor& t) -> ggml_tensor* {
        ggml_tensor* found = rt->loaded->find(t.name);
        if (!found && !unbound) unbound = t.name;
        return found;
    };
    ArenaFill fill(*rt->arena);
    rt->extractor.reserve(host.feature_extractor.size());
    for (const HostFeatureExtractorLayer& l : host.feature_extractor) {
        ggml_tensor* kernel = fill.kernel(l.conv_weight, "fe_conv");
        rt->extractor.push_back({kernel, fill.optional_vector(l.conv_bias, "fe_conv_b"), fill.optional_vector(l.norm_weight, "fe_gn_w"),
                                 fill.optional_vector(l.norm_bias, "fe_gn_b")});
    }
    rt->fp_norm_w = fill.vector(host.fp_norm_weight, "fp_norm_w");
    rt->fp_norm_b = fill.vector(host.fp_norm_bias, "fp_norm_b");
    rt->fp_proj_w = bind(host.fp_proj_weight);
    rt->fp_proj_b = fill.vector(host.fp_proj_bias, "fp_proj_b");
    rt->positional.reserve(host.pos_conv.size());
    for (const HostPositionalConvLayer& l : host.pos_conv) {
        const std::uint64_t expected = config.num_conv_pos_embeddings * per * config.hidden_size;
        if (l.weight.values.size() != expected) {
            return std::unexpected(Wav2Vec2CtcEncoderError{EK::Execution, {}, fmt::format("wav2vec2-ctc encoder tensor '{}' has {} elements, expected {}",
                                                                                          l.weight.name, l.weight.values.size(), expected)});
        }
        nn::Wav2Vec2PositionalConv& handles = rt->positional.emplace_back();
        for (std::uint64_t g = 0; g < groups; ++g) handles.group_kernels.push_back(fill.group_kernel(l.weight, config.num_conv_pos_embeddings, per, g, "posconv_w"));
        handles.bias = fill.vector(l.bias, "posconv_b");
    }
    rt->enc_norm_w = fill.vector(host.enc_norm_weight, "enc_norm_w");
    rt->enc_norm_b = fill.vector(host.enc_norm_bias, "enc_norm_b");
    static constexpr const char* kLayerLabels[16] = {nullptr, "q_b", nullptr, "k_b", nullptr, "v_b", nullptr, "out_b", "attn_norm_w", "attn_norm_b",
                                                     nullptr, "ffn_up_b", nullptr, "ffn_down_b", "final_norm_w", "final_norm_b"};
    rt->layers.reserve(host.layers.size());
    for (const HostEncoderLayer& l : host.layers) {
        ggml_tensor* h[16];
        for (std::size_t i = 0; i < 16; ++i) h[i] = kLayerLabels[i] ? fill.vector(l.tensors[i], kLayerLabels[i], "layer_weight") : bind(l.tensors[i]);
        rt->layers.push_back({h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[10], h[11], h[12], h[13], h[14], h[15]});
    }
    rt->head_w = bind(host.ctc_head_weight);
    rt->head_b = fill.vector(host.ctc_head_bias, "ctc_head_b");
    if (unbound) {
        run.fail(Wav2Vec2CtcEncoderError{EK::Shape, {}, fmt::format("2-D linear '{}' could not be bound zero-copy from the runtime pack (loaded weight "
                                                                    "context missing or tensor absent); host payload was dropped",
                                                                    *unbound)});
    }
    run.take([&] { return fill.upload(); });
    if (run && rt->head_w->ne[1] != static_cast<std::int64_t>(config.vocab_size)) {
        run.fail(Wav2Vec2CtcEncoderError{EK::Shape, {}, fmt::format("ctc head has {} outputs, expected vocab_size {}", rt->head_w->ne[1], config.vocab_size)});
    }
    return std::move(run).result(std::move(rt));
}

std::expected<std::uint64_t, std::string> measure_wav2vec2_graph_handle_bytes(const Wav2Vec2CtcRuntime& rt) {
    const std::tuple<std::uint64_t, std::uint64_t, const char*> lists[] = {
        {rt.extractor.capacity(), sizeof(nn::Wav2Vec2ExtractorLayer), "wav2vec2-ctc graph feature extractor handles"},
        {rt.positional.capacity(), sizeof(nn::Wav2Vec2PositionalConv), "wav2vec2-ctc graph positional convolution handles"},
        {rt.layers.capacity(), sizeof(nn::Wav2Vec2LayerWeights), "wav2vec2-ctc graph layer handles"}};
    RetainedByteTally tally;
    for (auto [count, size, label] : lists) tally.add_capacity(label, count, size);
    return tally.total();
}

}  // namespace vestral::models::wav2vec2_ctc
