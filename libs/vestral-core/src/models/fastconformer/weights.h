#pragma once
// The FastConformer encoder's weights as host f32 records: the subsampling, every layer with its
// conv BatchNorm folded into the depthwise kernel and bias, and the head. The large matrices are
// read, counted and released at once: the graph binds them from the pack's loaded weights.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "models/fastconformer/obligations.h"
#include "packs/gguf_tensor_data.h"

namespace vestral::models::fastconformer {

// Name, dims (pack order, innermost first) and values; a released weight keeps name and dims.
using HostWeight = ggml_runtime::NamedTensorValues;

// The 35 slots of a layer, in reading order.
inline constexpr std::size_t kLayerSlotCount = 35;
inline constexpr std::array<const char*, kLayerSlotCount> kLayerSlots = {
    "ff1.norm.weight", "ff1.norm.bias",    "ff1.up.weight",    "ff1.up.bias",      "ff1.down.weight",  "ff1.down.bias",
    "attn.norm.weight", "attn.norm.bias",  "attn.q.weight",    "attn.q.bias",      "attn.k.weight",    "attn.k.bias",
    "attn.v.weight",   "attn.v.bias",      "attn.out.weight",  "attn.out.bias",    "attn.pos.weight",  "attn.pos_bias_u",
    "attn.pos_bias_v", "conv.norm.weight", "conv.norm.bias",   "conv.pw1.weight",  "conv.pw1.bias",    "conv.dw.weight",
    "conv.dw.bias",    "conv.pw2.weight",  "conv.pw2.bias",    "ff2.norm.weight",  "ff2.norm.bias",    "ff2.up.weight",
    "ff2.up.bias",     "ff2.down.weight",  "ff2.down.bias",    "out.norm.weight",  "out.norm.bias"};
inline constexpr std::size_t kConvDwWeightSlot = 23;
inline constexpr std::size_t kConvDwBiasSlot = 24;

// Slots whose values the graph takes from the loaded pack weights.
bool is_matrix_slot(std::size_t slot);
// The eleven linear and convolution biases a TDT pack leaves out, and the width each has.
bool is_linear_bias_slot(std::size_t slot);
std::uint64_t linear_bias_width(std::size_t slot, std::uint64_t hidden_size, std::uint64_t ffn_dim);

struct FastConformerLayerWeights {
    std::array<HostWeight, kLayerSlotCount> slots;
};

struct FastConformerEncoderWeights {
    std::vector<HostWeight> subsampling;  // convolutions present, then the linear map (released) and its bias
    std::vector<FastConformerLayerWeights> layers;
    HostWeight head_weight;  // released
    HostWeight head_bias;
};

enum class ParakeetVariant : std::uint8_t { Ctc, Tdt };
const char* variant_word(ParakeetVariant variant);  // "parakeet-ctc" / "parakeet-tdt"

struct FastConformerWeightError {
    enum class Kind : std::uint8_t { Read, ElementCount, BatchNormFold, NotInContract, ExpectationOverflow };
    ParakeetVariant variant;
    Kind kind;
    std::string name;     // ElementCount, NotInContract
    std::string message;  // Read (the reader's text), BatchNormFold, ExpectationOverflow
    std::uint64_t actual = 0, expected = 0;
    std::string to_string() const;
};
using ParakeetCtcWeightError = FastConformerWeightError;
using ParakeetTdtWeightError = FastConformerWeightError;

struct FastConformerReadRequest {
    ParakeetVariant variant;
    const ggml_runtime::GgufTensorReader& reader;
    const registry::ContractNames& contract;
    std::uint64_t n_layers, hidden_size, ffn_dim;
    bool linear_biases;
};

std::expected<HostWeight, FastConformerWeightError> read_contract_weight(const FastConformerReadRequest& request, std::string_view name);
// Subsampling and layers; the caller reads and checks its head.
std::expected<FastConformerEncoderWeights, FastConformerWeightError> read_fastconformer_stack(const FastConformerReadRequest& request);

// Folds gamma, beta, mean, var into the depthwise kernel (K taps per channel) and bias in place.
std::expected<void, std::string> fold_batch_norm(std::vector<float>& dw_weight, std::vector<float>& dw_bias, std::span<const float> gamma,
                                                 std::span<const float> beta, std::span<const float> mean, std::span<const float> var);

}  // namespace vestral::models::fastconformer
