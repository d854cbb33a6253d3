#pragma once
// The encoder weights read from the pack into host memory on the owner's actor before the runtime
// is built: the small tensors with their f32 values, the large matrices by name and dims only (their
// values dropped once read and checked; the build binds them in place from the pack). And the
// quote of that read, from the tensor index alone, batch by batch as the read holds and drops them.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "decoding/runtime_memory_quote.h"
#include "models/wav2vec2_ctc/import/runtime_contract.h"
#include "packs/gguf_tensor_data.h"

namespace vestral::models::wav2vec2_ctc {

using NamedHostTensor = ggml_runtime::NamedTensorValues;

struct HostFeatureExtractorLayer {
    NamedHostTensor conv_weight;
    std::optional<NamedHostTensor> conv_bias, norm_weight, norm_bias;
};

struct HostPositionalConvLayer {
    NamedHostTensor weight, bias;
};

// The sixteen tensors of a layer in the order of the registry's suffix table (q, k, v, output, up
// and down weights released).
struct HostEncoderLayer {
    std::array<NamedHostTensor, 16> tensors;
};

struct Wav2Vec2HostWeights {
    std::vector<HostFeatureExtractorLayer> feature_extractor;
    NamedHostTensor fp_norm_weight, fp_norm_bias, fp_proj_weight, fp_proj_bias;
    std::vector<HostPositionalConvLayer> pos_conv;
    NamedHostTensor enc_norm_weight, enc_norm_bias;
    std::vector<HostEncoderLayer> layers;
    NamedHostTensor ctc_head_weight, ctc_head_bias;
};

// A read failure (the reader's text) or a CTC head of the wrong size.
struct Wav2Vec2CtcWeightError {
    enum class Kind : std::uint8_t { Read, ElementCount };
    Kind kind;
    std::string message;  // Read: the reader's text
    std::uint64_t actual = 0, expected = 0;
    std::string to_string() const;
};

std::expected<Wav2Vec2HostWeights, Wav2Vec2CtcWeightError> wav2vec2_weight_binding(const ggml_runtime::GgufTensorReader& reader,
                                                                                  const Wav2Vec2CtcRuntimeConfig& config);

struct Wav2Vec2BindingQuote {
    std::uint64_t peak_bytes = 0, retained_bytes = 0, graph_retained_bytes = 0;
};

// Handle lists of a built runtime with these layer counts.
std::expected<std::uint64_t, decoding::RuntimeMemoryQuoteError> quote_wav2vec2_graph_handle_bytes(std::uint64_t extractor_layers,
                                                                                                 std::uint64_t positional_layers,
                                                                                                 std::uint64_t encoder_layers);

std::expected<Wav2Vec2BindingQuote, decoding::RuntimeMemoryQuoteError> quote_wav2vec2_weight_binding(const ggml_runtime::GgufTensorIndex& index,
                                                                                                     const Wav2Vec2CtcRuntimeConfig& config);

}  // namespace vestral::models::wav2vec2_ctc
