#pragma once
// One execution scope for a whole batch: the requests' captured scopes must agree on where the
// work runs; their failure observations and telemetry are combined so every request sees them.
#include <cstddef>
#include <optional>
#include <span>
#include <variant>

#include "execution/native_execution_scope.h"

namespace vestral::serve_batch {

struct ScopeRefused {
    size_t index;  // position of the first scope that does not match the first one
};

using MergedScope = std::variant<std::monostate, execution::NativeExecutionScope, ScopeRefused>;

MergedScope merge_serve_batch_request_contexts(std::span<const execution::NativeExecutionScope> scopes);

}  // namespace vestral::serve_batch
