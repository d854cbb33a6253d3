#pragma once
// The executor's host object cache of prepared runtimes: a pack's host model is quoted from its
// tensor index, built and admitted under the process's memory broker once per content and shared
// read-only by every owner and lane of the pack.
#include <expected>
#include <memory>

#include "models/moonshine/prepared_runtime.h"
#include "registry/prepared_runtime_load.h"

namespace vestral::models::moonshine {

using MoonshinePreparedCache = registry::PreparedRuntimeCache<MoonshinePreparedRuntime>;

std::shared_ptr<MoonshinePreparedCache> new_moonshine_prepared_cache();

// `index` may be empty: the pack's own is read then.
std::expected<std::shared_ptr<const MoonshinePreparedRuntime>, MoonshineExecutorError> moonshine_prepared_runtime_for_pack(
    const std::shared_ptr<MoonshinePreparedCache>& cache, const ggml_runtime::RuntimeSource& source,
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> index);

}  // namespace vestral::models::moonshine
