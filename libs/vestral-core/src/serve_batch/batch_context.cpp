/*
 * Reduces the scopes captured by a batch's requests to the one scope the batch runs under: none if
 * no request has one, an error if only some do or if they cannot be merged.
 */
#include "serve_batch/slot_table.h"

namespace vestral::serve_batch {

std::expected<std::optional<execution::NativeExecutionScope>, ServeBatchError> batch_context_of(
    const std::vector<const std::optional<execution::NativeExecutionScope>*>& captured) {
    std::vector<execution::NativeExecutionScope> scopes;
    // The pointers themselves must not be null; only the optionals behind them may be empty.
    for (const auto* scope : captured)
        if (*scope) scopes.push_back(**scope);
    if (scopes.empty()) return std::nullopt;
    if (scopes.size() != captured.size())
        return std::unexpected(ServeBatchError::owner_failed("seq2seq serve batch cannot mix requests with and without a native execution context"));
    auto merged = merge_serve_batch_request_contexts(scopes);
    // Nothing was skipped by this point, so the refused index is also the position in `captured`.
    if (const auto* refused = std::get_if<ScopeRefused>(&merged))
        return std::unexpected(ServeBatchError::owner_failed("request at index " + std::to_string(refused->index) +
                                                             " does not share the batch execution scope, broker, backend, and placement"));
    return std::optional(std::move(std::get<execution::NativeExecutionScope>(merged)));
}

}  // namespace vestral::serve_batch
