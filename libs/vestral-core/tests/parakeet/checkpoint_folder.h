/*
 * Builds on disk the small Parakeet checkpoint that conversion tests can read, starting from the
 * pack-named tensors of a Goldens set. write_folder drives the work: it translates each pack name
 * with checkpoint_name, drops the names that give an empty string, reverses the dims and writes
 * the three files. The config text comes from the caller, usually ctc_config or tdt_config, which
 * both wrap encoder_config, so a test can pass text that disagrees with the tensors. The name
 * tables are read from right to left, from pack name to checkpoint name.
 */
#pragma once
// A checkpoint folder (safetensors, config.json, tokenizer.json) of the seeded reference weights
// under their checkpoint names, as the published Parakeet checkpoints lay them out.
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "f32_safetensors.h"
#include "parakeet_fixture.h"

namespace vestral::models::parakeet::test {

// Checkpoint layer suffix -> pack layer suffix, as the published checkpoints name them.
inline constexpr std::pair<std::string_view, std::string_view> kLayerNames[] = {
    {"norm_feed_forward1.weight", "ff1.norm.weight"},   {"norm_feed_forward1.bias", "ff1.norm.bias"},
    {"feed_forward1.linear1.weight", "ff1.up.weight"},  {"feed_forward1.linear1.bias", "ff1.up.bias"},
    {"feed_forward1.linear2.weight", "ff1.down.weight"}, {"feed_forward1.linear2.bias", "ff1.down.bias"},
    {"norm_self_att.weight", "attn.norm.weight"},       {"norm_self_att.bias", "attn.norm.bias"},
    {"self_attn.q_proj.weight", "attn.q.weight"},       {"self_attn.q_proj.bias", "attn.q.bias"},
    {"self_attn.k_proj.weight", "attn.k.weight"},       {"self_attn.k_proj.bias", "attn.k.bias"},
    {"self_attn.v_proj.weight", "attn.v.weight"},       {"self_attn.v_proj.bias", "attn.v.bias"},
    {"self_attn.o_proj.weight", "attn.out.weight"},     {"self_attn.o_proj.bias", "attn.out.bias"},
    {"self_attn.relative_k_proj.weight", "attn.pos.weight"}, {"self_attn.bias_u", "attn.pos_bias_u"},
    {"self_attn.bias_v", "attn.pos_bias_v"},            {"norm_conv.weight", "conv.norm.weight"},
    {"norm_conv.bias", "conv.norm.bias"},               {"conv.pointwise_conv1.weight", "conv.pw1.weight"},
    {"conv.pointwise_conv1.bias", "conv.pw1.bias"},     {"conv.depthwise_conv.weight", "conv.dw.weight"},
    {"conv.depthwise_conv.bias", "conv.dw.bias"},       {"conv.norm.weight", "conv.bn.weight"},
    {"conv.norm.bias", "conv.bn.bias"},                 {"conv.norm.running_mean", "conv.bn.mean"},
    {"conv.norm.running_var", "conv.bn.var"},           {"conv.pointwise_conv2.weight", "conv.pw2.weight"},
    {"conv.pointwise_conv2.bias", "conv.pw2.bias"},     {"norm_feed_forward2.weight", "ff2.norm.weight"},
    {"norm_feed_forward2.bias", "ff2.norm.bias"},       {"feed_forward2.linear1.weight", "ff2.up.weight"},
    {"feed_forward2.linear1.bias", "ff2.up.bias"},      {"feed_forward2.linear2.weight", "ff2.down.weight"},
    {"feed_forward2.linear2.bias", "ff2.down.bias"},    {"norm_out.weight", "out.norm.weight"},
    {"norm_out.bias", "out.norm.bias"},
};

// Whole names rather than suffixes: these tensors exist once, so no layer number has to be cut out
// before the comparison.
inline constexpr std::pair<std::string_view, std::string_view> kOtherNames[] = {
    {"ctc_head.weight", "ctc.head.weight"},
    {"ctc_head.bias", "ctc.head.bias"},
    {"encoder_projector.weight", "enc.proj.weight"},
    {"encoder_projector.bias", "enc.proj.bias"},
    {"decoder.decoder_projector.weight", "joint.pred.weight"},
    {"decoder.decoder_projector.bias", "joint.pred.bias"},
    {"joint.head.weight", "joint.out.weight"},
    {"joint.head.bias", "joint.out.bias"},
    {"decoder.embedding.weight", "dec.embed.weight"},
};

// Returns an empty string for a pack name without a checkpoint counterpart, which write_folder
// takes as a sign to skip the tensor. The subsampling names need no table because only their
// prefix differs.
inline std::string checkpoint_name(const std::string& pack) {
    if (pack.starts_with("enc.sub.")) return "encoder.subsampling." + pack.substr(8);
    for (auto [from, to] : kOtherNames) {
        if (pack == to) return std::string(from);
    }
    if (pack.starts_with("dec.lstm.")) {
        // The layer number runs from offset 9 to the next dot, and the kind follows the last dot:
        // "dec.lstm.0.w_ih" gives layer "0" and kind "w_ih", hence "decoder.lstm.weight_ih_l0".
        const auto layer = pack.substr(9, pack.find('.', 9) - 9);
        const auto kind = pack.substr(pack.rfind('.') + 1);
        const std::string full = kind == "w_ih" ? "weight_ih" : kind == "w_hh" ? "weight_hh" : kind == "b_ih" ? "bias_ih" : "bias_hh";
        return "decoder.lstm." + full + "_l" + layer;
    }
    if (!pack.starts_with("enc.blk.")) return {};
    // Searching from offset 8 finds the dot after the layer number, so numbers of several digits
    // work: "enc.blk.10.attn.q.weight" splits into "10" and "attn.q.weight".
    const auto dot = pack.find('.', 8);
    const std::string layer = pack.substr(8, dot - 8), suffix = pack.substr(dot + 1);
    // The suffix must be compared with the pack side, since "conv.norm.weight" occurs on both
    // sides with different meanings: as a pack suffix it becomes "norm_conv.weight", while the
    // checkpoint's "conv.norm.weight" comes from "conv.bn.weight".
    for (auto [from, to] : kLayerNames) {
        if (suffix == to) return "encoder.layers." + layer + "." + std::string(from);
    }
    return {};
}

// Passing an id as skip leaves a hole in the vocabulary while the other tokens keep their ids. The
// default SIZE_MAX matches no index.
inline std::string tokenizer_json(std::size_t skip = SIZE_MAX) {
    std::string vocab;
    const auto tokens = fixture_tokens();
    for (std::size_t id = 0; id < tokens.size(); ++id) {
        if (id == skip) continue;
        // The comma depends on whether text was already written, not on the id, so skipping id 0
        // still gives valid JSON. Tokens are inserted unescaped.
        vocab += fmt::format("{}\"{}\":{}", vocab.empty() ? "" : ",", tokens[id], id);
    }
    return R"({"model":{"type":"Unigram","vocab":{)" + vocab + "}}}";
}

// Doubled braces are literal braces to fmt. The last placeholder receives either the scale_input
// member with its leading comma or nothing.
inline std::string encoder_config(bool tdt, std::uint64_t hidden = kHidden) {
    return fmt::format(R"({{"hidden_size":{},"num_hidden_layers":{},"num_attention_heads":{},"intermediate_size":{},"conv_kernel_size":{},)"
                       R"("num_mel_bins":{},"subsampling_factor":8,"subsampling_conv_channels":{},"dropout":0.1{}}})",
                       hidden, kLayers, kHeads, kFfn, kKernel, kMels, kChannels, tdt ? R"(,"scale_input":false)" : "");
}

inline std::string ctc_config() {
    return fmt::format(R"({{"model_type":"parakeet_ctc","encoder_config":{},"vocab_size":{},"pad_token_id":{}}})", encoder_config(false), kVocab, kVocab - 1);
}

// The durations are pasted in as raw JSON, so a caller can supply a malformed or unusual list as
// well as a valid one.
inline std::string tdt_config(std::string_view durations = "[0, 1, 2, 3, 4]", std::uint64_t blank = kVocab - 1, int pred_layers = 2) {
    return fmt::format(R"({{"encoder_config":{},"vocab_size":{},"blank_token_id":{},"decoder_hidden_size":{},"num_decoder_layers":{},)"
                       R"("durations":{},"max_symbols_per_step":10}})",
                       encoder_config(true), kVocab, blank, kJoint, pred_layers, durations);
}

// The reference weights under checkpoint names and shapes (pointwise kernels as [out, in, 1]).
inline void write_folder(const std::filesystem::path& dir, const Goldens& goldens, const std::string& config) {
    std::filesystem::create_directories(dir);
    std::vector<testing::CheckpointTensor> tensors;
    for (const auto& [name, t] : goldens.all()) {
        const auto ckpt = checkpoint_name(name);
        if (ckpt.empty()) continue;
        // Pack dims list the fastest-varying dimension first and safetensors shapes list it last,
        // so {in, out} becomes [out, in]. The values stay in place.
        std::vector<std::uint64_t> shape(t.dims.rbegin(), t.dims.rend());
        if (name.find(".conv.pw") != std::string::npos && name.ends_with(".weight")) shape.push_back(1);
        tensors.push_back({ckpt, shape, t.values});
    }
    // A batch-norm counter that neither name table lists, so the folder also holds a tensor
    // without a pack name.
    tensors.push_back({"encoder.layers.0.conv.norm.num_batches_tracked", {1}, {3.0f}});
    testing::write_safetensors(dir / "model.safetensors", tensors);
    testing::write_bytes(dir / "config.json", config);
    testing::write_bytes(dir / "tokenizer.json", tokenizer_json());
}

}  // namespace vestral::models::parakeet::test
