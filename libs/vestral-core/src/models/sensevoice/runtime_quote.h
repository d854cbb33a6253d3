#pragma once
// The host memory of a SenseVoice runtime stated before it is built: the weight read batch by
// batch (each layer's projections dropped once read), the tails it keeps, the token table, the
// CMVN copies and the graph's layer handles.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "decoding/runtime_memory_quote.h"
#include "host_memory/host_state_quote.h"
#include "models/sensevoice/runtime_contract.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::sensevoice {

struct SenseVoiceWeightQuote {
    std::uint64_t peak_bytes = 0;
    std::uint64_t retained_bytes = 0;
    std::uint64_t graph_handle_bytes = 0;
    std::uint64_t prompt_embedding_bytes = 0;
    std::uint64_t cmvn_mean_bytes = 0;
    std::uint64_t cmvn_inv_stddev_bytes = 0;
};

// The encoder runtime's per-layer tensor handles and its own record.
std::uint64_t quote_sensevoice_graph(std::uint64_t n_layers, std::uint64_t tp_layers);

std::expected<SenseVoiceWeightQuote, decoding::RuntimeMemoryQuoteError> quote_sensevoice_weights(const ggml_runtime::GgufTensorIndex& index,
                                                                                                const SenseVoiceGeometry& geometry);

// Named "sensevoice-prepared-runtime:{quote_name}"; a failure is its stage and text joined by ": ".
std::expected<host_memory::HostStateQuote, std::string> quote_sensevoice_prepared_runtime(const ggml_runtime::GgufMetadata& metadata,
                                                                                        const ggml_runtime::GgufTensorIndex& index,
                                                                                        const SenseVoiceGeometry& geometry,
                                                                                        std::string_view quote_name);

}  // namespace vestral::models::sensevoice
