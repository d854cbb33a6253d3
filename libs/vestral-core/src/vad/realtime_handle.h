#pragma once
// The realtime VAD handle a realtime session opens for its frame size: a Stream-VAD session in
// admitted host memory, or a runtime chosen among execution candidates and opened through a
// candidate activation. Either shares the embedded model of the session's execution services.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "execution/native_execution_scope.h"
#include "memory_admission/memory_lease_ledger.h"
#include "registry/backend_placement.h"
#include "registry/candidate_activation.h"
#include "registry/model_errors.h"
#include "registry/native_execution_services.h"
#include "vad/host_session.h"
#include "vad/realtime_errors.h"
#include "vad/realtime_runtime.h"

namespace vestral::vad {

enum class RealtimeVadKind : uint8_t { Host, Accelerated };
using registry::PlacementPreference;

using RealtimeVadAuxRuntime = registry::PolicyResolvedAuxRuntime<RealtimeVadOpenResult, registry::StreamVadError>;

struct RealtimeVadHandle {
    RealtimeVadKind kind = RealtimeVadKind::Host;
    std::unique_ptr<HostRealtimeVadState> host;            // Host
    std::unique_ptr<RealtimeVadAuxRuntime> accelerated;  // Accelerated: the activation's record
    std::optional<execution::MemoryLease> request_resource;  // none while the ledger does not record
    uint64_t frame_samples = 0;
};

using RealtimeVadOpen = std::expected<RealtimeVadHandle, RealtimeVadOpenError>;

// Opens inside the services' request scope; the caller's scope is back on every return.
RealtimeVadOpen open_host_stream_vad(const execution::NativeExecutionServices& services, uint64_t frame_samples);

// For a caller without services of its own: fresh services, so a model of their own too.
RealtimeVadOpen native_execution_services_for_vad(uint64_t frame_samples);

// `Auto` and `CpuOnly` open on the host without looking at devices; the other preferences have
// the services' placement resolver order the devices into candidates (`exact_device` is the one
// `Exact` names) and activate the first whose runtime opens and passes its reset.
RealtimeVadOpen handle_stream_vad_request(const registry::SharedExecutionServices& services, PlacementPreference preference,
                                          std::string_view exact_device, uint64_t frame_samples);

}  // namespace vestral::vad
