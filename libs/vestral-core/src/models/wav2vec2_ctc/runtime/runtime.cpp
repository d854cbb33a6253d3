/*
 * Builds the encoder's tensor handles on one graph runner and weighs the lists that hold them.
 * Large matrices are bound by name from the loaded weight set, while biases, norms and convolution
 * kernels are declared in a static arena and filled by one upload at the end. The order is runner,
 * arena, declarations, upload, because each step uses what the one before it made. Most steps
 * report into one shared failure holder, so the build reads as straight code and hands out either
 * the finished runtime or the failure.
 */
#include "models/wav2vec2_ctc/runtime/runtime.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <tuple>

#include "common/first_failure.h"
#include "common/retained_bytes.h"
#include "execution/weight_placement.h"
#include "ggml_runtime/runner_options.h"

namespace vestral::models::wav2vec2_ctc {

using namespace ggml_runtime;

// The label is printed for Graph only, as the other two factories leave it empty.
std::string Wav2Vec2CtcEncoderError::to_string() const {
    switch (kind) {
        case Kind::Graph: return fmt::format("wav2vec2-ctc encoder graph build failed at '{}': {}", label, message);
        case Kind::Execution: return fmt::format("wav2vec2-ctc encoder graph execution failed: {}", message);
        case Kind::Shape: return fmt::format("wav2vec2-ctc encoder shape error: {}", message);
    }
    // Reached only by a kind outside the enum, since the switch returns for all three values.
    return {};
}

std::expected<std::unique_ptr<Wav2Vec2CtcRuntime>, Wav2Vec2CtcEncoderError> build_wav2vec2_ctc_runtime(const Wav2Vec2HostWeights& host,
                                                                                                    const Wav2Vec2CtcRuntimeConfig& config,
                                                                                                    const RuntimeSource& source,
                                                                                                    GraphBackendKind placement) {
    auto rt = std::make_unique<Wav2Vec2CtcRuntime>();
    rt->config = config;
    GraphRunnerOptions options = resolved_runner_options(placement, {});
    // Nodes the encoder graph may need.
    options.node_capacity = std::max<std::uint64_t>({options.node_capacity, 4096, 2048 + 256 * config.n_layers});
    // Takes the capacity just raised, so it has to come after it. With 12 layers the formula gives
    // 2048 + 256 * 12 = 5120 nodes; up to 8 layers the floor of 4096 is at least as large.
    graph_context_bytes_stored(options, options.node_capacity);
    FirstFailure<Wav2Vec2CtcEncoderError> run;
    open_weight_runner(run, rt->runner, rt->loaded, options, &source, &Wav2Vec2CtcEncoderError::graph_build);

    // The max keeps a group count of zero from dividing by zero. With a hidden size of 768 and 16
    // groups, per is 48 channels.
    const std::uint64_t groups = config.num_conv_pos_embedding_groups, per = config.hidden_size / std::max<std::uint64_t>(groups, 1);
    // Counts the tensors declared below, not the bound matrices: ten per encoder layer (the
    // non-null labels in kLayerLabels), one kernel per group plus a bias for each positional
    // layer, and six single ones (two feature projection norms, its bias, two encoder norms, the
    // head bias). With 12 layers and one positional layer of 16 groups that is 120 + 17 + 6 = 143
    // before the extractor. A new declared tensor must be added here too, as the arena's size
    // comes from this count.
    std::uint64_t tensors = 10 * config.n_layers + (groups + 1) * host.pos_conv.size() + 6;
    for (const HostFeatureExtractorLayer& l : host.feature_extractor) tensors += 1 + l.conv_bias.has_value() + l.norm_weight.has_value() + l.norm_bias.has_value();
    run.put(rt->arena, [&] { return create_static_tensor_arena_context(*rt->runner, graph_context_bytes(tensors)); }, labelled(&Wav2Vec2CtcEncoderError::graph_build, "static_tensor_arena"));
    // The placement below dereferences the arena, so a failure up to here has to leave now.
    if (!run) return std::move(run).failure();

    WeightPlacement<Wav2Vec2CtcEncoderError> place(run, *rt->arena, rt->loaded.get(), false, "dropped");
    auto vector = [&](const NamedHostTensor& t, const char* label, const char* upload_label = nullptr) {
        return place.declare(t.name, t.dims, t.values, label, false, upload_label);
    };
    // An absent optional tensor becomes a null handle in the extractor layer and takes no place in
    // the arena, matching the has_value() terms in the count.
    auto optional_vector = [&](const std::optional<NamedHostTensor>& t, const char* label) { return t ? vector(*t, label) : nullptr; };
    rt->extractor.reserve(host.feature_extractor.size());
    for (const HostFeatureExtractorLayer& l : host.feature_extractor) {
        const NamedHostTensor& k = l.conv_weight;
        if (k.dims.size() != 3) place.fail(Wav2Vec2CtcEncoderError::shape(fmt::format("f16 conv '{}' rank {}", k.name, k.dims)));
        ggml_tensor* kernel = place.declare(k.name, k.dims, k.values, "fe_conv", true);
        rt->extractor.push_back({kernel, optional_vector(l.conv_bias, "fe_conv_b"), optional_vector(l.norm_weight, "fe_gn_w"), optional_vector(l.norm_bias, "fe_gn_b")});
    }
    rt->fp_norm_w = vector(host.fp_norm_weight, "fp_norm_w");
    rt->fp_norm_b = vector(host.fp_norm_bias, "fp_norm_b");
    rt->fp_proj_w = place.bind(host.fp_proj_weight.name);
    rt->fp_proj_b = vector(host.fp_proj_bias, "fp_proj_b");
    rt->positional.reserve(host.pos_conv.size());
    // The number of values in one group's kernel. With k = 128 and per = 48 it is 128 * 48 * 48 =
    // 294912, and 16 groups make up the full 4718592.
    const std::uint64_t k = config.num_conv_pos_embeddings, group_values = k * per * per;
    for (const HostPositionalConvLayer& l : host.pos_conv) {
        const std::uint64_t expected = k * per * config.hidden_size;
        // Checked before any slice is taken: the slices reach groups * group_values, which is
        // never more than k * per * hidden_size because per is rounded down. A shorter tensor
        // would make subspan run past its end.
        if (l.weight.values.size() != expected) {
            return std::unexpected(Wav2Vec2CtcEncoderError::execution(
                fmt::format("wav2vec2-ctc encoder tensor '{}' has {} elements, expected {}", l.weight.name, l.weight.values.size(), expected)));
        }
        // Output channels are the kernel's outermost dimension, so a group's run is contiguous.
        nn::Wav2Vec2PositionalConv& handles = rt->positional.emplace_back();
        const std::uint64_t dims[] = {k, per, per};
        for (std::uint64_t g = 0; g < groups; ++g) {
            // Group g takes the run starting at g * group_values, so group 1 starts at 294912 in
            // the example above. The kernels are pushed in group order, and all of them carry the
            // name of the one source tensor.
            handles.group_kernels.push_back(place.declare(l.weight.name, dims, std::span(l.weight.values).subspan(g * group_values, group_values), "posconv_w", true));
        }
        handles.bias = vector(l.bias, "posconv_b");
    }
    rt->enc_norm_w = vector(host.enc_norm_weight, "enc_norm_w");
    rt->enc_norm_b = vector(host.enc_norm_bias, "enc_norm_b");
    // A null entry marks a matrix to bind from the pack; a label marks a small tensor to copy into
    // the arena. Slot 0 is bound, for example, and slot 1 is declared as "q_b". The positions
    // follow HostEncoderLayer::tensors, whose released slots have no values to copy.
    static constexpr const char* kLayerLabels[16] = {nullptr, "q_b", nullptr, "k_b", nullptr, "v_b", nullptr, "out_b", "attn_norm_w", "attn_norm_b",
                                                     nullptr, "ffn_up_b", nullptr, "ffn_down_b", "final_norm_w", "final_norm_b"};
    rt->layers.reserve(host.layers.size());
    for (const HostEncoderLayer& l : host.layers) {
        ggml_tensor* h[16];
        for (std::size_t i = 0; i < 16; ++i) h[i] = kLayerLabels[i] ? vector(l.tensors[i], kLayerLabels[i], "layer_weight") : place.bind(l.tensors[i].name);
        // The handles are passed by position and all have the same pointer type, so a change of
        // order in the host array or in the layer struct would still compile and mix up weights.
        rt->layers.push_back({h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[10], h[11], h[12], h[13], h[14], h[15]});
    }
    rt->head_w = place.bind(host.ctc_head_weight.name);
    rt->head_b = vector(host.ctc_head_bias, "ctc_head_b");
    // The first upload gives the whole arena its storage, so every tensor exists by now.
    place.upload_queued();
    // run is tested first so that head_w is not dereferenced after a failed bind. ggml puts the
    // input width in ne[0], which leaves the number of outputs in ne[1].
    if (run && rt->head_w->ne[1] != static_cast<std::int64_t>(config.vocab_size)) {
        run.fail(Wav2Vec2CtcEncoderError::shape(fmt::format("ctc head has {} outputs, expected vocab_size {}", rt->head_w->ne[1], config.vocab_size)));
    }
    return std::move(run).result(std::move(rt));
}

// Uses capacity rather than size, as reserved but unfilled slots are held too. The build reserves
// each list to its layer count before filling it, so pushes don't grow it further.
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
