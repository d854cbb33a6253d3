#pragma once
// The per-pack state of the Whisper executor that no request changes: the opened pack and its
// materialised runtime, admitted under the process's memory broker and shared read-only by every
// owner built for the pack. Cacheable content ids keep it in the executor's host object cache.
#include <expected>
#include <memory>
#include <string_view>

#include "models/whisper/import/errors.h"
#include "models/whisper/runtime/runtime_materialization.h"
#include "registry/prepared_runtime_load.h"

namespace vestral::models::whisper {

struct WhisperPreparedRuntime {
    LoadedWhisperPack pack;
    std::unique_ptr<const MaterializedWhisperRuntime> runtime;  // its tables refer to each other: never moved
};

using SharedWhisperPrepared = registry::SharedPreparedRuntime<WhisperPreparedRuntime>;
using WhisperPreparedCache = registry::PreparedRuntimeCache<WhisperPreparedRuntime>;

inline constexpr std::uint64_t kWhisperPreparedCacheEntries = 4;

// The quote stated before a pack is materialised: every tensor at the larger of its f32 and
// stored size, and the tokenizer's tables.
std::expected<host_memory::HostStateQuote, ggml_runtime::StageFailure> quote_whisper_prepared_runtime(const ggml_runtime::RuntimeSource& pack,
                                                                                      const ggml_runtime::GgufTensorIndex& index,
                                                                                      std::string_view content_id);

// The pack's runtime from the cache, else loaded, admitted (and cached when its id allows).
std::expected<SharedWhisperPrepared, WhisperExecutorError> whisper_prepared_runtime_for_pack(
    const std::shared_ptr<WhisperPreparedCache>& cache, const ggml_runtime::RuntimeSource& pack,
    const std::shared_ptr<const ggml_runtime::GgufTensorIndex>& index);

}  // namespace vestral::models::whisper
