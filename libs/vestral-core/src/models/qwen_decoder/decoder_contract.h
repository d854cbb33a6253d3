#pragma once
// The description a family gives of its Qwen-style language-model decoder (geometry, per-layer
// tensor names, tail names, Qwen3 or Qwen2 flavour), validated once, and the ordered tensor
// obligations a pack must meet for it. Pure checks over numbers and names; failures are texts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/tensor_shape_contract.h"

namespace vestral::models::qwen_decoder {

struct QwenDecoderContractGeometry {
    std::uint64_t n_layers = 0, d_model = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, ffn_dim = 0, vocab_size = 0;
};

// Qwen3: per-head RMSNorm on queries and keys, no projection biases. Qwen2: biases on the query,
// key and value projections, no QK-norm.
enum class QwenDecoderFamily : std::uint8_t { Qwen3 = 0, Qwen2 = 1 };

struct QwenDecoderOptions {
    bool qk_norm = false;
    bool qkv_bias = false;
};
QwenDecoderOptions qwen_decoder_options(QwenDecoderFamily family);

struct QwenLayerNameSet {
    std::string attn_norm_name, q_name, k_name, v_name, o_name, ffn_norm_name, gate_name, up_name, down_name;
    std::optional<std::string> q_norm_name, k_norm_name, q_bias_name, k_bias_name, v_bias_name;
};
using QwenLayerNamesFn = QwenLayerNameSet (*)(std::uint64_t layer);

struct QwenTailNames {
    std::string_view output_norm;
    std::string_view token_embd;
    std::optional<std::string_view> output_weight;  // absent: the output matrix is the token embedding
};

// Obtained only from `build_qwen_decoder_contract`; a small value that owns nothing.
struct QwenDecoderContract {
    QwenDecoderContractGeometry geometry;
    QwenLayerNamesFn layer_names = nullptr;
    QwenTailNames tail_names;
    QwenDecoderFamily family = QwenDecoderFamily::Qwen3;
};

using TensorObligation = registry::TensorShapeContract;

// The number of obligations; `tail_count` is 3 for an untied output, else 2.
std::expected<std::uint64_t, std::string> plan_qwen_decoder_obligations(const QwenDecoderContractGeometry& geometry,
                                                                        QwenDecoderFamily family, std::uint64_t tail_count);
std::expected<QwenDecoderContract, std::string> build_qwen_decoder_contract(const QwenDecoderContractGeometry& geometry,
                                                                            QwenLayerNamesFn layer_names, QwenTailNames tail_names,
                                                                            QwenDecoderFamily family);

std::expected<std::vector<TensorObligation>, std::string> qwen_decoder_layer_obligations(const QwenDecoderContractGeometry& geometry,
                                                                                        QwenDecoderOptions options,
                                                                                        const QwenLayerNameSet& names);
// The obligations of one layer of the contract, by index.
std::expected<std::vector<TensorObligation>, std::string> qwen_decoder_layer_obligations_at(const QwenDecoderContract& contract,
                                                                                           std::uint64_t layer_index);
std::expected<std::vector<TensorObligation>, std::string> qwen_decoder_tail_obligations(const QwenDecoderContractGeometry& geometry,
                                                                                       const QwenTailNames& tail_names);
// Layer-major: every obligation of layer 0, then layer 1, ..., then the tail.
std::expected<std::vector<TensorObligation>, std::string> qwen_decoder_contract_obligations(const QwenDecoderContract& contract);

}  // namespace vestral::models::qwen_decoder
