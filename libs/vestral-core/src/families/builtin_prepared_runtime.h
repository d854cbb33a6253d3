#pragma once
// The registry's shared prepared runtimes, dispatched on the builtin architecture id: Qwen3-ASR's
// host half and Cohere Transcribe's prepared runtime are quoted, built and measured here; every
// other builtin architecture keeps its runtime to itself and is refused, as is an unknown id. The
// registry's acquisition (registry/builtin_prepared_runtime.h) admits and caches through these.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "host_memory/host_state_quote.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "registry/builtin_prepared_runtime.h"
#include "registry/builtin_prepared_runtime_error.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::families {

using registry::BuiltinPreparedRuntime;

struct BuiltinPreparedRuntimeRequest {
    std::string_view architecture;
    const ggml_runtime::RuntimeSource& source;
    const ggml_runtime::GgufMetadata& metadata;
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> index;
};

// Failures are recorded under "prepared_runtime_quote".
std::expected<host_memory::HostStateQuote, ggml_runtime::StageFailure> quote_prepared_runtime(std::string_view architecture,
                                                                                            const ggml_runtime::GgufMetadata& metadata,
                                                                                            const ggml_runtime::GgufTensorIndex& index,
                                                                                            std::string_view content_id);
std::expected<BuiltinPreparedRuntime, registry::BuiltinPreparedRuntimeError> build_prepared_runtime(const BuiltinPreparedRuntimeRequest& request);
std::expected<std::uint64_t, std::string> prepared_runtime_retained_bytes(const BuiltinPreparedRuntime& runtime);

}  // namespace vestral::families
