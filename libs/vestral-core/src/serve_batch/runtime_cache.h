#pragma once
// The batch runtimes an engine has built, one per width, kept for the engine's life; every
// hand-out checks that the runtime can serve the batch's template request.
//
// Besides the slot-table hooks, a family type F supplies
// build_batch_runtime(const Request&, size_t width) -> expected<BatchRuntime, ServeBatchError> and
// check_batch_runtime(BatchRuntime&, const Request&) -> expected<void, ServeBatchError>.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "serve_batch/serve_batch_error.h"

namespace vestral::serve_batch {

// Releases its lease when dropped; empty when nothing was published.
using ServeBatchLeaseGuard = std::shared_ptr<void>;
// Records a labelled resource of the resident runtime and opens its lease; an empty guard when the
// runtime keeps no receipt or the lease service takes nothing.
using ServeBatchLeasePublisher = std::function<ServeBatchLeaseGuard(std::string label)>;

template <class F>
struct ServeBatchRuntimeCache {
    std::unordered_map<size_t, typename F::BatchRuntime> runtimes;
    std::unordered_map<size_t, ServeBatchLeaseGuard> leases;
};

// The runtime stays valid until the next call that may add to the cache. A failed build adds
// nothing, so the next call for the width builds again; a failed check keeps the runtime.
template <class F>
std::expected<typename F::BatchRuntime*, ServeBatchError> serve_batch_runtime_for_width(ServeBatchRuntimeCache<F>& cache,
                                                                                       const ServeBatchLeasePublisher& publish,
                                                                                       const typename F::Request& template_request,
                                                                                       size_t width) {
    auto found = cache.runtimes.find(width);
    if (found == cache.runtimes.end()) {
        auto built = F::build_batch_runtime(template_request, width);
        if (!built) return std::unexpected(std::move(built.error()));
        found = cache.runtimes.emplace(width, std::move(*built)).first;
        if (!cache.leases.contains(width) && publish) {
            if (auto guard = publish("serve-batch.batch-runtime-width=" + std::to_string(width))) cache.leases.emplace(width, std::move(guard));
        }
    }
    if (auto checked = F::check_batch_runtime(found->second, template_request); !checked) return std::unexpected(std::move(checked.error()));
    return &found->second;
}

}  // namespace vestral::serve_batch
