#pragma once
// What a Parakeet prepared runtime costs on the host, quoted from the pack's tensor index and
// metadata before the build (no tensor data is read) and measured on the records after it, in the
// same units: the encoder's weight records live only while the runtime is built, so they count
// toward the peak alone; the token table and the graph layer descriptors stay.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "host_memory/host_state_quote.h"
#include "models/fastconformer/encoder_runtime.h"
#include "models/fastconformer/weights.h"
#include "models/parakeet/pack_contract.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::parakeet {

using ggml_runtime::StageFailure;

// The accounting units shared by the quotes and the measures.
inline constexpr std::uint64_t kHostWeightRecordBytes = sizeof(fastconformer::HostWeight);
inline constexpr std::uint64_t kLayerRecordBytes = sizeof(fastconformer::FastConformerLayerWeights);
inline constexpr std::uint64_t kGraphLayerDescriptorBytes = sizeof(fastconformer::FastConformerLayerTensors);

struct EncoderWeightQuote {
    std::uint64_t retained_bytes = 0;
    std::uint64_t peak_bytes = 0;
    std::uint64_t graph_layer_descriptor_bytes = 0;
};

struct EncoderQuoteInput {
    std::string_view head_weight, head_bias;
    std::uint64_t n_layers = 0, hidden_size = 0, ffn_dim = 0;
    bool linear_biases = true;
};

// The host quote, and beside it the encoder weights' figures the build carries on.
struct ParakeetRuntimeQuote {
    host_memory::HostStateQuote host;
    std::uint64_t encoder_retained_bytes = 0;
    std::uint64_t encoder_peak_bytes = 0;
    std::uint64_t graph_layer_descriptor_bytes = 0;
};

// Every failure is also noted as the running job's stage failure.
std::expected<EncoderWeightQuote, StageFailure> quote_fastconformer_encoder_weights(const ggml_runtime::GgufTensorIndex& index,
                                                                                    const EncoderQuoteInput& input);
std::expected<ParakeetRuntimeQuote, StageFailure> quote_parakeet_ctc_prepared_runtime(const ggml_runtime::GgufMetadata& metadata,
                                                                                      const ggml_runtime::GgufTensorIndex& index,
                                                                                      const ParakeetCtcRuntimeConfig& config,
                                                                                      std::string_view content_id);

// "{label} overflowed" under "parakeet_runtime_memory", noted.
StageFailure parakeet_runtime_memory_overflow(std::string_view label);
// "parakeet: {label} overflowed" under "model_runtime_memory", noted.
std::expected<std::uint64_t, StageFailure> checked_sum_parakeet_bytes(std::initializer_list<std::uint64_t> parts, std::string_view label);
// "{stage}: {detail}", the text a failed build reports.
std::string stage_failure_text(const StageFailure& failure);

// Reserved capacities, not lengths: a record's name, 8 bytes per dims slot and 4 per values slot.
std::expected<void, std::string> add_host_weight_bytes(const fastconformer::HostWeight& weight, std::uint64_t& sum, std::string_view label);
std::expected<std::uint64_t, std::string> measure_fastconformer_weight_bytes(const fastconformer::FastConformerEncoderWeights& weights);
// The built runtime's graph layer descriptors.
std::expected<std::uint64_t, std::string> layer_descriptor_bytes(const fastconformer::FastConformerEncoderRuntime& runtime);

}  // namespace vestral::models::parakeet
