/*
 * Turns a checked host weight set into a runtime whose tensors live in one arena.
 * build_diarizen_runtime sizes the arena and hands filled_runtime a callback, which declares the
 * extractor, transformer layers, projections, conformer blocks and classifier in turn. Weights
 * used as stored are fetched by pack name, while gates and depthwise convolutions come from the
 * vectors already folded in DiariZenWeights. Those vectors are indexed by layer, so their order
 * must match the layer numbers in the pack names.
 */
#include "models/diarizen_segmentation/runtime/runtime.h"

#include <fmt/format.h>

#include "speaker_packs/pack_weight_arena.h"

namespace vestral::models::diarizen_segmentation {

namespace {

using speaker_packs::PackWeightArena;

WavLmLayerTensors wavlm_layer(PackWeightArena& a, const DiariZenWeights& w, std::size_t l) {
    const std::string p = fmt::format("dz.tr.layers.{}", l);
    const auto& heads = w.config.remaining_heads[l];
    WavLmLayerTensors out;
    out.layer = nn::published_wav2vec2_layer(p, !heads.empty(), [&](const std::string& name) { return a.published(name); });
    // A pruned layer stops here with null gate pointers and an empty head list. Its entry in
    // w.gates is an empty placeholder, so there would be no values to declare.
    if (heads.empty()) return out;
    const FoldedGate& gate = w.gates[l];
    // Dimensions are listed innermost first, so {head_dim, 2} is the layout fold_gate writes:
    // head_dim values for the first half, then head_dim for the second.
    out.gate_weight = a.place().declare({w.config.head_dim, 2}, gate.weight, "diarizen_gate");
    out.gate_bias = a.place().declare({2}, gate.bias, "diarizen_gate_bias");
    out.gate_const = a.place().declare({1, w.config.total_heads}, a.values(p + ".attention.gru_rel_pos_const"), "diarizen_gate_const");
    for (std::uint64_t h : heads) out.heads.push_back(static_cast<std::int32_t>(h));
    return out;
}

nn::ConformerBlockWeights conformer_layer(PackWeightArena& a, const DiariZenWeights& w, std::uint64_t c) {
    const std::string p = fmt::format("dz.cf.{}", c);
    nn::ConformerBlockWeights x{};
    std::tie(x.ff1_norm_weight, x.ff1_norm_bias) = a.biased(p + ".ffn1.ln_norm");
    std::tie(x.ff1_up_weight, x.ff1_up_bias) = a.biased(p + ".ffn1.w_1");
    std::tie(x.ff1_down_weight, x.ff1_down_bias) = a.biased(p + ".ffn1.w_2");
    std::tie(x.attn_norm_weight, x.attn_norm_bias) = a.biased(p + ".mha.ln_norm");
    std::tie(x.attn_q_weight, x.attn_q_bias) = a.biased(p + ".mha.mha.linearQ");
    std::tie(x.attn_k_weight, x.attn_k_bias) = a.biased(p + ".mha.mha.linearK");
    std::tie(x.attn_v_weight, x.attn_v_bias) = a.biased(p + ".mha.mha.linearV");
    std::tie(x.attn_out_weight, x.attn_out_bias) = a.biased(p + ".mha.mha.linearO");
    std::tie(x.conv_norm_weight, x.conv_norm_bias) = a.biased(p + ".conv.ln_norm");
    std::tie(x.conv_pw1_weight, x.conv_pw1_bias) = a.biased(p + ".conv.pointwise_conv1");
    const std::uint64_t d = w.head.model_width;
    // The folded kernel and bias replace the pack's depthwise_conv and bn_norm tensors, so the
    // graph must not normalise again after this convolution. The innermost dimension is the
    // kernel, matching the c * kernel + k order of fold_depthwise.
    x.conv_dw_weight = a.place().declare({w.head.conv_kernel, d}, w.depthwise[c].weight, "diarizen_depthwise");
    x.conv_dw_bias = a.place().declare({d}, w.depthwise[c].bias, "diarizen_depthwise_bias");
    std::tie(x.conv_pw2_weight, x.conv_pw2_bias) = a.biased(p + ".conv.pointwise_conv2");
    std::tie(x.ff2_norm_weight, x.ff2_norm_bias) = a.biased(p + ".ffn2.ln_norm");
    std::tie(x.ff2_up_weight, x.ff2_up_bias) = a.biased(p + ".ffn2.w_1");
    std::tie(x.ff2_down_weight, x.ff2_down_bias) = a.biased(p + ".ffn2.w_2");
    std::tie(x.out_norm_weight, x.out_norm_bias) = a.biased(p + ".ln_norm");
    return x;
}

}  // namespace

std::expected<std::unique_ptr<DiariZenRuntime>, std::string> build_diarizen_runtime(const DiariZenWeights& w) {
    const speaker_packs::WavLmConfig& c = w.config;
    const speaker_packs::DiariZenHeadGeometry& h = w.head;
    // Beyond the pack's own tensors this leaves room for one kernel per positional group, three
    // gate tensors per transformer layer and the two constants. Pruned layers declare no gate
    // tensors, so their share stays unused. A new tensor declared in the callback needs to be
    // counted here.
    const std::uint64_t tensors = w.tensors.size() + h.positional_groups + 3 * c.ffn_dims.size() + 2;
    return speaker_packs::filled_runtime<DiariZenRuntime>(tensors, w.tensors, "diarizen_weight", [&](PackWeightArena& a, DiariZenRuntime& rt) {
        rt.weights = &w;
        for (std::size_t i = 0; i < c.conv_channels.size(); ++i) {
            const std::string p = fmt::format("dz.fe.conv_layers.{}", i);
            nn::Wav2Vec2ExtractorLayer layer;
            layer.kernel = a.published(p + ".conv.weight");
            std::tie(layer.norm_w, layer.norm_b) = a.biased(p + ".layer_norm");
            rt.extractor.push_back(layer);
        }
        rt.dummy_weight = a.published("dz.fe.dummy_weight");
        std::tie(rt.projection_norm_w, rt.projection_norm_b) = a.biased("dz.fp.layer_norm");
        std::tie(rt.projection_w, rt.projection_b) = a.biased("dz.fp.projection");
        // The positional kernel [H, H/G, K] (outermost first) split into its G groups of H/G rows.
        const auto& positional = a.values("dz.tr.pos_conv_embed.conv.weight");
        // With H = 8, G = 2 and K = 3, per is 4 and group_values is 4 * 4 * 3 = 48, so group 1
        // takes values 48 to 95 of the 96.
        const std::uint64_t per = c.hidden_size / h.positional_groups, group_values = per * per * h.positional_kernel;
        for (std::uint64_t g = 0; g < h.positional_groups; ++g) {
            rt.positional.group_kernels.push_back(
                a.place().declare({h.positional_kernel, per, per}, std::span(positional).subspan(g * group_values, group_values), "diarizen_positional"));
        }
        rt.positional.bias = a.published("dz.tr.pos_conv_embed.conv.bias");
        for (std::size_t l = 0; l < c.ffn_dims.size(); ++l) rt.layers.push_back(wavlm_layer(a, w, l));
        // These stay host floats instead of becoming an arena tensor.
        rt.layer_weights = a.values("weight_sum.weight");
        std::tie(rt.proj_w, rt.proj_b) = a.biased("proj");
        std::tie(rt.lnorm_w, rt.lnorm_b) = a.biased("lnorm");
        for (std::uint64_t i = 0; i < h.conformer_layers; ++i) rt.conformer.push_back(conformer_layer(a, w, i));
        std::tie(rt.classifier_w, rt.classifier_b) = a.biased("classifier");
        rt.one = a.owned({1}, {1.0f}, "diarizen_one");
        rt.two = a.owned({1}, {2.0f}, "diarizen_two");
    });
}

}  // namespace vestral::models::diarizen_segmentation
