/*
 * Records where a thread's graph runners ran and attaches backend memory receipts to those
 * records. A runner report goes to the thread's request receipt first, then becomes an observation
 * if the thread has a sink, a lane placement and a route that can be named. Memory statistics
 * arrive separately and find their observation by backend key, newest first, so the runner must be
 * recorded before its statistics or they are dropped. One mutex guards the observation list, and
 * each sink method takes it for its own duration.
 */
#include "execution/observation_sink.h"

#include <algorithm>
#include <variant>

#include "execution/native_execution_scope.h"
#include "execution/request_execution_receipt.h"
#include "memory_admission/terminal_evidence.h"

namespace vestral::execution {

namespace {

using memory_admission::UnknownBytesReason;

bool same_domain(const SafeBackendMemoryReceipt& a, const SafeBackendMemoryReceipt& b) {
    return a.domain_kind == b.domain_kind && a.heap_index == b.heap_index;
}

// A new receipt never reports a lower high-water mark than the backend already showed for its domain.
void carry_high_water(const std::vector<SafeBackendMemoryReceipt>& existing, SafeBackendMemoryReceipt& incoming) {
    auto& mark = incoming.backend_owned_observed_high_water_bytes.known;
    // An unknown mark stays unknown: an older figure is not put in its place.
    if (!mark) return;
    for (const auto& s : existing) {
        const auto& seen = s.backend_owned_observed_high_water_bytes.known;
        // The lifecycle is not compared here, so a mark seen at one stage also lifts a receipt
        // from another. With 900 stored and 700 incoming for the same domain, the incoming receipt
        // becomes 900.
        if (same_domain(s, incoming) && seen) *mark = std::max(*mark, *seen);
    }
}

// Yields a route for the CPU-only target or an exact device pin. For another coarse target there
// is no definite device to name, and the caller then appends no observation.
std::optional<ResolvedExecutionRoute> route_of_thread() {
    const ggml_runtime::LaneDevice choice = ggml_runtime::current_thread_graph_backend();
    if (const auto* coarse = std::get_if<ggml_runtime::CoarseTarget>(&choice)) {
        if (*coarse == ggml_runtime::CoarseTarget::CpuOnly) return cpu_execution_route();
        return std::nullopt;
    }
    if (const auto* pin = std::get_if<ggml_runtime::ExactDevicePin>(&choice)) return route_of_pin(*pin);
    return std::nullopt;
}

}  // namespace

std::vector<ExecutionObservation> ExecutionObservationSink::snapshot() const {
    std::lock_guard lock(mutex_);
    // The copy is made while the lock is held, so the caller can read it while other threads go on
    // appending.
    return observations_;
}

void ExecutionObservationSink::append(std::vector<ExecutionObservation> observations) {
    std::lock_guard lock(mutex_);
    for (auto& o : observations) observations_.push_back(std::move(o));
}

std::optional<BackendProvider> ExecutionObservationSink::provider_of(uint64_t backend_key) const {
    std::lock_guard lock(mutex_);
    // Searching from the back picks the newest observation when a backend was recorded more than
    // once; merge searches the same way.
    auto it = std::find_if(observations_.rbegin(), observations_.rend(),
                           [&](const ExecutionObservation& o) { return o.backend_key == backend_key; });
    if (it == observations_.rend()) return std::nullopt;
    return it->provider;
}

void ExecutionObservationSink::merge(uint64_t backend_key, std::vector<SafeBackendMemoryReceipt> receipts) {
    std::lock_guard lock(mutex_);
    auto target = std::find_if(observations_.rbegin(), observations_.rend(),
                               [&](const ExecutionObservation& o) { return o.backend_key == backend_key; });
    if (target == observations_.rend()) return;
    auto& stored = target->receipts;
    // All marks are raised before any stored receipt is replaced. In a single loop, an incoming
    // receipt with an unknown mark could overwrite a stored 900 before a later receipt of the same
    // domain had picked it up.
    for (auto& r : receipts) carry_high_water(stored, r);
    for (auto& r : receipts) {
        // Lifecycle and domain together identify a receipt, so repeating a reading replaces the
        // earlier one. Of two such receipts in one batch the later wins, because the search also
        // covers those just added.
        auto same = std::find_if(stored.begin(), stored.end(), [&](const SafeBackendMemoryReceipt& s) {
            return s.lifecycle == r.lifecycle && same_domain(s, r);
        });
        if (same != stored.end()) {
            *same = std::move(r);
        } else {
            stored.push_back(std::move(r));
        }
    }
}

uint64_t observation_backend_key(const void* backend) { return reinterpret_cast<uintptr_t>(backend); }

void record_execution_observation(uint64_t backend_key, uint8_t runner_backend, std::string_view backend_name,
                                  BackendProvider provider, std::string_view device_name,
                                  const ggml_runtime::BackendDeviceDescription& description, bool scheduler_backed) {
    // This comes before the sink checks, so a thread without a sink or lane placement still
    // reports its runner to the receipt.
    if (RequestExecutionReceipt* receipt = current_receipt()) {
        receipt->record_runner(backend_key, provider, device_name, description, scheduler_backed);
    }
    SharedObservationSink sink = current_observation_sink();
    if (!sink) return;
    const uint8_t placement = current_lane_placement();
    if (placement == kNoLanePlacement) return;
    auto route = route_of_thread();
    if (!route) return;
    // The values are matched to the fields by position. Placement and runner backend are both
    // uint8_t, so swapping them would still compile. The empty list is for receipts, which merge
    // fills later.
    ExecutionObservation o{std::move(*route), std::string(backend_name), std::string(device_name), description, {},
                           backend_key, scheduler_backed, placement, runner_backend, provider};
    std::vector<ExecutionObservation> one;
    one.push_back(std::move(o));
    sink->append(std::move(one));
}

std::vector<SafeBackendMemoryReceipt> stats_items_to_receipts(const std::vector<memory_admission::NativeMemoryStats>& items,
                                                              BackendProvider provider, ReceiptLifecycle lifecycle) {
    std::vector<SafeBackendMemoryReceipt> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(memory_admission::receipt_from_stats(item, provider, lifecycle));
    return out;
}

void observe_backend_memory_stats(uint64_t backend_key, ReceiptLifecycle lifecycle,
                                  const std::vector<memory_admission::NativeMemoryStats>& items) {
    SharedObservationSink sink = current_observation_sink();
    if (!sink) return;
    // Read under one lock, merged under another: a newer observation in between takes the receipts.
    auto provider = sink->provider_of(backend_key);
    if (!provider) return;
    sink->merge(backend_key, stats_items_to_receipts(items, *provider, lifecycle));
}

void observe_unavailable_memory_stats(uint64_t backend_key, ReceiptLifecycle lifecycle, UnknownBytesReason reason) {
    SharedObservationSink sink = current_observation_sink();
    if (!sink) return;
    // No provider is looked up here, so the receipt carries Unknown even when the observation it
    // joins has a provider.
    auto r = memory_admission::unavailable_receipt(BackendProvider::Unknown, lifecycle, reason);
    std::vector<SafeBackendMemoryReceipt> one{std::move(r)};
    sink->merge(backend_key, std::move(one));
}

}  // namespace vestral::execution
