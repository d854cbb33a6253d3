#pragma once
// The SenseVoice tensors read from a pack on the owner thread: per layer the 13 tensors (the four
// projections keep only name and dims, the device binds them from the pack), then the CTC head,
// prompt table, CMVN vectors and the two tail norms; and the host bytes one layer's read holds.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arch/architecture_descriptor.h"
#include "decoding/runtime_memory_quote.h"
#include "models/sensevoice/runtime_contract.h"
#include "packs/gguf_tensor_data.h"
#include "registry/block_stack_error.h"

namespace vestral::models::sensevoice {

using NamedHostTensor = ggml_runtime::NamedTensorValues;

inline constexpr std::size_t kSenseVoiceLayerTensorCount = 13;

// In reading order; the projections (2, 4, 9, 11) have their values emptied after the read.
struct SenseVoiceLayerTensors {
    std::array<NamedHostTensor, kSenseVoiceLayerTensorCount> tensors;
};

struct SenseVoiceHostWeights {
    std::vector<SenseVoiceLayerTensors> encoder_layers;
    std::vector<SenseVoiceLayerTensors> tp_layers;
    NamedHostTensor after_norm_weight, after_norm_bias, tp_norm_weight, tp_norm_bias;
    NamedHostTensor ctc_head_weight;  // values emptied
    NamedHostTensor ctc_head_bias, prompt_embedding, cmvn_neg_mean, cmvn_inv_stddev;
};

struct SenseVoiceElementCountMismatch {
    std::string tensor;
    std::uint64_t count = 0;
    std::uint64_t expected = 0;
};

using SenseVoiceWeightError = std::variant<ggml_runtime::GgufTensorDataError, SenseVoiceElementCountMismatch>;

// "sensevoice encoder weight read failed: {}" or "sensevoice encoder tensor '{}' has {} elements, expected {}".
std::string fmt_sensevoice_weight_error(const SenseVoiceWeightError& error);

std::expected<SenseVoiceHostWeights, SenseVoiceWeightError> bind_sensevoice_tail_weights(const ggml_runtime::GgufTensorReader& reader,
                                                                                       const SenseVoiceGeometry& geometry);

// The encoder stack read against the architecture's descriptor: kind, scope and layer count.
std::expected<void, registry::BlockStackDescriptorError> check_sensevoice_block_stack(
    std::string_view architecture, const arch::BuiltinArchitectureDescriptor* descriptor, arch::StageRole role,
    arch::OrchestrationShape expected_shape, const arch::BlockStack& hook, std::uint64_t family_count, std::uint64_t resolved_count);

using decoding::TensorBatchBytes;

// One layer's read: every tensor materialised with its values, the projections retained without.
std::expected<TensorBatchBytes, decoding::RuntimeMemoryQuoteError> quote_sensevoice_layers(const ggml_runtime::GgufTensorIndex& index,
                                                                                           SenseVoiceStack stack, std::uint64_t layer);

}  // namespace vestral::models::sensevoice
