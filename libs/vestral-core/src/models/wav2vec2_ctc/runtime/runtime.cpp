#include "models/wav2vec2_ctc/runtime/runtime.h"

#include <fmt/format.h>

#include <algorithm>

#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"
#include "packs/gguf_tensor_data.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::wav2vec2_ctc {

using namespace ggml_runtime;

namespace {

using EK = Wav2Vec2CtcEncoderError::Kind;

Wav2Vec2CtcEncoderError graph_failure(std::string label, const GgmlCpuGraphError& e) { return {EK::Graph, std::move(label), e.to_string()}; }

// The positional kernels [K, H/G, H] read from the pack and cut into one [K, H/G, H/G] per group.
std::expected<void, Wav2Vec2CtcEncoderError> place_positional(Wav2Vec2CtcRuntime& rt, const RuntimeSource& source) {
    const Wav2Vec2CtcRuntimeConfig& c = rt.config;
    const std::uint64_t groups = c.num_conv_pos_embedding_groups, per = c.hidden_size / groups, k = c.num_conv_pos_embeddings;
    auto reader = open_gguf_tensor_reader(source);
    if (!reader) return std::unexpected(Wav2Vec2CtcEncoderError{EK::Execution, {}, fmt::format("wav2vec2-ctc encoder weight read failed: {}", reader.error().to_string())});
    auto arena = create_static_tensor_arena_context(*rt.runner, graph_context_bytes(groups * c.pos_conv_depth + 8));
    if (!arena) return std::unexpected(graph_failure("static_tensor_arena", arena.error()));
    rt.arena.emplace(std::move(*arena));
    std::vector<std::vector<float>> kernels;
    for (std::uint64_t i = 0; i < c.pos_conv_depth; ++i) {
        const std::string name = c.pos_conv_depth == 1 ? std::string("enc.posconv.weight") : fmt::format("enc.posconv.{}.weight", i);
        auto t = read_named_gguf_tensor(*reader, name);
        if (!t) return std::unexpected(Wav2Vec2CtcEncoderError{EK::Execution, {}, fmt::format("wav2vec2-ctc encoder weight read failed: {}", t.error().to_string())});
        if (t->values.size() != k * per * c.hidden_size) {
            return std::unexpected(Wav2Vec2CtcEncoderError{EK::Execution, {}, fmt::format("wav2vec2-ctc encoder tensor '{}' has {} elements, expected {}", name,
                                                                                          t->values.size(), k * per * c.hidden_size)});
        }
        PositionalConvHandles handles;
        for (std::uint64_t group = 0; group < groups; ++group) {
            auto kernel = arena_new_tensor_3d(*rt.arena, GGML_TYPE_F16, k, per, per, "posconv_kernel");
            if (!kernel) return std::unexpected(graph_failure("posconv_kernel", kernel.error()));
            handles.group_kernels.push_back(*kernel);
            // Output channels are the outermost dimension: a group's are one contiguous run.
            kernels.emplace_back(t->values.begin() + group * k * per * per, t->values.begin() + (group + 1) * k * per * per);
        }
        rt.positional.push_back(std::move(handles));
    }
    std::size_t next = 0;
    for (const PositionalConvHandles& handles : rt.positional) {
        for (ggml_tensor* kernel : handles.group_kernels) {
            if (auto ok = upload_static_f32_as_f16(*rt.arena, kernel, kernels[next++], "posconv_kernel"); !ok) {
                return std::unexpected(graph_failure("posconv_kernel", ok.error()));
            }
        }
    }
    return {};
}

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

std::expected<std::unique_ptr<Wav2Vec2CtcRuntime>, Wav2Vec2CtcEncoderError> build_wav2vec2_ctc_runtime(const Wav2Vec2CtcRuntimeConfig& config,
                                                                                                    const RuntimeSource& source,
                                                                                                    GraphBackendKind placement) {
    auto rt = std::make_unique<Wav2Vec2CtcRuntime>();
    rt->config = config;
    GraphRunnerOptions options = resolved_runner_options(placement, {});
    options.node_capacity = std::max(options.node_capacity, wav2vec2_node_capacity(config.n_layers));
    graph_context_bytes_stored(options, options.node_capacity);
    auto runner = init_graph_runner_backend(options);
    if (!runner) return std::unexpected(graph_failure("runner_init", runner.error()));
    rt->runner.emplace(std::move(*runner));
    auto loaded = load_gguf_weights_to_backend(*rt->runner, source);
    if (!loaded) return std::unexpected(graph_failure("load_gguf_weight_context", loaded.error()));
    rt->loaded = std::move(*loaded);
    if (auto ok = place_positional(*rt, source); !ok) return std::unexpected(ok.error());

    const LoadedWeightSet& weights = *rt->loaded;
    std::optional<std::string> missing;
    auto bind = [&](const std::string& name) -> ggml_tensor* {
        ggml_tensor* t = weights.find(name);
        if (!t && !missing) missing = name;
        return t;
    };
    auto maybe = [&](const std::string& name) { return weights.find(name); };
    for (std::uint64_t j = 0; j < kExtractorLayers; ++j) {
        const std::string p = fmt::format("enc.fe.{}.", j);
        rt->extractor.push_back({bind(p + "conv.weight"), maybe(p + "conv.bias"), maybe(p + "gn.weight"), maybe(p + "gn.bias")});
    }
    rt->fp_norm_w = bind("enc.fp.norm.weight");
    rt->fp_norm_b = bind("enc.fp.norm.bias");
    rt->fp_proj_w = bind("enc.fp.proj.weight");
    rt->fp_proj_b = bind("enc.fp.proj.bias");
    rt->enc_norm_w = bind("enc.norm.weight");
    rt->enc_norm_b = bind("enc.norm.bias");
    for (std::size_t i = 0; i < rt->positional.size(); ++i) {
        rt->positional[i].bias = bind(config.pos_conv_depth == 1 ? std::string("enc.posconv.bias") : fmt::format("enc.posconv.{}.bias", i));
    }
    for (std::uint64_t i = 0; i < config.n_layers; ++i) {
        const std::string p = fmt::format("enc.blk.{}.", i);
        rt->layers.push_back({bind(p + "attn.q.weight"), bind(p + "attn.q.bias"), bind(p + "attn.k.weight"), bind(p + "attn.k.bias"),
                              bind(p + "attn.v.weight"), bind(p + "attn.v.bias"), bind(p + "attn.out.weight"), bind(p + "attn.out.bias"),
                              bind(p + "attn.norm.weight"), bind(p + "attn.norm.bias"), bind(p + "ffn.up.weight"), bind(p + "ffn.up.bias"),
                              bind(p + "ffn.down.weight"), bind(p + "ffn.down.bias"), bind(p + "final.norm.weight"), bind(p + "final.norm.bias")});
    }
    rt->head_w = bind("ctc.head.weight");
    rt->head_b = bind("ctc.head.bias");
    if (missing) {
        return std::unexpected(Wav2Vec2CtcEncoderError{EK::Execution, {}, fmt::format("tensor '{}' could not be bound zero-copy from the runtime pack", *missing)});
    }
    if (rt->head_w->ne[1] != static_cast<std::int64_t>(config.vocab_size)) {
        return std::unexpected(Wav2Vec2CtcEncoderError{EK::Shape, {}, fmt::format("ctc head has {} outputs, expected vocab_size {}", rt->head_w->ne[1], config.vocab_size)});
    }
    return rt;
}

}  // namespace vestral::models::wav2vec2_ctc
