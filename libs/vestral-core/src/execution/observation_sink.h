#pragma once
// Where a candidate attempt's graphs actually ran: one observation per backend a graph runner
// initialised or computed with, into which the backend memory receipts of that backend are merged.
// The sink is installed on the attempt's thread and travels with every scope captured inside it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "execution/execution_route.h"
#include "ggml_runtime/backend_choice.h"
#include "memory_admission/admission_vocabulary.h"
#include "memory_admission/backend_memory_abi.h"
#include "memory_admission/execution_scope_reads.h"

namespace vestral::execution {

using ggml_runtime::BackendProvider;
using memory_admission::ReceiptLifecycle;
using memory_admission::SafeBackendMemoryReceipt;

struct ExecutionObservation {
    ResolvedExecutionRoute route;
    std::string backend_name;
    std::string device_name;
    ggml_runtime::BackendDeviceDescription device_description;
    std::vector<SafeBackendMemoryReceipt> receipts;
    uint64_t backend_key = 0;
    bool scheduler_backed = false;
    uint8_t lane_placement = 3;
    uint8_t runner_backend = 0;  // LaneBackend: 0 Cpu, 1 Metal, 2 Gpu
    BackendProvider provider = BackendProvider::Unknown;
};

class ExecutionObservationSink {
public:
    std::vector<ExecutionObservation> snapshot() const;
    void append(std::vector<ExecutionObservation> observations);
    // Merges receipts into the latest observation of the backend; without one they are dropped.
    void merge(uint64_t backend_key, std::vector<SafeBackendMemoryReceipt> receipts);
    // The provider of the latest observation of the backend.
    std::optional<BackendProvider> provider_of(uint64_t backend_key) const;

private:
    mutable std::mutex mutex_;
    std::vector<ExecutionObservation> observations_;
};

using SharedObservationSink = std::shared_ptr<ExecutionObservationSink>;

// current_observation_sink and swap_observation_sink (the thread's slot) live with the scope.

// Records the runner in the thread's request receipt, and appends one observation to the thread's
// sink when there is one, the thread has a lane placement and its graph backend choice names the
// CPU or a resolved device.
void record_execution_observation(uint64_t backend_key, uint8_t runner_backend, std::string_view backend_name,
                                  BackendProvider provider, std::string_view device_name,
                                  const ggml_runtime::BackendDeviceDescription& description, bool scheduler_backed);

std::vector<SafeBackendMemoryReceipt> stats_items_to_receipts(const std::vector<memory_admission::NativeMemoryStats>& items,
                                                              BackendProvider provider, ReceiptLifecycle lifecycle);
// A receipt that says the backend's statistics could not be read, and why.
void observe_unavailable_memory_stats(uint64_t backend_key, ReceiptLifecycle lifecycle,
                                      memory_admission::UnknownBytesReason reason);

}  // namespace vestral::execution
