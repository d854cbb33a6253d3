#pragma once
// The host bytes a Zipformer prepared runtime will keep and its construction peak, estimated from
// the pack's metadata and tensor index alone before the runtime is built: no tensor is read.
#include <expected>
#include <string_view>

#include "host_memory/host_state_quote.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::xasr_zipformer {

inline constexpr std::string_view kXasrRuntimeQuoteStage = "xasr_runtime_quote";

// On the device lane the decoder and joiner tensors are left out: the device head keeps them.
std::expected<host_memory::HostStateQuote, ggml_runtime::StageFailure> quote_xasr_prepared_runtime(const ggml_runtime::GgufMetadata& metadata,
                                                                                                   const ggml_runtime::GgufTensorIndex& index,
                                                                                                   std::string_view pack_path, bool device_lane);

}  // namespace vestral::models::xasr_zipformer
