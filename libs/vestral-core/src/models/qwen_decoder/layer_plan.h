#pragma once
// Per-layer plans of a Qwen-style decoder made from the pack's tensor index before any payload is
// read: for every tensor the contract obliges, which tensor of the pack it is, the dims it was
// checked against and the index metadata (type, size, offset) seen then. Planning is where a pack
// whose matrices are stored output-first is told to be re-packed. Also the retained-byte quotes of
// the plans, built or still to build.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ggml_runtime/checked_ops/common.h"
#include "models/qwen_decoder/decoder_contract.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::qwen_decoder {

struct QwenVectorPlan {
    std::string tensor_name;
    std::uint64_t len = 0;
    std::uint64_t size_bytes = 0, offset_bytes = 0;
    std::uint32_t ggml_type = 0;
};

// `in_dim`, `out_dim` in ggml order; the stored dims equal them for every plan built here.
struct QwenProjectionPlan {
    std::string tensor_name;
    std::uint64_t in_dim = 0, out_dim = 0;
    std::uint64_t stored_ne0 = 0, stored_ne1 = 0;
    std::uint64_t size_bytes = 0, offset_bytes = 0;
    std::uint32_t ggml_type = 0;
    bool native = true;
};

struct QwenLayerPlan {
    QwenVectorPlan attn_norm;
    QwenProjectionPlan q, k, v, o;
    QwenVectorPlan ffn_norm;
    QwenProjectionPlan gate, up, down;
    std::optional<QwenVectorPlan> q_norm, k_norm, q_bias, k_bias, v_bias;
    std::uint64_t d_model = 0, head_dim = 0;
};

struct QwenLlmTensorError {
    std::string tensor, shape, reason;
};
// "qwen3-asr llm transformer tensor '{tensor}' has invalid shape {shape}: {reason}", the text every
// family sharing the decoder shows.
std::string fmt_qwen_llm_tensor_error(const QwenLlmTensorError& error);

// One plan per layer, or the first layer's failure and no plans.
std::expected<std::vector<QwenLayerPlan>, QwenLlmTensorError> plan_whole_decoder_layers(const ggml_runtime::GgufTensorIndex& index,
                                                                                       const QwenDecoderContract& contract);

// Retained bytes: one plan record per layer and the text of every tensor name it holds.
std::expected<std::uint64_t, std::string> quote_qwen_layer_plans(const std::vector<QwenLayerPlan>& plans);
// The same for the plans a contract will produce, without the pack.
std::expected<std::uint64_t, std::string> quote_qwen_decoder_plan_names(const QwenDecoderContract& contract);

// head_dim × positions × n_kv_heads elements of one batched resident slot plane.
std::expected<std::uint64_t, ggml_runtime::GgmlCpuGraphError> resident_plane_elements(std::uint64_t a, std::uint64_t b,
                                                                                     std::uint64_t c);

}  // namespace vestral::models::qwen_decoder
