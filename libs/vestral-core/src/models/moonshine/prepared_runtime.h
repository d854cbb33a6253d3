#pragma once
// A Moonshine pack's host model, built once per pack content and shared read-only by its owners
// and serve-batch lanes: the geometry, the tokenizer and the stem's kernels as f32 host copies
// (every other weight stays in the pack's mapping). Quoted from the tensor index before it is
// built, measured once built.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "host_memory/host_state_quote.h"
#include "models/moonshine/executor_error.h"
#include "models/moonshine/runtime.h"
#include "models/moonshine/tokenizer.h"
#include "packs/gguf_tensor_index.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::models::moonshine {

struct MoonshinePreparedRuntime {
    std::shared_ptr<const MoonshineTokenizer> tokenizer;
    MoonshineStemKernels kernels;
    MoonshineGeometry geometry;
};

inline constexpr std::string_view kMoonshineQuoteStage = "prepared_runtime_quote";

// The host bytes the build will keep: the tokenizer's tables, the host-copied top tensors as f32,
// the layers' descriptors and their norms and biases, and the projections' names and dims.
std::expected<host_memory::HostStateQuote, ggml_runtime::StageFailure> prepare_moonshine_runtime(const ggml_runtime::GgufMetadata& metadata,
                                                                                               const ggml_runtime::GgufTensorIndex& index,
                                                                                               std::string_view content_id);

// Failures are RuntimePreparation errors.
std::expected<MoonshinePreparedRuntime, MoonshineExecutorError> build_moonshine_prepared_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                                const ggml_runtime::GgufMetadata& metadata,
                                                                                                const ggml_runtime::GgufTensorIndex& index);

std::expected<std::uint64_t, std::string> quote_moonshine_prepared_runtime(const MoonshinePreparedRuntime& prepared);

}  // namespace vestral::models::moonshine
