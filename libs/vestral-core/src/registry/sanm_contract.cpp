/*
 * Builds the lists of tensor names, shape rules and requirement texts that describe a SAN-M
 * encoder. The block list depends on the prefix and widths it is given, while the tail list has
 * fixed names and depends only on the model width. No tensor is read here; the lists only state
 * what shapes are expected.
 */
#include "registry/sanm_contract.h"

#include <fmt/format.h>

#include <string>

namespace vestral::registry {

std::vector<TensorShapeContract> sanm_block_contract(std::string_view prefix, const SanmBlockDims& s) {
    // Only the attention norm and the input side of the QKV projection use `w`; from there on the
    // width is `d`, so a block may take in a different width than it puts out. With input 560 and
    // d_model 512, `attn.norm.weight` has 560 entries and `attn.qkv.weight` is [560, 1536].
    const std::uint64_t w = s.input, d = s.d_model, f = s.ffn_dim;
    auto entry = [&](std::string_view suffix, TensorShapeRule rule, std::string_view requirement) {
        return TensorShapeContract{fmt::format("{}.{}", prefix, suffix), std::move(rule), std::string(requirement)};
    };
    return {
        entry("attn.norm.weight", VectorLen{w}, "pre-attention LayerNorm gamma must span the block input width"),
        entry("attn.norm.bias", VectorLen{w}, "pre-attention LayerNorm beta must span the block input width"),
        entry("attn.qkv.weight", ExactDims{{w, 3 * d}}, "fused QKV projection must be ggml [input_dim, 3*d_model]"),
        entry("attn.qkv.bias", VectorLen{3 * d}, "fused QKV bias must span 3*d_model"),
        entry("attn.out.weight", ExactDims{{d, d}}, "attention output projection must be ggml [d_model, d_model]"),
        entry("attn.out.bias", VectorLen{d}, "attention output bias must span d_model"),
        entry("attn.fsmn.weight", ExactDims{{s.fsmn_kernel, 1, d}}, "FSMN depthwise kernel must be [fsmn_kernel, 1, d_model] for the im2col conv path"),
        entry("ffn.norm.weight", VectorLen{d}, "pre-FFN LayerNorm gamma must span d_model"),
        entry("ffn.norm.bias", VectorLen{d}, "pre-FFN LayerNorm beta must span d_model"),
        entry("ffn.up.weight", ExactDims{{d, f}}, "FFN up projection must be ggml [d_model, ffn_dim]"),
        entry("ffn.up.bias", VectorLen{f}, "FFN up bias must span ffn_dim"),
        entry("ffn.down.weight", ExactDims{{f, d}}, "FFN down projection must be ggml [ffn_dim, d_model]"),
        entry("ffn.down.bias", VectorLen{d}, "FFN down bias must span d_model"),
    };
}

// These names carry no block prefix, so one set serves the whole encoder; the norms span `d`, the
// width the blocks put out.
std::vector<TensorShapeContract> sanm_tail_norm_contract(std::uint64_t d) {
    return {
        {"enc.after_norm.weight", VectorLen{d}, "encoder tail LayerNorm gamma must span d_model"},
        {"enc.after_norm.bias", VectorLen{d}, "encoder tail LayerNorm beta must span d_model"},
        {"tp.norm.weight", VectorLen{d}, "two-pass tail LayerNorm gamma must span d_model"},
        {"tp.norm.bias", VectorLen{d}, "two-pass tail LayerNorm beta must span d_model"},
    };
}

}  // namespace vestral::registry
