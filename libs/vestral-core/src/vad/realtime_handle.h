#pragma once
// The realtime VAD handle a realtime session opens for its frame size: a Stream-VAD session in
// admitted host memory, sharing the embedded model of the session's execution services.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/poisonable_mutex.h"
#include "execution/memory_lease_ledger.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/stage_failure.h"
#include "registry/model_errors.h"
#include "vad/host_session.h"

namespace vestral::vad {

// A host session used by one thread at a time, under its own lock.
struct HostRealtimeVadState {
    PoisonableMutex mutex;
    AdmittedStreamVadSession session;
};

struct RealtimeVadHandle {
    std::unique_ptr<HostRealtimeVadState> state;
    std::optional<execution::MemoryLease> request_resource;  // none while the ledger does not record
    uint64_t frame_samples = 0;
};

struct RealtimeVadOpenError {
    registry::StreamVadError error;
    std::optional<ggml_runtime::StageFailure> cause;  // the recorded failure behind the error, if any
    std::string to_string() const { return error.to_string(); }
    // What the session logs: the error, then the recorded cause that its text does not name.
    std::string log_line() const;
};

using RealtimeVadOpen = std::expected<RealtimeVadHandle, RealtimeVadOpenError>;

// Opens inside the services' request scope; the caller's scope is back on every return.
RealtimeVadOpen open_host_stream_vad(const execution::NativeExecutionServices& services, uint64_t frame_samples);

// For a caller without services of its own: fresh services, so a model of their own too.
RealtimeVadOpen native_execution_services_for_vad(uint64_t frame_samples);

// The thread's lease for a Stream-VAD resource, when its ledger records.
std::optional<execution::MemoryLease> stream_vad_request_lease(std::string_view component,
                                                               std::optional<std::string_view> content,
                                                               std::optional<std::string_view> source);

// Empties the session's caches and buffer, keeping their storage.
std::expected<void, registry::StreamVadError> reset_realtime_vad_state(HostRealtimeVadState& state);

}  // namespace vestral::vad
