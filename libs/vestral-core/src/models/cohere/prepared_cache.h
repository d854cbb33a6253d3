#pragma once
// The executor's host object cache of prepared runtimes: a pack's host model is quoted from its
// tensor index, built and admitted under the process's memory broker once per content and shared
// read-only by every owner and lane of the pack.
#include <expected>
#include <memory>

#include "models/cohere/executor_error.h"
#include "models/cohere/prepared_runtime.h"
#include "registry/prepared_runtime_load.h"

namespace vestral::models::cohere {

using SharedCoherePrepared = registry::SharedPreparedRuntime<CoherePreparedRuntime>;
using CoherePreparedCache = registry::PreparedRuntimeCache<CoherePreparedRuntime>;

std::shared_ptr<CoherePreparedCache> new_cohere_prepared_cache();

// `index` may be empty: the pack's own is read then.
std::expected<std::shared_ptr<const CoherePreparedRuntime>, CohereExecutorError> cohere_prepared_runtime_for_pack(
    const std::shared_ptr<CoherePreparedCache>& cache, const ggml_runtime::RuntimeSource& source,
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> index);

}  // namespace vestral::models::cohere
