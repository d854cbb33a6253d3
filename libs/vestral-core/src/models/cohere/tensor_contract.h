#pragma once
// The tensor names of a Cohere Transcribe pack, the contract its tensor index must meet for the
// pack's hyperparameters, and the check tying the architecture's declared block stacks to them.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arch/architecture_descriptor.h"
#include "models/cohere/hyperparameters.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "registry/block_stack_error.h"
#include "registry/tensor_shape_contract.h"

namespace vestral::models::cohere {

inline constexpr std::size_t kCohereEncoderLayerTensorCount = 39;
inline constexpr std::size_t kCohereDecoderLayerTensorCount = 26;

inline constexpr std::array<std::string_view, kCohereEncoderLayerTensorCount> kCohereEncoderLayerSuffixes = {
    "ff1.norm.weight", "ff1.norm.bias", "ff1.up.weight", "ff1.up.bias", "ff1.down.weight", "ff1.down.bias",
    "attn.norm.weight", "attn.norm.bias", "attn.q.weight", "attn.q.bias", "attn.k.weight", "attn.k.bias",
    "attn.v.weight", "attn.v.bias", "attn.out.weight", "attn.out.bias", "attn.pos.weight", "attn.pos_bias_u",
    "attn.pos_bias_v", "conv.norm.weight", "conv.norm.bias", "conv.pw1.weight", "conv.pw1.bias", "conv.dw.weight",
    "conv.dw.bias", "conv.bn.weight", "conv.bn.bias", "conv.bn.mean", "conv.bn.var", "conv.pw2.weight",
    "conv.pw2.bias", "ff2.norm.weight", "ff2.norm.bias", "ff2.up.weight", "ff2.up.bias", "ff2.down.weight",
    "ff2.down.bias", "out_norm.weight", "out_norm.bias",
};

inline constexpr std::array<std::string_view, kCohereDecoderLayerTensorCount> kCohereDecoderLayerSuffixes = {
    "attn_ln.weight", "attn_ln.bias", "attn_q.weight", "attn_q.bias", "attn_k.weight", "attn_k.bias", "attn_v.weight",
    "attn_v.bias", "attn_o.weight", "attn_o.bias", "cross_ln.weight", "cross_ln.bias", "cross_q.weight", "cross_q.bias",
    "cross_k.weight", "cross_k.bias", "cross_v.weight", "cross_v.bias", "cross_o.weight", "cross_o.bias",
    "ffn_ln.weight", "ffn_ln.bias", "ffn_up.weight", "ffn_up.bias", "ffn_down.weight", "ffn_down.bias",
};

// "enc.blk.<n>.<suffix>" in suffix order; the weight readers read them in this order.
std::array<std::string, kCohereEncoderLayerTensorCount> cohere_encoder_layer_tensor_names(std::uint64_t n);
std::array<std::string, kCohereDecoderLayerTensorCount> cohere_decoder_layer_tensor_names(std::uint64_t n);

// 13 fixed obligations, then 39 per conformer block, then 26 per decoder block.
std::vector<registry::TensorShapeContract> cohere_tensor_obligations(const CohereHyperparameters& h);

// Only MissingTensor and InvalidTensorShape.
std::expected<void, CoherePackError> check_cohere_tensor_contract(const ggml_runtime::GgufTensorIndex& index, const CohereHyperparameters& h);

// Metadata first, then tensors; none when the pack meets both.
std::optional<std::string> validate_cohere_runtime_contract(const ggml_runtime::GgufMetadata& metadata,
                                                            const ggml_runtime::GgufTensorIndex& index);
// The same for a pack file, as the architecture inventory calls it.
std::optional<std::string> cohere_runtime_contract_check(const ggml_runtime::RuntimeSource& pack);

std::optional<std::uint64_t> cohere_block_count_for_key(std::uint64_t encoder_n_layers, std::uint64_t decoder_n_layers, std::string_view key);

// What the runtime holds for one stage.
struct CohereBlockStackHook {
    std::string_view tensor_scope;
    arch::BlockKind block_kind;
    std::uint64_t block_count = 0;
};

// The layer count of the stage, or the first disagreement between descriptor and hook.
std::expected<std::uint64_t, registry::BlockStackDescriptorError> check_cohere_block_stack(
    std::string_view model_architecture, const arch::BuiltinArchitectureDescriptor* descriptor, arch::StageRole stage,
    arch::OrchestrationShape expected_shape, const CohereBlockStackHook& hook, std::uint64_t encoder_n_layers, std::uint64_t decoder_n_layers);

// A request's check of both stacks against the family's descriptor, the encoder's first: the blocks
// read for each stage against the hyperparameters' counts. The first mismatch as its display text.
std::expected<void, std::string> check_cohere_request_block_stacks(std::uint64_t encoder_blocks, std::uint64_t decoder_blocks, const CohereHyperparameters& h);

}  // namespace vestral::models::cohere
